// The log through the real window: floods over TCP and a pseudo-terminal shown to the last line
// painted, against a plain sink on the same flood; the UI thread's stalls meanwhile; memory per
// traffic byte; resize and Clear Log with millions of lines; processor time while idle.
#include "app/brelto_app.h"
#include "app/log_view.h"
#include "app/theme.h"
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

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

namespace {

// Drives a BreltoApp through five measurements, run one after another from main, and prints their
// figures to standard output. In the floods a second thread produces the bytes while the main
// thread keeps turning the Qt event loop, which has to run for the log to fill and be painted.
// ShownBytes derives progress from the store's totals, PaintWatch stamps paints, and wait_shown
// joins the two; StallMeter samples the same loop meanwhile. Each flood is then sent to an outside
// program that discards it, so the printed ratio sets the window against the transport. Time
// stamps are compared directly, so they must come from clocks with the same start.
constexpr std::size_t flood_bytes = std::size_t{64} << 20;
// Divides both totals exactly, so the loops below send neither more nor less than the waits
// expect: 64 MiB is 16,384 chunks.
constexpr std::size_t chunk_bytes = 4096;
constexpr std::size_t memory_fill_bytes = std::size_t{256} << 20;
constexpr std::size_t many_lines = 4'000'000;

double seconds_since(const QElapsedTimer& clock)
{
    return static_cast<double>(clock.nsecsElapsed()) / 1e9;
}

// Reads the first two fields of statm, both in pages; the first is read just to get past it. With
// 4096-byte pages, 25,600 resident pages give 104,857,600 bytes. If the file can't be read the
// result is 0.
std::size_t resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Adds up the time of all threads of this process, so work done off the UI thread counts too;
// child processes do not.
double process_cpu_seconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Lateness of a 10 ms timer on the UI thread: how long the thread could not answer.
class StallMeter {
public:
    StallMeter()
    {
        _timer.setInterval(10);
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const double now = seconds_since(_clock);
            // The gap since the previous tick less the interval: ticks 35 ms apart give 25 ms of
            // lateness. Early ticks count as 0, so they can't offset late ones.
            _late_ms.push_back(std::max(0.0, (now - _last) * 1000 - 10));
            _last = now;
        });
    }
    // Drops earlier samples and restarts the clock, so that a second run doesn't take the pause
    // before it for a stall.
    void start()
    {
        _late_ms.clear();
        _clock.start();
        _last = 0;
        _timer.start();
    }
    void stop() { _timer.stop(); }
    void print(const char* what)
    {
        // The percentile index and back() below need at least one sample.
        if (_late_ms.empty())
            _late_ms.push_back(0);
        std::sort(_late_ms.begin(), _late_ms.end());
        // Index of the 99th percentile, rounded down: with 200 ticks, 199 * 99 / 100 gives index
        // 197. It relies on the sort above.
        const double p99 = _late_ms[(_late_ms.size() - 1) * 99 / 100];
        std::printf("  %-34s UI stall p99 %6.1f ms, longest %6.1f ms (%zu ticks)\n", what, p99,
            _late_ms.back(), _late_ms.size());
    }

private:
    QTimer _timer;
    QElapsedTimer _clock;
    double _last = 0;
    std::vector<double> _late_ms;
};

// Traffic bytes shown so far in hexadecimal: each data line is a 13-character time, 3n - 1
// characters of pairs and its line feed, so the byte count follows from the store's totals.
class ShownBytes {
public:
    explicit ShownBytes(const LogStore& store)
        : _store(store), _chars(store.char_count()), _lines(store.line_count())
    {
    }
    // Counts from the totals taken at construction, so text already in the log is left out. A line
    // of 16 bytes has 13 + 47 + 1 = 61 characters; 61 - 13 = 48, and 48 / 3 = 16. Any other kind
    // of line added after construction would upset the sum.
    std::size_t count() const
    {
        const std::uint64_t lines = _store.line_count() - _lines;
        const std::uint64_t chars = _store.char_count() - _chars;
        return static_cast<std::size_t>((chars - 13 * lines) / 3);
    }

private:
    const LogStore& _store;
    std::uint64_t _chars;
    std::size_t _lines;
};

// The time of the last paint of the log.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* viewport) { viewport->installEventFilter(this); }
    std::int64_t last_paint_ns = 0;
    QElapsedTimer clock;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            last_paint_ns = clock.nsecsElapsed();
        // Lets the event go on to the viewport; true would swallow it and the log would not be
        // drawn.
        return false;
    }
};

// Waits in the event loop until everything sent is in the log and painted; seconds from start.
double wait_shown(BreltoApp& app, const ShownBytes& shown, PaintWatch& paints,
    const QElapsedTimer& clock, std::size_t total)
{
    // Has no time limit: total must be exactly what is sent after shown was built.
    while (shown.count() < total)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const std::int64_t filled = clock.nsecsElapsed();
    // The latest paint may have come before the last bytes were stored, so one stamped at or after
    // the fill is awaited. The comparison holds because clock and paints.clock started together.
    while (paints.last_paint_ns < filled)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    (void)app;
    return static_cast<double>(paints.last_paint_ns) / 1e9;
}

void send_flood(int fd)
{
    std::vector<std::uint8_t> chunk(chunk_bytes);
    for (std::size_t at = 0; at < flood_bytes; at += chunk_bytes) {
        for (std::size_t i = 0; i < chunk_bytes; ++i)
            chunk[i] = static_cast<std::uint8_t>(at + i);
        loopback::send_all(fd, chunk);
    }
}

void write_flood(int fd)
{
    std::vector<std::uint8_t> chunk(chunk_bytes);
    for (std::size_t at = 0; at < flood_bytes; at += chunk_bytes) {
        for (std::size_t i = 0; i < chunk_bytes; ++i)
            chunk[i] = static_cast<std::uint8_t>(at + i);
        // A write may take just part of the chunk, so it goes on from done. An interrupted write
        // is repeated at once; after other failures poll waits up to 100 ms for room.
        for (std::size_t done = 0; done < chunk.size();) {
            const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            done += static_cast<std::size_t>(n);
        }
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
    UniqueFd fd;
    // A started process need not be listening yet, so connecting is tried up to 500 times, 10 ms
    // apart, for about 5 s.
    for (int i = 0; i < 500 && !fd; ++i) {
        try {
            fd = loopback::connect_to(port);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    QElapsedTimer clock;
    clock.start();
    send_flood(fd.get());
    // Closing the connection is what ends socat; left open, the wait below would run to its 60 s
    // limit and be counted.
    fd.reset();
    socat.waitForFinished(60000);
    return seconds_since(clock);
}

// Reads the flood with head -c, which exits by itself after flood_bytes, so its exit marks the
// last byte read without needing an end of file on the terminal.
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

void tcp_flood()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    const std::uint16_t port = loopback::free_port();
    choose_tcp(app, QStringLiteral("127.0.0.1"), port, true);
    press_connect(app);
    UniqueFd client = loopback::connect_to(port);
    const LogStore& store = app.log_view()->store();
    // These lines must be in the log before ShownBytes takes its starting totals, as they don't
    // have the shape of a data line.
    while (store.line_count() < 4) // start, success, client connected
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

    PaintWatch paints(app.log_view()->viewport());
    StallMeter stalls;
    ShownBytes shown(store);
    QElapsedTimer clock;
    paints.clock.start();
    // Copies the running clock, start time included, as wait_shown requires.
    clock = paints.clock;
    stalls.start();
    // Sending from the UI thread would block once the socket's buffers filled, with nobody left to
    // run the event loop.
    std::thread sender([&] { send_flood(client.get()); });
    const double seconds = wait_shown(app, shown, paints, clock, flood_bytes);
    stalls.stop();
    sender.join();
    const double sink = socat_sink_seconds();
    // MB here are 10^6 bytes, so 64 MiB shown in 0.5 s is 134.2 MB/s. With a sink time of 0.2 s
    // the ratio is 0.2 / 0.5 = 0.40; 1.00 means as fast as the sink.
    std::printf("  64 MiB TCP flood, 4096-byte chunks:  %7.1f MB/s shown (%.3f s); socat sink "
                "%7.1f MB/s; ratio %.2f\n",
        static_cast<double>(flood_bytes) / 1e6 / seconds, seconds,
        static_cast<double>(flood_bytes) / 1e6 / sink, sink / seconds);
    stalls.print("during the TCP flood:");
    app.stop_connection();
}

void pty_flood()
{
    TempWorkdir workdir;
    PtyPair pty;
    BreltoApp app;
    app.show();
    child<QComboBox>(app, "cb_com_port")->setCurrentText(QString::fromStdString(pty.slave_path()));
    QTest::mouseClick(child<QPushButton>(app, "btn_connect"), Qt::LeftButton);
    const LogStore& store = app.log_view()->store();
    PaintWatch paints(app.log_view()->viewport());
    StallMeter stalls;
    ShownBytes shown(store);
    paints.clock.start();
    const QElapsedTimer clock = paints.clock;
    stalls.start();
    std::thread writer([&] { write_flood(pty.master()); });
    const double seconds = wait_shown(app, shown, paints, clock, flood_bytes);
    stalls.stop();
    writer.join();
    app.stop_connection();
    // Measured after the window's connection is stopped, on a pseudo-terminal of its own, so the
    // two don't compete.
    const double sink = cat_sink_seconds();
    std::printf("  64 MiB pty flood, 4096-byte writes:  %7.1f MB/s shown (%.3f s); head -c sink "
                "%7.1f MB/s; ratio %.2f\n",
        static_cast<double>(flood_bytes) / 1e6 / seconds, seconds,
        static_cast<double>(flood_bytes) / 1e6 / sink, sink / seconds);
    stalls.print("during the pty flood:");
}

void memory_per_byte()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    QCoreApplication::processEvents();
    // Taken once the window is up, so its own memory stays out of the difference.
    const std::size_t before = resident_bytes();
    const LogStore& store = app.log_view()->store();
    ShownBytes shown(store);
    // A worker raises the chunks; it stays at most 16 MiB ahead of the log, as TCP would.
    std::atomic<std::size_t> shown_so_far{0};
    std::thread worker([&] {
        std::vector<std::uint8_t> chunk(chunk_bytes);
        for (std::size_t at = 0; at < memory_fill_bytes; at += chunk_bytes) {
            // Without this brake, chunks could pile up faster than the log takes them, and memory
            // used by that backlog could still be resident at the end and be counted as the log's.
            while (at > shown_so_far.load() + (std::size_t{16} << 20))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            for (std::size_t i = 0; i < chunk_bytes; ++i)
                chunk[i] = static_cast<std::uint8_t>((at + i) * 7);
            app.on_data_received(Direction::rx, chunk);
        }
    });
    while (shown.count() < memory_fill_bytes) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Releases the waiting worker; it must be updated inside this loop or the worker would
        // sleep for ever.
        shown_so_far = shown.count();
    }
    worker.join();
    QCoreApplication::processEvents();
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
    // Renders straight into the store, with no connection or worker involved; the view is told
    // once, after the last line.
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
        // Paints at once instead of queueing an update, so the time printed includes the drawing.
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
    const std::uint16_t port = loopback::free_port();
    choose_tcp(app, QStringLiteral("127.0.0.1"), port, true);
    press_connect(app);
    UniqueFd client = loopback::connect_to(port);
    loopback::send_all(client.get(), as_bytes("hello"));
    // Lets the greeting arrive and be painted first, so that its cost falls before the starting
    // reading.
    QTest::qWait(300);
    const double cpu_before = process_cpu_seconds();
    QEventLoop idle; // the real event loop, with nothing of ours waking it
    QTimer::singleShot(2000, &idle, &QEventLoop::quit);
    idle.exec();
    // Processor time, not elapsed time: 0.004 s used over the 2 s prints as 4.00 ms, or 0.2% of
    // one core.
    const double cpu = process_cpu_seconds() - cpu_before;
    std::printf("  connected and idle for 2 s:          %.2f ms of processor time\n", cpu * 1000);
    app.stop_connection();
}

} // namespace

int main(int argc, char* argv[])
{
    // Must exist before any widget is made, and outlives the windows, which each part creates and
    // destroys itself.
    QApplication application(argc, argv);
    apply_dark_theme(application);
    std::printf("The log through the window (BreltoApp), offscreen:\n");
    tcp_flood();
    pty_flood();
    memory_per_byte();
    many_lines_resize_and_clear();
    idle_processor_time();
    return 0;
}
