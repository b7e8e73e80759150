// The window under abuse: hundreds of Connect and Disconnect presses, a close in the middle of a
// flood, and settings files that are huge, nested a million deep or not UTF-8.
#include "app/logview/log_view.h"
#include "app/window/brelto_app.h"
#include "app/window/send_entry.h"
#include "support/app_test_main.h"
#include "support/loopback.h"
#include "support/process_counts.h"
#include "support/temp_workdir.h"
#include "support/window_driver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextDocument>
#include <QThreadPool>
#include <QTimer>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

std::string read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Child process: the window connected as a TCP client to a peer that floods it, closed by the
// window manager once the flood is well under way. It says "closing" just before.
int run_window_closed_during_a_flood()
{
    BreltoApp* app = open_window_connected_to_parent();
    if (!app)
        return 3;
    auto* watch = new QTimer(app);
    QObject::connect(watch, &QTimer::timeout, app, [app, watch] {
        if (app->log_view()->store().line_count() < 2000)
            return;
        watch->stop();
        std::printf("closing\n");
        std::fflush(stdout);
        app->close();
    });
    watch->start(5);
    return QApplication::exec();
}

// What the files of the settings test hold. Each ends with a mode that only a reading of the
// whole file can see.
std::string settings_text(const QString& kind)
{
    if (kind == QLatin1String("huge")) {
        std::string text = "{";
        const std::string filler = std::string(200, 'x');
        for (int i = 0; text.size() < 100'000'000; ++i) {
            text += "\"unknown" + std::to_string(i) + "\": [\"" + filler
                + "\", 12345, -1.5e3, true, null, {\"mode\": [[{}]]}], ";
        }
        return text + "\"mode\": \"TCP/IP\"}";
    }
    const std::string deep(1'000'000, '[');
    if (kind == QLatin1String("deep"))
        return "{\"unknown\": " + deep + std::string(deep.size(), ']') + ", \"mode\": \"TCP/IP\"}";
    if (kind == QLatin1String("unclosed"))
        return "{\"mode\": \"TCP/IP\", \"unknown\": " + deep;
    return "{\"mode\": \"TCP/IP\", \"com_port\": \"COM\xDC\"}"; // Latin-1
}

} // namespace

class BreltoFaultTest : public QObject {
    Q_OBJECT
private slots:
    void hundreds_of_connects_leave_the_window_as_it_was();
    void closing_during_a_flood_ends_at_once_and_saves();
    void a_worker_held_past_the_stop_outlives_the_window();
    void settings_files_of_any_size_depth_or_encoding_data();
    void settings_files_of_any_size_depth_or_encoding();
};

void BreltoFaultTest::hundreds_of_connects_leave_the_window_as_it_was()
{
    // Qt paints large gradients (the log's scroll bar) on helper threads of its global pool, each
    // with a wake-up descriptor, which would linger idle for half a minute: here they end at once.
    QThreadPool::globalInstance()->setExpiryTimeout(0);
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    // A first turn with a client: whatever Qt sets up on first use is there from now on.
    const std::uint16_t first_port = serve_tcp_on_free_port(app);
    {
        UniqueFd client = loopback::connect_to(first_port);
        QTRY_VERIFY(log_lines(app).last().startsWith(QStringLiteral("[Client Connected: ")));
        press_connect(app);
    }
    const int threads = count_threads_at_rest(); // first: one on its way out may hold a descriptor
    const int fds = count_open_fds();

    // A listener that served nobody leaves the port free at once, so most turns take the same
    // port; a turn that served a client leaves it waiting for a while and moves on to a new one.
    std::uint16_t turn_port = loopback::free_port();
    for (int turn = 0; turn < 200; ++turn) {
        const bool with_client = turn % 10 == 9;
        if (with_client)
            turn_port = loopback::free_port();
        child<QLineEdit>(app, "entry_port")->setText(QString::number(turn_port));
        press_connect(app);
        QVERIFY2(app.is_connected(), qPrintable(log_lines(app).last()));
        UniqueFd client; // still there when the window lets go of it
        if (with_client) {
            client = loopback::connect_to(turn_port);
            QTRY_VERIFY(log_lines(app).last().startsWith(QStringLiteral("[Client Connected: ")));
        }
        press_connect(app);
        QCOMPARE(log_lines(app).last(), QStringLiteral("Disconnected."));
        if (with_client)
            turn_port = loopback::free_port();
    }
    QCOMPARE(log_lines(app).count(QStringLiteral("Disconnected.")), 201);
    QTRY_COMPARE(count_threads(), threads);
    QTRY_COMPARE(count_open_fds(), fds);

    // The window still answers, and the next connection carries bytes both ways.
    QTest::mouseClick(child<QPushButton>(app, "btn_clear"), Qt::LeftButton);
    QCOMPARE(app.log_view()->text(), QString());
    const std::uint16_t last_port = loopback::free_port();
    child<QLineEdit>(app, "entry_port")->setText(QString::number(last_port));
    press_connect(app);
    UniqueFd client = loopback::connect_to(last_port);
    loopback::send_all(client.get(), as_bytes("ok"));
    QTRY_VERIFY(log_lines(app).last().endsWith(QStringLiteral(" 6F 6B")));
    child<SendEntry>(app, "entry_send")->setText(QStringLiteral("01 02"));
    QTest::keyClick(child<SendEntry>(app, "entry_send"), Qt::Key_Return);
    QCOMPARE(loopback::receive(client.get(), 2), (Bytes{0x01, 0x02}));
    press_connect(app);
}

void BreltoFaultTest::closing_during_a_flood_ends_at_once_and_saves()
{
    TempWorkdir workdir;
    QProcess window;
    UniqueFd peer = start_child_window_connected_here(window, "close_during_flood");
    QVERIFY(peer);

    // The flood goes on until the window has gone, or 8 GiB at most.
    std::atomic<bool> window_gone{false};
    std::thread flood([fd = peer.get(), &window_gone] {
        const Bytes chunk(1 << 16, 0x5A);
        for (int i = 0; i < (1 << 17) && !window_gone; ++i) {
            pollfd writable{fd, POLLOUT, 0};
            if (::poll(&writable, 1, 100) <= 0)
                continue;
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0
                && errno != EAGAIN)
                return;
        }
    });
    const bool announced =
        window.waitForReadyRead(30000) && window.readAllStandardOutput().startsWith("closing");
    QElapsedTimer since_close;
    since_close.start();
    const bool ended = window.waitForFinished(1000);
    const qint64 took = since_close.elapsed();
    if (!ended)
        window.waitForFinished(60000);
    window_gone = true;
    flood.join();

    QVERIFY2(announced, "the window never closed");
    QVERIFY2(ended, qPrintable(QStringLiteral("the process took %1 ms to end").arg(took)));
    QCOMPARE(window.exitStatus(), QProcess::NormalExit);
    QCOMPARE(window.exitCode(), 0);
    const std::string saved = read_file("brelto_config.json");
    QVERIFY2(saved.starts_with(R"({"mode": "TCP/IP", )"), saved.c_str());
    QVERIFY2(saved.find(R"("ip": "127.0.0.1", )") != std::string::npos, saved.c_str());
}

void BreltoFaultTest::a_worker_held_past_the_stop_outlives_the_window()
{
    TempWorkdir workdir;
    auto* app = new BreltoApp;
    const std::weak_ptr<EventQueue> queue = app->event_queue();
    // The worker is held inside its callback on its first received chunk, longer than a stop
    // waits for it, as the system can hold any thread.
    std::atomic<bool> held{false};
    std::atomic<bool> let_go{false};
    app->event_queue()->set_push_hook([&](Direction direction) {
        if (direction != Direction::rx || held.exchange(true))
            return;
        while (!let_go)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const std::uint16_t port = serve_tcp_on_free_port(*app);
    QVERIFY(app->is_connected());
    UniqueFd client = loopback::connect_to(port);
    loopback::send_all(client.get(), as_bytes("held"));
    QTRY_VERIFY(held.load());

    QElapsedTimer closing;
    closing.start();
    delete app; // stops the transport, which gives up on the worker after its wait
    const qint64 took = closing.elapsed();
    QVERIFY2(took >= 1000, qPrintable(QStringLiteral("the stop waited only %1 ms").arg(took)));

    // The worker raises its event into what the window left behind, then ends; the last owner of
    // the queue is the worker's callback.
    let_go = true;
    QTRY_VERIFY_WITH_TIMEOUT(queue.expired(), 10000);
}

void BreltoFaultTest::settings_files_of_any_size_depth_or_encoding_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("mode"); // after the reading
    QTest::addColumn<QString>("log"); // the one log line, up to the end of the text given; or none

    QTest::newRow("100 MB of unknown members") << "huge"
                                               << "TCP/IP" << QString();
    QTest::newRow("a million nested arrays") << "deep"
                                             << "TCP/IP" << QString();
    QTest::newRow("a million arrays never closed")
        << "unclosed"
        << "Serial"
        << "Error loading config: [json.exception.parse_error.101] parse error at line 1, "
           "column 1000031: syntax error while parsing value - unexpected end of input";
    QTest::newRow("Latin-1 text")
        << "latin1"
        << "Serial"
        << "Error loading config: [json.exception.parse_error.101] parse error at line 1, "
           "column 37: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; "
           "last read: '\"COM\uFFFD\"'";
}

void BreltoFaultTest::settings_files_of_any_size_depth_or_encoding()
{
    QFETCH(QString, kind);
    QFETCH(QString, mode);
    QFETCH(QString, log);
    TempWorkdir workdir;
    std::ofstream("brelto_config.json", std::ios::binary) << settings_text(kind);
    {
        BreltoApp app;
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        QCOMPARE(app.current_mode(), mode);
        const QStringList lines = log_lines(app);
        if (log.isEmpty()) {
            QCOMPARE(lines, QStringList());
        } else {
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines[0].startsWith(log), qPrintable(lines[0]));
        }
        // The window answers: the mode buttons still switch the panels.
        QTest::mouseClick(child<QRadioButton>(app, "rb_serial"), Qt::LeftButton);
        QVERIFY(child<QFrame>(app, "serial_config_frame")->isVisible());
        app.close();
    }
    // The next start finds the window's own short line.
    QVERIFY(read_file("brelto_config.json").starts_with(R"({"mode": "Serial", "com_port": )"));
}

int main(int argc, char* argv[])
{
    return run_tests_or_child_role<BreltoFaultTest>(
        argc, argv, {{"close_during_flood", run_window_closed_during_a_flood}});
}

#include "brelto_fault_test.moc"
