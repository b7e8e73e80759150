// What the log costs for the shapes of traffic devices really send, through the real window
// offscreen: chunks of 1, 8, 64 and 4096 bytes in both displays (resident bytes per traffic byte
// and per line, MB/s, the UI thread's longest stall), one line ended by CR alone of 1, 16 and
// 64 MB (the time to paint one screen of it), rows that hold far more zero-width characters than
// cells (the time to paint one screen of them), a screen of random bytes in each display, and a
// text-display flood over a pseudo-terminal.
// It prints figures; every wait is bounded.
#include "app/logview/log_view.h"
#include "app/theme/theme.h"
#include "app/window/brelto_app.h"
#include "bench_probes.h"
#include "bench_wait.h"
#include "support/pty_pair.h"
#include "support/resident_memory.h"
#include "support/temp_workdir.h"
#include "support/window_driver.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScrollBar>
#include <QTimer>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t text_line_bytes = 24; // 23 characters and a line feed
constexpr std::chrono::seconds workload_limit{120};

double ms_since(const QElapsedTimer& clock)
{
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

void use_display(BreltoApp& app, const char* display)
{
    child<QComboBox>(app, "cb_display_format")->setCurrentText(QString::fromLatin1(display));
}

// The window as every part here measures it: 1000 x 700 pixels, in the given display format,
// its first paints done.
void show_for_measuring(BreltoApp& app, const char* display)
{
    app.resize(1000, 700);
    app.show();
    use_display(app, display);
    settle();
}

// Byte i of a workload: ASCII lines of 24 bytes in text display, a counter in hexadecimal.
std::uint8_t workload_byte(bool text, std::size_t i)
{
    if (!text)
        return static_cast<std::uint8_t>(i * 7);
    const std::size_t in_line = i % text_line_bytes;
    return in_line + 1 == text_line_bytes ? '\n'
                                          : static_cast<std::uint8_t>('a' + (i + in_line) % 26);
}

// The workload repeats every 9984 bytes (24 * 26 and 256 both divide it): a chunk is a slice of
// this, so the sending thread spends its time sending, not making bytes.
constexpr std::size_t workload_period = 9984;
Bytes workload_bytes(bool text)
{
    Bytes bytes(workload_period + 4096);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = workload_byte(text, i);
    return bytes;
}

void chunk_workload(const char* display, std::size_t chunk_bytes, std::size_t total)
{
    const bool text = std::string(display) == "ASCII";
    TempWorkdir workdir;
    BreltoApp app;
    show_for_measuring(app, display);
    ::malloc_trim(0);
    const LogStore& store = app.log_view()->store();
    const std::size_t lines_before = store.line_count();
    const std::uint64_t resident_before = resident_bytes();
    const std::uint64_t rendered_before = app.rendered_traffic_bytes();

    // The worker stays a bounded distance ahead of the log, as a transport held back by the log
    // would: what is measured is the log, not a queue of a million chunks.
    const std::size_t ahead = std::max<std::size_t>(std::size_t{64} << 10, chunk_bytes * 1024);
    std::atomic<std::size_t> shown{0};
    std::atomic<bool> give_up{false};
    StallMeter stalls(5); // a 5 ms timer
    stalls.start();
    QElapsedTimer clock;
    clock.start();
    const Bytes workload = workload_bytes(text);
    std::thread worker([&] {
        for (std::size_t at = 0; at < total && !give_up; at += chunk_bytes) {
            while (at > shown.load() + ahead && !give_up)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            app.on_data_received(
                Direction::rx, std::span(workload).subspan(at % workload_period, chunk_bytes));
        }
    });
    const bool finished = run_until(
        [&] {
            shown = static_cast<std::size_t>(app.rendered_traffic_bytes() - rendered_before);
            return shown.load() >= total;
        },
        workload_limit, "the workload to be shown");
    const double seconds = ms_since(clock) / 1000;
    give_up = true;
    worker.join();
    // What the log holds once the traffic has paused a moment: the window gives back then what
    // the backlog held.
    run_for(std::chrono::milliseconds(400));
    const double resident = static_cast<double>(resident_bytes() - resident_before);
    const auto lines = static_cast<double>(store.line_count() - lines_before);
    std::printf("  %-5s %4zu-byte chunks, %3zu MiB: %6.2f resident B per traffic B, %6.1f per line"
                " (store %6.1f per line); %7.1f MB/s; longest UI stall %6.1f ms%s\n",
        display, chunk_bytes, total >> 20, resident / static_cast<double>(total), resident / lines,
        static_cast<double>(store.bytes_held()) / lines,
        static_cast<double>(shown.load()) / 1e6 / seconds, stalls.longest_ms(),
        finished ? "" : " (gave up at the time limit)");
}

// Paints the screen in sight again and again; the mean and the worst time of one paint.
void print_paint_times(LogView& view, const char* where)
{
    double worst = 0;
    double sum = 0;
    constexpr int paints = 10;
    for (int i = 0; i < paints; ++i) {
        QElapsedTimer clock;
        clock.start();
        view.viewport()->repaint();
        const double ms = ms_since(clock);
        worst = std::max(worst, ms);
        sum += ms;
    }
    std::printf(
        "      paint one screen %-10s %7.2f ms mean, %7.2f ms worst\n", where, sum / paints, worst);
}

void cr_only_line(std::size_t total)
{
    TempWorkdir workdir;
    BreltoApp app;
    show_for_measuring(app, "ASCII");
    LogView& view = *app.log_view();
    const std::uint64_t rendered_before = app.rendered_traffic_bytes();
    const std::uint64_t resident_before = resident_bytes();
    constexpr std::size_t chunk_bytes = 4096;
    // A sensor's readings, each ended by CR alone: a tab and a degree sign among ASCII.
    const std::string reading = "T=21.5\xC2\xB0"
                                "C\tRH=40%\r";
    std::atomic<std::size_t> shown{0};
    StallMeter stalls(5); // a 5 ms timer
    stalls.start();
    QElapsedTimer clock;
    clock.start();
    std::thread worker([&] {
        Bytes chunk(chunk_bytes);
        for (std::size_t at = 0; at < total; at += chunk_bytes) {
            while (at > shown.load() + (std::size_t{4} << 20))
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            for (std::size_t i = 0; i < chunk_bytes; ++i)
                chunk[i] = static_cast<std::uint8_t>(reading[(at + i) % reading.size()]);
            app.on_data_received(Direction::rx, chunk);
        }
    });
    run_until(
        [&] {
            shown = static_cast<std::size_t>(app.rendered_traffic_bytes() - rendered_before);
            return shown.load() >= total;
        },
        workload_limit, "the workload to be shown");
    const double seconds = ms_since(clock) / 1000;
    worker.join();
    settle();
    std::printf("  one CR-only line of %2zu MB: %7.1f MB/s taken in; longest UI stall %7.1f ms; "
                "%.2f resident B per B; %zu lines, %llu rows\n",
        total >> 20, static_cast<double>(total) / 1e6 / seconds, stalls.longest_ms(),
        static_cast<double>(resident_bytes() - resident_before) / static_cast<double>(total),
        view.store().line_count(),
        static_cast<unsigned long long>(view.store().line_cells(view.store().line_count() - 1)
            / static_cast<std::uint64_t>(view.columns())));
    view.scroll_to_end();
    print_paint_times(view, "at the end");
    QScrollBar* bar = view.verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    print_paint_times(view, "mid-line");
    QElapsedTimer clock2;
    clock2.start();
    constexpr int probes = 20;
    for (int i = 0; i < probes; ++i) {
        const qint64 at = view.position_at(QPoint(200 + i, 300));
        view.set_selection(at, at);
        (void)view.position_rect(at);
    }
    std::printf(
        "      hit-test and caret placement mid-line: %.3f ms each\n", ms_since(clock2) / probes);
}

// A screen of wide characters, marks and symbols from fallback fonts: each drawn within its cells.
void wide_screen()
{
    TempWorkdir workdir;
    BreltoApp app;
    show_for_measuring(app, "ASCII");
    const QString line =
        QString(40, QChar(0x4E2D)) + QStringLiteral("e\u0301 \U0001F600 \uFFFD\u2603\n");
    const QByteArray bytes = line.repeated(200).toUtf8();
    app.on_data_received(Direction::rx,
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
            static_cast<std::size_t>(bytes.size())));
    settle();
    LogView& view = *app.log_view();
    view.scroll_to_end();
    std::printf("  a screen of CJK, marks, emoji and replacement characters:\n");
    print_paint_times(view, "");
}

// Screens of characters the log has not drawn before, as valid UTF-8 of random code points gives
// them (a peer that sends random text, a protocol's binary fields that happen to be well-formed):
// letters of every script of the Basic Multilingual Plane, most of them in no font the log has
// loaded yet. The time to take in and paint each new screen, then to paint the last one again.
void new_characters_screen()
{
    TempWorkdir workdir;
    BreltoApp app;
    show_for_measuring(app, "ASCII");
    LogView& view = *app.log_view();
    std::mt19937 random(9);
    std::printf("  screens of characters of every script, each character new:\n");
    for (int screen = 0; screen < 8; ++screen) {
        QString text;
        for (int line = 0; line < 40; ++line) {
            for (int i = 0; i < 40; ++i) {
                char16_t code = 0;
                while (code < 0x100 || QChar::isSurrogate(code)
                    || QChar::category(code) == QChar::Other_NotAssigned)
                    code = static_cast<char16_t>(random() & 0xFFFF);
                text += QChar(code);
            }
            text += QLatin1Char('\n');
        }
        const QByteArray bytes = text.toUtf8();
        QElapsedTimer clock;
        clock.start();
        app.on_data_received(Direction::rx,
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                static_cast<std::size_t>(bytes.size())));
        settle();
        view.scroll_to_end();
        view.viewport()->repaint();
        std::printf(
            "      new screen %d, taken in and painted %7.2f ms\n", screen + 1, ms_since(clock));
    }
    print_paint_times(view, "again");
}

// A screen of random bytes, as a binary protocol or a wrong baud rate gives them, in each
// display: the time to paint it. Text display shows them as replacement characters, control
// symbols, ASCII and the odd letter of any script; hexadecimal as ASCII alone.
void random_screen()
{
    std::mt19937 random(5);
    Bytes bytes(64 * 1024);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(random() >> 24);
    for (const char* display : {"HEX", "ASCII"}) {
        TempWorkdir workdir;
        BreltoApp app;
        show_for_measuring(app, display);
        for (std::size_t at = 0; at < bytes.size(); at += 62)
            app.on_data_received(Direction::rx,
                std::span(bytes).subspan(at, std::min<std::size_t>(62, bytes.size() - at)));
        settle();
        LogView& view = *app.log_view();
        view.scroll_to_end();
        std::printf("  a screen of random bytes in 62-byte writes, %s display:\n", display);
        print_paint_times(view, "");
    }
}

// Lines a peer may send that hold far more characters than cells: one letter under a great many
// combining accents, a run of zero-width spaces, and a mix of both with right-to-left letters,
// replacement characters and emoji sequences. The time to paint the screen that shows them.
void marks_screen(std::size_t marks)
{
    TempWorkdir workdir;
    BreltoApp app;
    show_for_measuring(app, "ASCII");
    const auto send = [&](const QString& text) {
        const QByteArray bytes = text.toUtf8();
        app.on_data_received(Direction::rx,
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                static_cast<std::size_t>(bytes.size())));
    };
    const auto count = static_cast<qsizetype>(marks);
    // A few rows of right-to-left letters, replacement characters and emoji sequences, the last
    // letter under as many marks of three kinds, then the other two: all of them in sight.
    const QString mix = QStringLiteral("e\u0301\u0302\u200B\u05D0\u05D1\u0591\uFFFD"
                                       "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200B");
    const QString mix_marks = QStringLiteral("\u0301\u200B\u05B0");
    send(mix.repeated(40) + mix_marks.repeated(count / mix_marks.size()) + QStringLiteral("\n"));
    // As many zero-width spaces, three bytes each.
    send(QString(count, QChar(0x200B)) + QStringLiteral("\n"));
    send(QStringLiteral("a") + QString(count, QChar(0x0301)) + QStringLiteral("\n"));
    settle();
    LogView& view = *app.log_view();
    view.scroll_to_end();
    std::printf(
        "  rows of one letter under %zu accents, %zu zero-width spaces and a mix:\n", marks, marks);
    print_paint_times(view, "");
    // The store's share: the first row of each of the three lines, as the painter asks for it
    // (the first units of each character) and with every mark (what a walk over all of them
    // costs).
    const LogStore& store = view.store();
    const std::size_t last_line = store.line_count() - 2;
    for (const std::size_t units : {LogStore::cluster_units_shown, LogStore::all_units}) {
        constexpr int asks = 10;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < asks; ++i) {
            for (std::size_t line = last_line - 2; line <= last_line; ++line)
                (void)store.line_cell_runs(line, 0, 120, units);
        }
        std::printf("      the store's first rows of the three lines, %s: %8.3f ms\n",
            units == LogStore::all_units ? "every mark      " : "the units shown",
            ms_since(clock) / asks);
    }
}

void pty_text_flood(std::size_t total)
{
    TempWorkdir workdir;
    PtyPair pty;
    BreltoApp app;
    show_for_measuring(app, "ASCII");
    choose_serial_port(app, pty.slave_path());
    press_connect(app);
    settle();
    const std::uint64_t rendered_before = app.rendered_traffic_bytes();
    StallMeter stalls(5); // a 5 ms timer
    stalls.start();
    QElapsedTimer clock;
    clock.start();
    const Bytes workload = workload_bytes(true);
    std::thread writer([&] {
        for (std::size_t at = 0; at < total; at += 4096)
            pty.write_all(std::span(workload).subspan(at % workload_period, 4096));
    });
    const bool finished =
        run_until([&] { return app.rendered_traffic_bytes() - rendered_before >= total; },
            workload_limit, "the flood to be shown");
    const double seconds = ms_since(clock) / 1000;
    writer.join();
    std::printf("  ASCII pty flood, %zu MiB in 4096-byte writes: %7.1f MB/s taken in; longest UI "
                "stall %6.1f ms%s\n",
        total >> 20, static_cast<double>(total) / 1e6 / seconds, stalls.longest_ms(),
        finished ? "" : " (gave up at the time limit)");
    QElapsedTimer stop_clock;
    stop_clock.start();
    app.stop_connection();
    std::printf("      Disconnect after it: %.1f ms\n", ms_since(stop_clock));
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    apply_dark_theme(application);
    // An argument picks the rows whose name holds it: "HEX", "ASCII 64", "CR", "wide", "random",
    // "new characters", "marks", "pty".
    const std::string only = argc > 1 ? argv[1] : "";
    const auto wanted = [&](const std::string& name) {
        return name.find(only) != std::string::npos;
    };
    std::printf("The log through the window, offscreen, by chunk size and display:\n");
    struct Shape {
        std::size_t chunk_bytes;
        std::size_t total;
    };
    // 24 Mi one-byte lines go well past 2^24 lines, where a store that grew by doubling copied
    // everything at once.
    const Shape shapes[] = {
        {1, std::size_t{24} << 20},
        {8, std::size_t{16} << 20},
        {64, std::size_t{64} << 20},
        {4096, std::size_t{64} << 20},
    };
    for (const char* display : {"HEX", "ASCII"}) {
        for (const Shape& shape : shapes) {
            if (wanted(std::string(display) + " " + std::to_string(shape.chunk_bytes)))
                chunk_workload(display, shape.chunk_bytes, shape.total);
        }
    }
    std::printf("One line ended by CR alone, text display:\n");
    for (std::size_t mb : {1, 16, 64}) {
        if (wanted("CR " + std::to_string(mb)))
            cr_only_line(mb << 20);
    }
    if (wanted("wide"))
        wide_screen();
    if (wanted("random"))
        random_screen();
    if (wanted("new characters"))
        new_characters_screen();
    // "marks" alone paints a million of them; a count after it, as in "marks 20000", fewer.
    if (wanted("marks") || only.rfind("marks ", 0) == 0) {
        const std::string count = only.rfind("marks ", 0) == 0 ? only.substr(6) : "";
        marks_screen(count.empty() ? 1000000 : std::stoul(count));
    }
    std::printf("Text display over a pseudo-terminal:\n");
    if (wanted("pty"))
        pty_text_flood(std::size_t{64} << 20);
    return 0;
}
