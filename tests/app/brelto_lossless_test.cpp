/*
 * Sends 64 MiB of a pattern made from byte positions through the running window, once over TCP and
 * once over a pseudo-terminal, and checks that the log holds it whole and in order. A second
 * thread writes the flood while the UI thread turns its event loop in wait_until_shown, where a
 * timer measures how long that loop was held up. Once the count is reached and the writer has been
 * joined, the log's hexadecimal text is decoded and compared with the pattern.
 */
#include "app/brelto_app.h"
#include "app/log_view.h"
#include "app/switch_button.h"
#include "app_test_main.h"
#include "support/loopback.h"
#include "support/pty_pair.h"
#include "support/temp_workdir.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <thread>

namespace {

constexpr std::size_t flood_bytes = std::size_t{64} << 20;
constexpr std::size_t chunk_bytes = 4096;
constexpr int stall_probe_ms = 10;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool stalls_are_measured_only = true; // instrumented code runs many times slower
#else
constexpr bool stalls_are_measured_only = false;
#endif
constexpr qint64 stall_limit_ms = 1000; // a frozen window, not a speed target

// A pattern that a lost, doubled or swapped chunk cannot reproduce: the byte's position, mixed.
std::uint8_t flood_byte(std::size_t i)
{
    // Folds the upper bytes of the position into the lowest, so that neighbouring chunks differ:
    // position 0 gives 7, and position 4096, where the second chunk starts, gives 247.
    return static_cast<std::uint8_t>((i ^ (i >> 8) ^ (i >> 16) ^ (i >> 24)) * 31 + 7);
}

// Sends whole chunks only, so flood_bytes must stay a multiple of chunk_bytes. One buffer serves
// them all: write must be done with the bytes when it returns.
template <typename Write> void flood(Write write)
{
    Bytes chunk(chunk_bytes);
    for (std::size_t at = 0; at < flood_bytes; at += chunk_bytes) {
        for (std::size_t i = 0; i < chunk_bytes; ++i)
            chunk[i] = flood_byte(at + i);
        write(chunk);
    }
}

// The longest lateness of a 10 ms timer on the UI thread while it lives.
class StallProbe {
public:
    StallProbe()
    {
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            // A timeout 250 ms after the last one counts as 240 ms late. A stall is recorded only
            // by the timeout that follows it.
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

int hex_value(char c)
{
    // Expects a digit or an upper-case letter and checks nothing: 'C' gives 12.
    return c <= '9' ? c - '0' : c - 'A' + 10;
}

// Reads the received bytes back out of the log's hexadecimal rx lines and checks them against the
// flood, in order. Gives how many matched before the first difference.
std::size_t matching_bytes_in_log(const LogStore& store)
{
    std::size_t next = 0;
    for (std::size_t line = 0; line < store.line_count(); ++line) {
        for (const LogRun& run : store.line_runs(line)) {
            if (run.tag != LogTag::rx)
                continue;
            // Each byte takes two digits and a separator, hence steps of three; in the last place
            // a line feed can stand for the separator.
            for (std::size_t i = 0; i + 1 < run.text.size(); i += 3) {
                const auto byte = static_cast<std::uint8_t>(
                    hex_value(run.text[i]) << 4 | hex_value(run.text[i + 1]));
                // Surplus bytes end the scan at flood_bytes too; the exact count in
                // wait_until_shown is what catches them.
                if (next >= flood_bytes || byte != flood_byte(next))
                    return next;
                ++next;
            }
        }
    }
    return next;
}

void wait_until_shown(const BreltoApp& app, const StallProbe& probe, const char* what)
{
    // Waiting here turns the event loop, which the probe's timer needs. A failed check returns
    // from this helper alone, so the caller still reaches its join.
    QTRY_VERIFY_WITH_TIMEOUT(app.rendered_traffic_bytes() >= flood_bytes, 50000);
    QCOMPARE(app.rendered_traffic_bytes(), std::uint64_t{flood_bytes});
    qInfo("%s: longest UI stall %lld ms during a %zu MiB flood", what, probe.longest_ms(),
        flood_bytes >> 20);
    if (!stalls_are_measured_only)
        QVERIFY2(probe.longest_ms() < stall_limit_ms, "the window froze during the flood");
}

} // namespace

class BreltoLosslessTest : public QObject {
    Q_OBJECT
private slots:
    void tcp_flood_reaches_the_log_whole_and_in_order();
    void serial_flood_reaches_the_log_whole_and_in_order();
};

void BreltoLosslessTest::tcp_flood_reaches_the_log_whole_and_in_order()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    const std::uint16_t port = loopback::free_port();
    QTest::mouseClick(app.findChild<QRadioButton*>(QStringLiteral("rb_tcp")), Qt::LeftButton);
    app.findChild<QLineEdit*>(QStringLiteral("entry_ip"))->setText(QStringLiteral("127.0.0.1"));
    app.findChild<QLineEdit*>(QStringLiteral("entry_port"))->setText(QString::number(port));
    QTest::mouseClick(app.findChild<QPushButton*>(QStringLiteral("btn_connect")), Qt::LeftButton);
    // Checked before the thread starts: a failure leaves the test at once, and destroying a thread
    // not yet joined would end the program.
    QVERIFY(app.is_connected());

    StallProbe probe;
    std::thread peer([port] {
        UniqueFd client = loopback::connect_to(port);
        flood([&](const Bytes& chunk) { loopback::send_all(client.get(), chunk); });
    });
    // The wait comes before the join, which would block the event loop while the peer is still
    // sending.
    wait_until_shown(app, probe, "TCP");
    peer.join();
    QCOMPARE(matching_bytes_in_log(app.log_view()->store()), flood_bytes);
    QTest::mouseClick(app.findChild<QPushButton*>(QStringLiteral("btn_connect")), Qt::LeftButton);
}

void BreltoLosslessTest::serial_flood_reaches_the_log_whole_and_in_order()
{
    TempWorkdir workdir;
    PtyPair device;
    BreltoApp app;
    app.show();
    app.findChild<QComboBox*>(QStringLiteral("cb_com_port"))
        ->setCurrentText(QString::fromStdString(device.slave_path()));
    QTest::mouseClick(app.findChild<QPushButton*>(QStringLiteral("btn_connect")), Qt::LeftButton);
    QVERIFY(app.is_connected());

    StallProbe probe;
    std::thread writer([&device] { flood([&](const Bytes& chunk) { device.write_all(chunk); }); });
    wait_until_shown(app, probe, "serial");
    writer.join();
    QCOMPARE(matching_bytes_in_log(app.log_view()->store()), flood_bytes);
    QTest::mouseClick(app.findChild<QPushButton*>(QStringLiteral("btn_connect")), Qt::LeftButton);
}

BRELTO_QTEST_MAIN(BreltoLosslessTest)
#include "brelto_lossless_test.moc"
