// The log in a real window on a display (run it under X, e.g. xvfb-run -a): the processor time a
// slow device's line costs (a reading, or 62 random bytes as a binary protocol sends them), and the
// 64 MiB TCP flood shown with the figures that tell whether an accessibility bridge, when one is
// on, costs the flood anything.
//
// desktop_bench [lines] [random] [floor] [flood]: the parts named, or all. Every wait is bounded.
// scripts/bench-accessibility runs the flood with and without the bridge and a client reading the
// log over AT-SPI meanwhile.
#include "app/logview/log_view.h"
#include "app/theme/theme.h"
#include "app/window/brelto_app.h"
#include "bench_probes.h"
#include "bench_wait.h"
#include "support/loopback.h"
#include "support/pty_pair.h"
#include "support/temp_workdir.h"
#include "support/window_driver.h"

#include <QAccessible>
#include <QApplication>
#include <QBackingStore>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t flood_bytes = std::size_t{64} << 20;
constexpr std::size_t chunk_bytes = 4096;
constexpr int slow_lines = 200;
constexpr std::chrono::milliseconds line_period{50};

// 62 bytes, CR LF included, as a sensor prints a reading.
constexpr std::string_view reading =
    "T=21.50C H=40.2% P=1013.2hPa V=3.301V I=0.125A S=OK N=000000\r\n";
static_assert(reading.size() == 62);

// Each thread of the process: its name, the processor time it ran and its context switches so
// far. Threads of one process may read each other's processor-time clocks.
struct ThreadTimes {
    std::string name;
    double cpu_seconds = 0;
    long switches = 0;
};

std::map<int, ThreadTimes> thread_times()
{
    std::map<int, ThreadTimes> times;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return times;
    while (const dirent* entry = ::readdir(tasks)) {
        const int tid = std::atoi(entry->d_name);
        if (tid <= 0)
            continue;
        ThreadTimes& thread = times[tid];
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream(dir + "/comm") >> thread.name;
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.find("ctxt_switches:") != std::string::npos)
                thread.switches += std::atol(line.c_str() + line.find(':') + 1);
        }
        // The clock id of a thread's scheduler time, as the kernel makes it.
        const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
        thread.cpu_seconds = cpu_clock_seconds(clock);
    }
    ::closedir(tasks);
    return times;
}

// Where the processor time of the lines went, per line: by thread, named by its role.
void print_thread_shares(const std::map<int, ThreadTimes>& before,
    const std::map<int, ThreadTimes>& after, int ui_tid, int lines)
{
    std::map<std::string, std::pair<double, long>> shares;
    for (const auto& [tid, thread] : after) {
        const auto earlier = before.find(tid);
        const double cpu =
            thread.cpu_seconds - (earlier != before.end() ? earlier->second.cpu_seconds : 0);
        const long switches =
            thread.switches - (earlier != before.end() ? earlier->second.switches : 0);
        const std::string role = tid == ui_tid             ? "UI"
            : thread.name.find("Xcb") != std::string::npos ? "X events"
                                                           : "worker/other";
        shares[role].first += cpu;
        shares[role].second += switches;
    }
    std::printf("   ");
    for (const auto& [role, share] : shares)
        std::printf(" %s %.3f ms %.1f sw;", role.c_str(), share.first * 1000 / lines,
            static_cast<double>(share.second) / lines);
    std::printf(" per line\n");
}

// The reading numbered n.
std::string numbered_reading(int n)
{
    std::string line(reading);
    const std::size_t number = line.find("N=") + 2;
    for (int digit = 5, rest = n; digit >= 0; --digit, rest /= 10)
        line[number + static_cast<std::size_t>(digit)] = static_cast<char>('0' + rest % 10);
    return line;
}

// The readings numbered from `first` on, as many as a run of the slow device sends.
std::string device_readings(int first)
{
    std::string readings;
    for (int i = 0; i < slow_lines; ++i)
        readings += numbered_reading(first + i);
    return readings;
}

// As many random bytes as those readings hold, the same in every run.
std::string random_readings()
{
    std::mt19937 random(21);
    std::string bytes(std::size_t{slow_lines} * reading.size(), '\0');
    for (char& c : bytes)
        c = static_cast<char>(random() >> 24);
    return bytes;
}

// A device sends the readings, one every 50 ms, from a process of its own, as a real device is
// outside the program: its writes and sleeps are not the program's processor time. After the fork
// the child only writes, polls and sleeps, which is safe in a copy of a process with threads.
pid_t play_device_process(int master, std::string_view readings)
{
    const pid_t child = ::fork();
    if (child != 0)
        return child;
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    constexpr long period_ns = std::chrono::nanoseconds(line_period).count();
    for (std::size_t at = 0; at < readings.size(); at += reading.size()) {
        write_whole(master, readings.substr(at, reading.size()));
        next.tv_nsec += period_ns;
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    ::_exit(0);
}

// A device on a pseudo-terminal sends one reading every 50 ms, the window connected to it and
// scrolling along; the program's processor time (UI thread, worker and all) per line, and how it
// splits between the threads, with their context switches. With
// earlier readings, the device has been running a while: they come in one burst first, and the
// log then holds a long history, as it does most of a session (the scroll bar's handle, for one,
// no longer shrinks with every line). A larger window shows more rows: a line that costs painting
// that line, not the whole view, costs the same in it. With `random_bytes` each write is 62 random
// bytes instead of a reading.
void slow_device_lines(
    const char* format, int earlier_readings, QSize window = {}, bool random_bytes = false)
{
    TempWorkdir workdir;
    PtyPair pty;
    BreltoApp app;
    if (window.isValid())
        app.resize(window);
    app.show();
    child<QComboBox>(app, "cb_display_format")->setCurrentText(QString::fromLatin1(format));
    child<QComboBox>(app, "cb_com_port")->setCurrentText(QString::fromStdString(pty.slave_path()));
    press_connect(app);
    const LogStore& store = app.log_view()->store();
    run_for(std::chrono::milliseconds(300)); // the window mapped and first painted
    if (earlier_readings > 0) {
        const std::uint64_t history = app.rendered_traffic_bytes()
            + std::uint64_t{reading.size()} * static_cast<std::uint64_t>(earlier_readings);
        std::thread burst([&] {
            std::string lines;
            for (int i = 0; i < earlier_readings; ++i)
                lines += numbered_reading(i);
            write_whole(pty.master(), lines);
        });
        const bool ready = run_until([&] { return app.rendered_traffic_bytes() >= history; },
            std::chrono::seconds(60), "the earlier readings to be shown");
        burst.join();
        if (!ready)
            return;
        run_for(std::chrono::milliseconds(300)); // the last repaint of the burst
    }

    const std::uint64_t shown_before = app.rendered_traffic_bytes();
    const auto threads_before = thread_times();
    const double cpu_before = process_cpu_seconds();
    QElapsedTimer clock;
    clock.start();
    const pid_t device = play_device_process(
        pty.master(), random_bytes ? random_readings() : device_readings(earlier_readings));
    if (device < 0) {
        std::perror("  fork");
        return;
    }
    // Waits on the log's own signal, not on a polling timer whose wake-ups would be counted too.
    const std::uint64_t total = shown_before + std::uint64_t{slow_lines} * reading.size();
    const auto all_shown = [&] { return app.rendered_traffic_bytes() >= total; };
    QEventLoop loop;
    QObject::connect(app.log_view(), &LogView::text_appended, &loop, [&] {
        if (all_shown())
            loop.quit();
    });
    QTimer::singleShot(
        line_period * slow_lines + std::chrono::seconds(10), &loop, &QEventLoop::quit);
    loop.exec();
    const bool shown = all_shown();
    if (!shown)
        std::fprintf(stderr, "  gave up waiting for the device's lines to be shown\n");
    ::waitpid(device, nullptr, 0);
    run_for(std::chrono::milliseconds(50)); // the last line's paint
    const double cpu = process_cpu_seconds() - cpu_before;
    const double wall = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    const auto threads_after = thread_times();
    app.stop_connection();
    if (!shown)
        return;
    std::printf("  one 62-byte %s every 50 ms, %-5s display, %-15s %.3f ms of processor time "
                "per write (%d writes, %.1f s, %zu lines in the log, %d rows in sight)\n",
        random_bytes ? "random write" : "line", format,
        earlier_readings > 0 ? "a long log:" : "a fresh log:", cpu * 1000 / slow_lines, slow_lines,
        wall, store.line_count(),
        app.log_view()->viewport()->height()
            / std::max(1, app.log_view()->fontMetrics().lineSpacing()));
    print_thread_shares(threads_before, threads_after, static_cast<int>(::getpid()), slow_lines);
}

void slow_device()
{
    for (const int earlier_readings : {0, 100000}) {
        for (const char* format : {"ASCII", "HEX"})
            slow_device_lines(format, earlier_readings);
    }
    // Nearly the whole of the benchmark's 1280x1024 screen.
    slow_device_lines("ASCII", 0, QSize(1260, 980));
}

// The same device sending 62 random bytes every 50 ms, in either display.
void slow_device_random()
{
    for (const char* format : {"ASCII", "HEX"})
        slow_device_lines(format, 0, {}, true);
}

// ---- The floor beneath a line ----------------------------------------------------------------
//
// What the toolkit alone costs for the same line, measured the same way: the device process sends
// a reading every 50 ms to a pseudo-terminal, a thread waits for it with poll() and reads it, hands
// it to the window's thread with a queued call, and that thread paints as little as a new line can
// cost, on surfaces with nothing of the log in them. The log's own figure cannot go below these on
// the same machine and display.

constexpr QSize floor_window{940, 700}; // about the log's view in the program's first window

// A bare widget: each line repaints the two rows at the bottom (the line that came and the open
// line after it), filled, with the reading drawn in the log's font or not, the rows above moved
// up a row first or not, beside a stock scroll bar that follows the lines or without one.
class FloorRows : public QWidget {
public:
    FloorRows(bool scrolls, bool draws_text, bool has_bar)
        : _scrolls(scrolls), _draws_text(draws_text)
    {
        setAttribute(Qt::WA_OpaquePaintEvent);
        setFont(LogView::log_font());
        resize(floor_window);
        if (has_bar) {
            _bar = new QScrollBar(Qt::Vertical, this);
            const int bar_width = _bar->sizeHint().width();
            _bar->setGeometry(width() - bar_width, 0, bar_width, height());
        }
    }

    void add_line()
    {
        const int row = fontMetrics().lineSpacing();
        const int text_width = _bar != nullptr ? _bar->x() : width();
        ++_lines;
        if (_bar != nullptr) {
            _bar->setRange(0, _lines);
            _bar->setValue(_lines);
        }
        if (_scrolls)
            scroll(0, -row, QRect(0, 0, text_width, height()));
        repaint(QRect(0, height() - 2 * row, text_width, 2 * row));
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        painter.fillRect(event->rect(), QColor("#1E1E1E"));
        if (!_draws_text)
            return;
        painter.setPen(QColor("#00C853"));
        const int row = fontMetrics().lineSpacing();
        const QString text = QString::fromLatin1(reading.data(), reading.size() - 2);
        for (int y = event->rect().top() / row * row; y <= event->rect().bottom(); y += row)
            painter.drawText(4, y + fontMetrics().ascent(), text);
    }

private:
    bool _scrolls;
    bool _draws_text;
    QScrollBar* _bar = nullptr;
    int _lines = 0;
};

// A bare window without widgets: each line paints the same two rows straight into the window's
// backing store, filled, and flushes them.
class FloorWindow : public QWindow {
public:
    FloorWindow() : _store(this)
    {
        resize(floor_window);
        _store.resize(floor_window);
    }

    void add_line()
    {
        constexpr int rows_height = 36;
        const QRect rows(0, height() - rows_height, width(), rows_height);
        _store.beginPaint(rows);
        {
            QPainter painter(_store.paintDevice());
            painter.fillRect(rows, QColor("#1E1E1E"));
        }
        _store.endPaint();
        _store.flush(rows);
    }

private:
    QBackingStore _store;
};

// Plays the device's lines to a thread that reads them off the pseudo-terminal and hands each read
// to `line_came` on the window's thread; the processor time per line, or a negative number when
// the lines did not all come within the bound.
template <typename LineCame> double floor_cost_per_line(LineCame line_came)
{
    PtyPair pty;
    const std::size_t total = std::size_t{slow_lines} * reading.size();
    std::size_t shown = 0;
    // The wait ends from the last line's call, not from a polling timer whose wake-ups would count.
    QEventLoop wait;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::size_t taken = 0;
        char buffer[256];
        while (taken < total && !stop) {
            pollfd ready{pty.slave(), POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            const ssize_t got = ::read(pty.slave(), buffer, sizeof buffer);
            if (got <= 0)
                continue;
            taken += static_cast<std::size_t>(got);
            QMetaObject::invokeMethod(
                &wait,
                [&, taken] {
                    shown = taken;
                    line_came();
                    if (shown >= total)
                        wait.quit();
                },
                Qt::QueuedConnection);
        }
    });
    const std::string readings = device_readings(0);
    const double cpu_before = process_cpu_seconds();
    const pid_t device = play_device_process(pty.master(), readings);
    if (device >= 0) {
        QTimer::singleShot(
            line_period * slow_lines + std::chrono::seconds(10), &wait, &QEventLoop::quit);
        wait.exec();
    }
    const double cpu = process_cpu_seconds() - cpu_before;
    const bool all_came = shown >= total;
    if (!all_came)
        std::fprintf(stderr, "  gave up waiting for the device's lines\n");
    stop = true;
    reader.join();
    if (device >= 0)
        ::waitpid(device, nullptr, 0);
    // Calls still on their way run before the loop they are addressed to goes.
    QCoreApplication::sendPostedEvents(&wait);
    return all_came ? cpu * 1000 / slow_lines : -1;
}

void print_floor(const char* what, double ms)
{
    if (ms >= 0)
        std::printf("    %-66s %.3f ms of processor time per line\n", what, ms);
}

void floor_beneath_a_line()
{
    std::printf("  the floor beneath a line, one every 50 ms, with nothing of the log:\n");
    print_floor("the line read and handed to the window's thread, nothing painted:",
        floor_cost_per_line([] {}));
    {
        FloorWindow window;
        window.show();
        run_for(std::chrono::milliseconds(300));
        print_floor("and two rows filled in a bare window's backing store, flushed:",
            floor_cost_per_line([&] { window.add_line(); }));
    }
    for (const auto& [scrolls, draws_text, has_bar, what] : {
             std::tuple{false, false, false, "or two rows of a bare widget repainted, filled:"},
             std::tuple{true, false, false, "the same, the widget's rows moved up one first:"},
             std::tuple{true, true, false, "the same, the reading drawn in the log's font:"},
             std::tuple{true, true, true, "the same, beside a stock scroll bar that follows:"},
         }) {
        FloorRows rows(scrolls, draws_text, has_bar);
        rows.show();
        run_for(std::chrono::milliseconds(300));
        print_floor(what, floor_cost_per_line([&] { rows.add_line(); }));
    }
}

void send_flood(int fd)
{
    send_counting_flood(fd, flood_bytes, chunk_bytes);
}

// The 64 MiB flood over TCP in hexadecimal display, to the last byte painted, in a fresh window;
// the window stays connected a while for a client reading the log over AT-SPI. The resident
// memory of a later round counts heap the earlier rounds freed, so the first round's is the one.
double tcp_flood_round(int round)
{
    TempWorkdir workdir;
    BreltoApp app;
    app.setWindowTitle(QStringLiteral("Brelto flood"));
    app.show();
    const std::uint16_t port = serve_tcp_on_free_port(app);
    UniqueFd client = loopback::connect_to(port);
    const LogStore& store = app.log_view()->store();
    if (!run_until([&] { return store.line_count() >= 4; }, std::chrono::seconds(10),
            "the client to show"))
        return 0;
    run_for(std::chrono::milliseconds(500)); // a reader over AT-SPI has found the window
    const std::size_t memory_before = resident_bytes();
    const double cpu_before = process_cpu_seconds();
    PaintWatch paints(app.log_view()->viewport(), app, flood_bytes);
    std::thread sender([&] { send_flood(client.get()); });
    const bool shown = run_until(
        [&] { return paints.shown_ns >= 0; }, std::chrono::seconds(120), "the last byte painted");
    const double cpu = process_cpu_seconds() - cpu_before;
    sender.join();
    const std::size_t memory_after = resident_bytes();
    run_for(std::chrono::milliseconds(500));
    app.stop_connection();
    if (!shown)
        return 0;
    const double seconds = static_cast<double>(paints.shown_ns) / 1e9;
    std::printf("  64 MiB TCP flood %d, 4096-byte chunks, accessibility %s: %6.1f MB/s shown "
                "(%.3f s, %.2f s of processor time); resident %+.3f bytes per traffic byte\n",
        round, QAccessible::isActive() ? "active" : "off",
        static_cast<double>(flood_bytes) / 1e6 / seconds, seconds, cpu,
        (static_cast<double>(memory_after) - static_cast<double>(memory_before))
            / static_cast<double>(flood_bytes));
    return static_cast<double>(flood_bytes) / 1e6 / seconds;
}

void tcp_flood()
{
    std::vector<double> rates;
    for (int round = 1; round <= 5; ++round)
        rates.push_back(tcp_flood_round(round));
    std::sort(rates.begin(), rates.end());
    std::printf("  median of %zu floods, accessibility %s:  %6.1f MB/s shown\n", rates.size(),
        QAccessible::isActive() ? "active" : "off", rates[rates.size() / 2]);
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    apply_dark_theme(application);
    const BenchPart parts[] = {
        {"lines", slow_device},
        {"random", slow_device_random},
        {"floor", floor_beneath_a_line},
        {"flood", tcp_flood},
    };
    std::printf(
        "The log in a window on a display, %s:\n", qPrintable(QGuiApplication::platformName()));
    run_chosen_parts(parts);
    return 0;
}
