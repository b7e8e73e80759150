// The log through the real window: floods over TCP and a pseudo-terminal shown to the last line
// painted, against a plain sink on the same flood; the UI thread's stalls meanwhile, over floods
// long enough for 500 ticks of the probe; a text-display pty flood with Disconnect, Clear Log and
// closing timed after it; small chunks through the whole path against a UART's top line rate;
// memory per traffic byte; resize and Clear Log with millions of lines; processor time while idle.
//
// virtual_log_bench [tcp] [pty] [text_pty] [small_chunks] [memory] [resize] [idle]: the parts
// named, or all of them. Every wait is bounded.
#include "app/logview/log_view.h"
#include "app/theme/theme.h"
#include "app/window/brelto_app.h"
#include "bench_probes.h"
#include "bench_wait.h"
#include "support/loopback.h"
#include "support/pty_pair.h"
#include "support/temp_workdir.h"
#include "support/window_driver.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t flood_bytes = std::size_t{64} << 20;
constexpr std::size_t chunk_bytes = 4096;
constexpr std::size_t memory_fill_bytes = std::size_t{256} << 20;
constexpr std::size_t many_lines = 4'000'000;

// The UI stalls a meter saw, on one line.
void print_stalls(const StallMeter& stalls, const char* what)
{
    std::printf("  %-34s UI stall p99 %6.1f ms, longest %6.1f ms (%zu ticks)\n", what,
        stalls.p99_ms(), stalls.longest_ms(), stalls.ticks());
}

// Runs the event loop until everything sent is in the log and painted; seconds from the watch's
// start, or a negative number when it did not happen within the limit.
double wait_shown(const PaintWatch& paints)
{
    if (!run_until([&] { return paints.shown_ns >= 0; }, std::chrono::seconds(120),
            "the last byte to be painted"))
        return -1;
    return static_cast<double>(paints.shown_ns) / 1e9;
}

void send_flood(int fd)
{
    send_counting_flood(fd, flood_bytes, chunk_bytes);
}

void write_flood(int fd)
{
    std::vector<std::uint8_t> chunk(chunk_bytes);
    for (std::size_t at = 0; at < flood_bytes; at += chunk_bytes) {
        for (std::size_t i = 0; i < chunk_bytes; ++i)
            chunk[i] = static_cast<std::uint8_t>(at + i);
        write_whole(fd, {reinterpret_cast<const char*>(chunk.data()), chunk.size()});
    }
}

double socat_sink_seconds()
{
    const std::uint16_t port = loopback::free_port();
    QProcess socat;
    socat.start(QStringLiteral("socat"),
        {QStringLiteral("-u"), QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1").arg(port),
            QStringLiteral("OPEN:/dev/null")});
    if (!socat.waitForStarted())
        qFatal("socat is missing");
    UniqueFd fd = loopback::connect_when_listening(port);
    QElapsedTimer clock;
    clock.start();
    send_flood(fd.get());
    fd.reset();
    socat.waitForFinished(60000);
    return seconds_since(clock);
}

double cat_sink_seconds()
{
    PtyPair pty;
    QProcess head;
    head.setStandardOutputFile(QStringLiteral("/dev/null"));
    head.start(QStringLiteral("head"),
        {QStringLiteral("-c"), QString::number(flood_bytes),
            QString::fromStdString(pty.slave_path())});
    if (!head.waitForStarted())
        qFatal("head is missing");
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // until it has the slave open
    QElapsedTimer clock;
    clock.start();
    std::thread writer([&] { write_flood(pty.master()); });
    head.waitForFinished(60000);
    const double seconds = seconds_since(clock);
    writer.join();
    return seconds;
}

// Rounds of the 64 MiB flood, each into a fresh window, until the stall probe has ticked at least
// 500 times: one flood is over in well under the 5 s that takes, and a single longer flood would
// hold gigabytes in the log.
void tcp_flood()
{
    constexpr std::size_t min_ticks = 500;
    StallMeter stalls;
    double first_seconds = 0;
    int rounds = 0;
    for (; rounds < 100 && stalls.ticks() < min_ticks; ++rounds) {
        TempWorkdir workdir;
        BreltoApp app;
        app.show();
        const std::uint16_t port = serve_tcp_on_free_port(app);
        UniqueFd client = loopback::connect_to(port);
        const LogStore& store = app.log_view()->store();
        if (!run_until([&] { return store.line_count() >= 4; }, std::chrono::seconds(10),
                "the client to show")) // start, success, client connected
            return;
        PaintWatch paints(app.log_view()->viewport(), app, flood_bytes);
        stalls.start();
        std::thread sender([&] { send_flood(client.get()); });
        const double seconds = wait_shown(paints);
        stalls.stop();
        sender.join();
        app.stop_connection();
        if (seconds < 0)
            return;
        if (rounds == 0)
            first_seconds = seconds;
    }
    const double sink = socat_sink_seconds();
    std::printf("  64 MiB TCP flood, 4096-byte chunks:  %7.1f MB/s shown (%.3f s); socat sink "
                "%7.1f MB/s; ratio %.2f\n",
        static_cast<double>(flood_bytes) / 1e6 / first_seconds, first_seconds,
        static_cast<double>(flood_bytes) / 1e6 / sink, sink / first_seconds);
    char what[64];
    std::snprintf(what, sizeof what, "over %d TCP floods of 64 MiB:", rounds);
    print_stalls(stalls, what);
}

void pty_flood()
{
    TempWorkdir workdir;
    PtyPair pty;
    BreltoApp app;
    app.show();
    choose_serial_port(app, pty.slave_path());
    press_connect(app);
    PaintWatch paints(app.log_view()->viewport(), app, flood_bytes);
    StallMeter stalls;
    stalls.start();
    std::thread writer([&] { write_flood(pty.master()); });
    const double seconds = wait_shown(paints);
    stalls.stop();
    app.stop_connection(); // the writer is left no reader only once it is done
    writer.join();
    if (seconds < 0)
        return;
    const double sink = cat_sink_seconds();
    std::printf("  64 MiB pty flood, 4096-byte writes:  %7.1f MB/s shown (%.3f s); head -c sink "
                "%7.1f MB/s; ratio %.2f\n",
        static_cast<double>(flood_bytes) / 1e6 / seconds, seconds,
        static_cast<double>(flood_bytes) / 1e6 / sink, sink / seconds);
    print_stalls(stalls, "during the pty flood:");
}

// Text lines of 24 bytes, ended by CR LF, as a device prints them.
std::uint8_t text_byte(std::size_t i)
{
    static constexpr char line[] = "T=21.5C H=40% P=1013hP\r\n";
    static_assert(sizeof line == 25);
    return static_cast<std::uint8_t>(line[i % 24]);
}

// A device that writes text as fast as the pty takes it, until stop or until the cap (which keeps
// the log's memory within reason on a fast machine); counts what went out.
void write_text_until(int master, const std::atomic<bool>& stop, std::atomic<std::size_t>& written)
{
    constexpr std::size_t cap = std::size_t{512} << 20;
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    std::vector<std::uint8_t> chunk(chunk_bytes);
    while (!stop && written < cap) {
        const std::size_t at = written;
        for (std::size_t i = 0; i < chunk_bytes; ++i)
            chunk[i] = text_byte(at + i);
        const ssize_t n = ::write(master, chunk.data(), chunk.size());
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else {
            pollfd p{master, POLLOUT, 0};
            ::poll(&p, 1, 20);
        }
    }
}

// The log's last line that has text. A status line continues a line the device left open.
std::string last_line(const LogStore& store)
{
    for (std::size_t line = store.line_count(); line-- > 0;) {
        std::string text;
        for (const LogRun& run : store.line_runs(line))
            text += run.text;
        if (!text.empty())
            return text;
    }
    return {};
}

void text_pty_flood_then_disconnect()
{
    constexpr std::chrono::milliseconds flood_time{3000};
    TempWorkdir workdir;
    PtyPair pty;
    BreltoApp app;
    app.show();
    child<QComboBox>(app, "cb_display_format")->setCurrentText(QStringLiteral("ASCII"));
    const std::shared_ptr<FlowGate> gate = app.event_queue()->flow_gate();
    const std::size_t memory_before = resident_bytes();

    auto flood_for = [&](std::chrono::milliseconds time, auto&& then) {
        choose_serial_port(app, pty.slave_path());
        press_connect(app);
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> written{0};
        const std::uint64_t shown_before = app.rendered_traffic_bytes();
        StallMeter stalls;
        stalls.start();
        std::thread writer([&] { write_text_until(pty.master(), stop, written); });
        run_for(time);
        stalls.stop();
        const double seconds = std::chrono::duration<double>(time).count();
        std::printf("  text pty flood, %.0f s:                %7.1f MB/s shown, %7.1f MB/s "
                    "written; what waited peaked at %.1f MiB; resident %+.0f MB\n",
            seconds,
            static_cast<double>(app.rendered_traffic_bytes() - shown_before) / 1e6 / seconds,
            static_cast<double>(written.load()) / 1e6 / seconds,
            static_cast<double>(gate->peak_bytes()) / (1 << 20),
            (static_cast<double>(resident_bytes()) - static_cast<double>(memory_before)) / 1e6);
        print_stalls(stalls, "during the text pty flood:");
        then();
        if (app.is_connected())
            press_connect(app);
        stop = true;
        writer.join();
    };

    flood_for(flood_time, [&] {
        QElapsedTimer clock;
        clock.start();
        press_connect(app); // Disconnect
        const double click_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        const LogStore& store = app.log_view()->store();
        run_until([&] { return last_line(store).ends_with("Disconnected."); },
            std::chrono::seconds(60), "\"Disconnected.\"");
        std::printf("  Disconnect after it:                 %6.1f ms to answer the click; "
                    "\"Disconnected.\" shown after %.1f ms\n",
            click_ms, static_cast<double>(clock.nsecsElapsed()) / 1e6);
    });
    flood_for(flood_time, [&] {
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(child<QPushButton>(app, "btn_clear"), Qt::LeftButton);
        std::printf("  Clear Log during it:                 %6.1f ms to answer the click\n",
            static_cast<double>(clock.nsecsElapsed()) / 1e6);
    });
    flood_for(flood_time, [&] {
        QElapsedTimer clock;
        clock.start();
        app.close();
        std::printf("  closing the window during it:        %6.1f ms to close\n",
            static_cast<double>(clock.nsecsElapsed()) / 1e6);
    });
}

// A worker raises chunks of one size through the window's own data callback, honouring the gate
// as the transports do, for a while; the UI thread shows them. What the log takes in per second,
// against 1.5 MB/s, a UART's line rate at 12 Mbaud.
void small_chunks_through_the_pipeline()
{
    constexpr std::chrono::milliseconds raise_time{1500};
    constexpr double uart_bytes_per_second = 12e6 / 8;
    for (const char* format : {"HEX", "ASCII"}) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{8}, std::size_t{64}}) {
            TempWorkdir workdir;
            BreltoApp app;
            app.show();
            child<QComboBox>(app, "cb_display_format")->setCurrentText(QString::fromLatin1(format));
            const DataCallback raise = EventQueue::callback_into(app.event_queue());
            const std::shared_ptr<FlowGate> gate = app.event_queue()->flow_gate();
            const WakeFd stop_wait;
            std::atomic<bool> stop{false};
            std::atomic<std::size_t> raised{0};
            std::thread worker([&] {
                std::vector<std::uint8_t> bytes(chunk);
                while (!stop) {
                    if (!gate->is_open()) {
                        if (!gate->wait_for_room(stop_wait))
                            return;
                        continue;
                    }
                    const std::size_t at = raised;
                    for (std::size_t i = 0; i < chunk; ++i)
                        bytes[i] = text_byte(at + i);
                    raise(Direction::rx, bytes);
                    raised += chunk;
                }
            });
            QElapsedTimer clock;
            clock.start();
            run_for(raise_time);
            stop = true;
            stop_wait.signal();
            worker.join();
            const std::size_t total = raised;
            run_until([&] { return app.rendered_traffic_bytes() >= total; },
                std::chrono::seconds(60), "the small chunks to be shown");
            const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
            const double rate = static_cast<double>(app.rendered_traffic_bytes()) / seconds;
            std::printf("  %2zu-byte chunks, %-5s display:        %6.2f MB/s through the log "
                        "(%4.1f x 12 Mbaud); what waited peaked at %.1f MiB\n",
                chunk, format, rate / 1e6, rate / uart_bytes_per_second,
                static_cast<double>(gate->peak_bytes()) / (1 << 20));
        }
    }
}

void memory_per_byte()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    run_for(std::chrono::milliseconds(50));
    const std::size_t before = resident_bytes();
    const LogStore& store = app.log_view()->store();
    // A worker raises the chunks; it stays at most 16 MiB ahead of the log, as TCP would.
    std::thread worker([&] {
        std::vector<std::uint8_t> chunk(chunk_bytes);
        for (std::size_t at = 0; at < memory_fill_bytes; at += chunk_bytes) {
            while (at > app.rendered_traffic_bytes() + (std::size_t{16} << 20))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            for (std::size_t i = 0; i < chunk_bytes; ++i)
                chunk[i] = static_cast<std::uint8_t>((at + i) * 7);
            app.on_data_received(Direction::rx, chunk);
        }
    });
    run_until([&] { return app.rendered_traffic_bytes() >= memory_fill_bytes; },
        std::chrono::seconds(120), "256 MiB to be shown");
    worker.join();
    const std::size_t after = resident_bytes();
    std::printf("  256 MiB in the log:                  %.3f resident bytes per traffic byte "
                "(store holds %.3f)\n",
        static_cast<double>(after - before) / static_cast<double>(memory_fill_bytes),
        static_cast<double>(store.bytes_held()) / static_cast<double>(memory_fill_bytes));
}

void many_lines_resize_and_clear()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    LogView* view = app.log_view();
    LogLineState state;
    const std::uint8_t chunk[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (std::size_t i = 0; i < many_lines; ++i)
        state.render_event(
            Direction::rx, chunk, "12:00:00.000 ", DisplayFormat::hex, view->store());
    view->appended();
    view->scroll_to_end();
    QCoreApplication::processEvents();

    for (int width : {800, 1300, 950}) {
        QElapsedTimer clock;
        clock.start();
        app.resize(width, 700);
        QCoreApplication::processEvents();
        view->viewport()->repaint();
        std::printf("  resize to %4d px, %zu lines:     %6.1f ms (to the repaint)\n", width,
            many_lines, seconds_since(clock) * 1000);
    }
    QElapsedTimer clock;
    clock.start();
    QTest::mouseClick(child<QPushButton>(app, "btn_clear"), Qt::LeftButton);
    view->viewport()->repaint();
    std::printf(
        "  Clear Log, %zu lines:              %6.1f ms\n", many_lines, seconds_since(clock) * 1000);
}

void idle_processor_time()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    const std::uint16_t port = serve_tcp_on_free_port(app);
    UniqueFd client = loopback::connect_to(port);
    loopback::send_all(client.get(), as_bytes("hello"));
    QTest::qWait(300);
    const double cpu = process_cpu_seconds_during([] {
        QEventLoop idle; // the real event loop, with nothing of ours waking it
        QTimer::singleShot(2000, &idle, &QEventLoop::quit);
        idle.exec();
    });
    std::printf("  connected and idle for 2 s:          %.2f ms of processor time\n", cpu * 1000);
    app.stop_connection();
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    apply_dark_theme(application);
    const BenchPart parts[] = {
        {"tcp", tcp_flood},
        {"pty", pty_flood},
        {"memory", memory_per_byte}, // before the parts that leave the heap large
        {"resize", many_lines_resize_and_clear},
        {"idle", idle_processor_time},
        {"small_chunks", small_chunks_through_the_pipeline},
        {"text_pty", text_pty_flood_then_disconnect},
    };
    std::printf("The log through the window (BreltoApp), %s:\n",
        qPrintable(QGuiApplication::platformName()));
    run_chosen_parts(parts);
    return 0;
}
