#include "app/logview/log_view.h"
#include "app/window/brelto_app.h"
#include "support/app_test_main.h"
#include "support/instrumented.h"
#include "support/log_readback.h"
#include "support/loopback.h"
#include "support/pty_pair.h"
#include "support/temp_workdir.h"
#include "support/window_driver.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

namespace {

constexpr std::size_t flood_bytes = std::size_t{64} << 20;
constexpr std::size_t chunk_bytes = 4096;
// A slow device or a UART's FIFO hands over one byte at a time: a write per byte. What counts is
// the number of tiny events, hundreds of pty buffers' worth, not their total: an instrumented
// build sends a quarter of them.
constexpr std::size_t one_byte_flood_bytes = std::size_t{instrumented ? 512 : 2048} << 10;
constexpr std::size_t held_flood_limit = std::size_t{256} << 20;
constexpr int stall_probe_ms = 10;
constexpr bool stalls_are_measured_only = instrumented;
constexpr qint64 stall_limit_ms = 1000; // a frozen window, not a speed target

// A pattern that a lost, doubled or swapped chunk cannot reproduce: the byte's position, mixed.
std::uint8_t flood_byte(std::size_t i)
{
    return static_cast<std::uint8_t>((i ^ (i >> 8) ^ (i >> 16) ^ (i >> 24)) * 31 + 7);
}

// Hands the flood's first total bytes to write, chunk bytes at a time.
template <typename Write> void flood(std::size_t total, std::size_t chunk, Write write)
{
    Bytes bytes;
    for (std::size_t at = 0; at < total; at += chunk) {
        bytes.resize(std::min(chunk, total - at));
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = flood_byte(at + i);
        write(bytes);
    }
}

// The longest lateness of a 10 ms timer on the UI thread while it lives.
class StallProbe {
public:
    StallProbe()
    {
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            _longest_ms = std::max(_longest_ms, _since.elapsed() - stall_probe_ms);
            _since.restart();
        });
        _since.start();
        _timer.start(stall_probe_ms);
    }
    qint64 longest_ms() const { return _longest_ms; }

private:
    QTimer _timer;
    QElapsedTimer _since;
    qint64 _longest_ms = 0;
};

// Writes the flood in writes of chunk bytes until total bytes or until stop; counts what went
// out. The pty's master does not block, so a held writer still sees stop.
void write_in_chunks(const PtyPair& device, std::size_t chunk, std::size_t total,
    std::atomic<std::size_t>& written, const std::atomic<bool>& stop)
{
    ::fcntl(device.master(), F_SETFL, ::fcntl(device.master(), F_GETFL) | O_NONBLOCK);
    Bytes bytes(chunk);
    while (written < total && !stop) {
        const std::size_t at = written;
        const std::size_t size = std::min(chunk, total - at);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = flood_byte(at + i);
        const ssize_t n = ::write(device.master(), bytes.data(), size);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd room{device.master(), POLLOUT, 0};
            ::poll(&room, 1, 50);
        } else if (n < 0 && errno != EINTR) {
            return;
        }
    }
}

// Sleeps (the UI thread does not run) until condition holds or limit has passed.
template <typename Condition> bool wait_without_event_loop(Condition condition, int limit_ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > limit_ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Reads the received bytes back out of the log's hexadecimal rx lines and checks them against the
// flood, in order. Gives how many matched before the first difference.
std::size_t matching_bytes_in_log(const LogStore& store, std::size_t total = flood_bytes)
{
    return rx_hex_bytes_matching(store, total, flood_byte);
}

void wait_until_shown(const BreltoApp& app, const StallProbe& probe, const char* what,
    std::size_t total = flood_bytes)
{
    QTRY_VERIFY_WITH_TIMEOUT(app.rendered_traffic_bytes() >= total, 50000);
    QCOMPARE(app.rendered_traffic_bytes(), std::uint64_t{total});
    qInfo("%s: longest UI stall %lld ms during a %zu KiB flood", what, probe.longest_ms(),
        total >> 10);
    if (!stalls_are_measured_only)
        QVERIFY2(probe.longest_ms() < stall_limit_ms, "the window froze during the flood");
}

} // namespace

class BreltoLosslessTest : public QObject {
    Q_OBJECT
private slots:
    void flood_reaches_the_log_whole_and_in_order_data();
    void flood_reaches_the_log_whole_and_in_order();
    void serial_flood_waits_in_the_system_while_the_log_is_behind();
};

namespace {

void connect_serial(BreltoApp& app, const PtyPair& device)
{
    choose_serial_port(app, device.slave_path());
    press_connect(app);
}

} // namespace

// Every byte a peer or device sends reaches the log, in order, and the window keeps answering:
// 4 KiB writes over TCP and a pty, and a device that writes a byte at a time.
void BreltoLosslessTest::flood_reaches_the_log_whole_and_in_order_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<int>("total");
    const int flood = static_cast<int>(flood_bytes);
    const int chunk = static_cast<int>(chunk_bytes);
    QTest::newRow("TCP") << true << chunk << flood;
    QTest::newRow("serial") << false << chunk << flood;
    QTest::newRow("serial, a byte per write")
        << false << 1 << static_cast<int>(one_byte_flood_bytes);
}

void BreltoLosslessTest::flood_reaches_the_log_whole_and_in_order()
{
    QFETCH(bool, tcp);
    QFETCH(int, chunk);
    QFETCH(int, total);
    const auto chunk_size = static_cast<std::size_t>(chunk);
    const auto total_size = static_cast<std::size_t>(total);
    TempWorkdir workdir;
    PtyPair device;
    BreltoApp app;
    app.show();
    const std::uint16_t port = tcp ? serve_tcp_on_free_port(app) : 0;
    if (!tcp)
        connect_serial(app, device);
    QVERIFY(app.is_connected());

    StallProbe probe;
    std::atomic<std::size_t> written{0};
    const std::atomic<bool> stop{false};
    std::thread sender([&] {
        if (!tcp) {
            write_in_chunks(device, chunk_size, total_size, written, stop);
            return;
        }
        UniqueFd client = loopback::connect_to(port);
        flood(total_size, chunk_size,
            [&](const Bytes& bytes) { loopback::send_all(client.get(), bytes); });
    });
    wait_until_shown(app, probe, QTest::currentDataTag(), total_size);
    sender.join();
    QCOMPARE(matching_bytes_in_log(app.log_view()->store(), total_size), total_size);
    press_connect(app);
}

void BreltoLosslessTest::serial_flood_waits_in_the_system_while_the_log_is_behind()
{
    TempWorkdir workdir;
    PtyPair device;
    BreltoApp app;
    app.show();
    connect_serial(app, device);
    QVERIFY(app.is_connected());
    const std::shared_ptr<FlowGate> gate = app.event_queue()->flow_gate();

    // The UI thread sleeps: nothing is shown and nothing released, and the gate closes.
    std::atomic<std::size_t> written{0};
    std::atomic<bool> stop{false};
    std::thread writer(
        [&] { write_in_chunks(device, chunk_bytes, held_flood_limit, written, stop); });
    const bool closed = wait_without_event_loop([&] { return !gate->is_open(); }, 40000);
    // The worker no longer reads: the pty fills and the writer is held.
    std::size_t seen = written;
    int still_for = 0;
    const bool held = closed
        && wait_without_event_loop(
            [&] {
                const std::size_t now = written;
                still_for = now == seen ? still_for + 1 : 0;
                seen = now;
                return still_for >= 40; // 200 ms without a byte taken
            },
            20000);
    const std::size_t peak = gate->peak_bytes();
    stop = true;
    writer.join();
    const std::size_t total = written;
    qInfo("the writer was held after %zu bytes; peak of what waited: %zu KiB", total, peak >> 10);
    QVERIFY2(
        closed, qPrintable(QStringLiteral("%1 bytes written, the gate still open").arg(total)));
    QVERIFY2(held, "the writer was never held back");
    QVERIFY(peak <= EventQueue::high_water_bytes + event_footprint(64 * 1024));

    // Once the log catches up, every byte the writer got rid of is there, in order.
    StallProbe probe;
    wait_until_shown(app, probe, "serial, after the gate", total);
    QCOMPARE(matching_bytes_in_log(app.log_view()->store(), total), total);
    press_connect(app);
}

BRELTO_QTEST_MAIN(BreltoLosslessTest)
#include "brelto_lossless_test.moc"
