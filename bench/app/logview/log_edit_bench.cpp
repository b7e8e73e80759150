// What the user's edits cost in a long log: a key typed, two lines joined and split again, a
// multi-line paste undone, in the middle of a million lines; and a key typed into one long line,
// with the memory that edit leaves held.
#include "app/logview/log_view.h"
#include "bench_main.h"

#include <QApplication>
#include <QClipboard>
#include <QTest>

#include <benchmark/benchmark.h>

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
