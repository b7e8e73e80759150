// What the user's edits cost in a long log: a key typed, two lines joined and split again, a
// multi-line paste undone, in the middle of a million lines; Select All and Delete of the whole
// log, its Undo and its Redo; keys typed after a 10 MB paste of lines and within a 10 MB pasted
// line; and a key typed into one long line, with the memory that edit leaves held.
#include "app/logview/log_view.h"
#include "bench_main.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QTest>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr std::size_t log_lines = 1'000'000;

// A shown log view holding `lines` lines of traffic-like text, then one line of `long_bytes`.
struct FilledView {
    LogView view{std::make_shared<LogStore>()};

    explicit FilledView(std::size_t lines, std::size_t long_bytes = 0)
    {
        view.resize(800, 600);
        view.show();
        char line[64];
        for (std::size_t i = 0; i < lines; ++i) {
            std::snprintf(line, sizeof line, "12:00:00.000 line %07zu 41 42 43 44 45 46\n", i);
            view.store().write_text(line, LogTag::rx);
        }
        view.store().write_text(std::string(long_bytes, 'x'), LogTag::rx);
        view.appended();
        QCoreApplication::processEvents();
        view.setFocus();
    }
    qint64 start_of(std::size_t line) const
    {
        return static_cast<qint64>(view.store().line_start(line));
    }
};

double ms_since(const QElapsedTimer& clock)
{
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

// Select All and Delete of a log of short lines, each a time and a number in two colours; then
// Undo, then Redo. Each step is timed on its own, the view's layout and repaint request included.
void BM_SelectAllDeleteUndoRedo(benchmark::State& state)
{
    const auto lines = static_cast<std::size_t>(state.range(0));
    FilledView log(0);
    char number[32];
    for (std::size_t i = 0; i < lines; ++i) {
        std::snprintf(number, sizeof number, "%07zu\n", i);
        log.view.store().write_text("12:00:00.000 ", LogTag::timestamp);
        log.view.store().write_text(number, LogTag::rx);
    }
    log.view.appended();
    QCoreApplication::processEvents();
    const std::uint64_t chars = log.view.store().char_count();
    double worst[3] = {0, 0, 0};
    double total[3] = {0, 0, 0};
    bool whole = true;
    for (auto _ : state) {
        const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[3] = {
            {Qt::Key_Delete, Qt::NoModifier},
            {Qt::Key_Z, Qt::ControlModifier},
            {Qt::Key_Y, Qt::ControlModifier},
        };
        QTest::keyClick(&log.view, Qt::Key_A, Qt::ControlModifier);
        for (int k = 0; k < 3; ++k) {
            QElapsedTimer clock;
            clock.start();
            QTest::keyClick(&log.view, keys[k].first, keys[k].second);
            const double ms = ms_since(clock);
            worst[k] = std::max(worst[k], ms);
            total[k] += ms;
            const std::uint64_t expected = k == 1 ? chars : 0;
            whole = whole && log.view.store().char_count() == expected;
        }
        QTest::keyClick(&log.view, Qt::Key_Z, Qt::ControlModifier); // the log back for the next
        whole = whole && log.view.store().char_count() == chars;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["delete_ms"] = total[0] / runs;
    state.counters["undo_ms"] = total[1] / runs;
    state.counters["redo_ms"] = total[2] / runs;
    state.counters["worst_ms"] = std::max({worst[0], worst[1], worst[2]});
    if (!whole)
        state.SkipWithError("the log did not come back whole");
}

// A 10 MB paste of lines into the middle of a log of 100,000 lines, then keys at the start of
// what was pasted: a letter, Return and Backspace in turn, each timed.
void BM_KeysAfterATenMegabytePaste(benchmark::State& state)
{
    FilledView log(100'000);
    QString pasted;
    for (int i = 0; pasted.size() < 10'000'000; ++i)
        pasted += QStringLiteral("pasted line %1 with some words of text after it\n").arg(i);
    QApplication::clipboard()->setText(pasted);
    const qint64 at = log.start_of(50'000);
    log.view.set_selection(at, at);
    QElapsedTimer paste_clock;
    paste_clock.start();
    QTest::keyClick(&log.view, Qt::Key_V, Qt::ControlModifier);
    const double paste_ms = ms_since(paste_clock);
    const Qt::Key keys[] = {Qt::Key_A, Qt::Key_Return, Qt::Key_Backspace};
    double worst = 0;
    double total = 0;
    std::size_t key = 0;
    for (auto _ : state) {
        if (key % 3 == 0)
            log.view.set_selection(at + 5, at + 5);
        QElapsedTimer clock;
        clock.start();
        QTest::keyClick(&log.view, keys[key++ % 3]);
        const double ms = ms_since(clock);
        worst = std::max(worst, ms);
        total += ms;
    }
    state.counters["paste_ms"] = paste_ms;
    state.counters["key_ms"] = total / static_cast<double>(state.iterations());
    state.counters["worst_key_ms"] = worst;
}

// A 10 MB paste of one line of accented text, then keys in the middle of it: a letter, then
// Backspace, in turn, each timed. Without tabs (0), or with one tab at its end (1), which a key
// typed before it moves by one cell: the cells up to it are counted afresh.
void BM_KeysInATenMegabytePastedLine(benchmark::State& state)
{
    FilledView log(1000);
    QString pasted = QStringLiteral("caf\u00E9 au lait ").repeated(10'000'000 / 14);
    if (state.range(0) == 1)
        pasted += QLatin1Char('\t');
    QApplication::clipboard()->setText(pasted);
    const qint64 at = log.start_of(500);
    log.view.set_selection(at, at);
    QElapsedTimer paste_clock;
    paste_clock.start();
    QTest::keyClick(&log.view, Qt::Key_V, Qt::ControlModifier);
    const double paste_ms = ms_since(paste_clock);
    log.view.set_selection(at + pasted.size() / 2, at + pasted.size() / 2);
    const Qt::Key keys[] = {Qt::Key_A, Qt::Key_Backspace};
    double worst = 0;
    double total = 0;
    std::size_t key = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        QTest::keyClick(&log.view, keys[key++ % 2]);
        const double ms = ms_since(clock);
        worst = std::max(worst, ms);
        total += ms;
    }
    state.counters["paste_ms"] = paste_ms;
    state.counters["key_ms"] = total / static_cast<double>(state.iterations());
    state.counters["worst_key_ms"] = worst;
}

void BM_TypeAKeyMidLog(benchmark::State& state)
{
    FilledView log(log_lines);
    const qint64 at = log.start_of(log_lines / 2) + 5;
    log.view.set_selection(at, at);
    for (auto _ : state)
        QTest::keyClick(&log.view, Qt::Key_A);
}

void BM_JoinAndSplitMidLog(benchmark::State& state)
{
    FilledView log(log_lines);
    const qint64 at = log.start_of(log_lines / 2);
    for (auto _ : state) {
        log.view.set_selection(at, at);
        QTest::keyClick(&log.view, Qt::Key_Backspace);
        QTest::keyClick(&log.view, Qt::Key_Return);
    }
}

void BM_PasteLinesAndUndoMidLog(benchmark::State& state)
{
    FilledView log(log_lines);
    QString pasted;
    for (int i = 0; i < state.range(0); ++i)
        pasted += QStringLiteral("pasted line %1\n").arg(i);
    QApplication::clipboard()->setText(pasted);
    const qint64 at = log.start_of(log_lines / 2);
    for (auto _ : state) {
        log.view.set_selection(at, at);
        QTest::keyClick(&log.view, Qt::Key_V, Qt::ControlModifier);
        QTest::keyClick(&log.view, Qt::Key_Z, Qt::ControlModifier);
    }
    state.counters["pasted_lines"] = static_cast<double>(state.range(0));
}

// Types keys at the start of the long line and counts what the store takes for them.
void type_keys_into_line(benchmark::State& state, FilledView& log)
{
    log.view.set_selection(10, 10);
    const std::size_t held_before = log.view.store().bytes_held();
    for (auto _ : state)
        QTest::keyClick(&log.view, Qt::Key_A);
    state.counters["line_MB"] = static_cast<double>(state.range(0));
    state.counters["held_MB_per_key"] =
        static_cast<double>(log.view.store().bytes_held() - held_before) / (1 << 20)
        / static_cast<double>(state.iterations());
}

void BM_TypeAKeyIntoALongLine(benchmark::State& state)
{
    const auto long_bytes = static_cast<std::size_t>(state.range(0)) << 20;
    FilledView log(0, long_bytes);
    type_keys_into_line(state, log);
}

// The same, where the line came as traffic does: 4 KiB chunks of text with accents and tabs,
// stored as thousands of segments with an index.
void BM_TypeAKeyIntoALongTextLine(benchmark::State& state)
{
    const auto long_bytes = static_cast<std::size_t>(state.range(0)) << 20;
    FilledView log(0);
    std::string chunk;
    while (chunk.size() < 4096)
        chunk += "caf\xC3\xA9\t41 42 ";
    for (std::size_t written = 0; written < long_bytes; written += chunk.size())
        log.view.store().write_text(chunk, LogTag::rx);
    log.view.appended();
    type_keys_into_line(state, log);
}

} // namespace

BENCHMARK(BM_SelectAllDeleteUndoRedo)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_KeysAfterATenMegabytePaste)->Unit(benchmark::kMicrosecond)->Iterations(60);
BENCHMARK(BM_KeysInATenMegabytePastedLine)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20);
BENCHMARK(BM_TypeAKeyMidLog)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_JoinAndSplitMidLog)->Unit(benchmark::kMicrosecond)->Iterations(100);
BENCHMARK(BM_PasteLinesAndUndoMidLog)->Arg(1000)->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_TypeAKeyIntoALongLine)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_TypeAKeyIntoALongTextLine)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20);

BRELTO_BENCHMARK_MAIN()
