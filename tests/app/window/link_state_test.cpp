#include "app/window/brelto_app.h"
#include "support/app_test_main.h"
#include "support/event_loop.h"
#include "support/loopback.h"
#include "support/pty_pair.h"
#include "support/temp_workdir.h"
#include "support/window_driver.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

QLabel* link_state(const BreltoApp& app)
{
    return child<QLabel>(app, "lbl_link_state");
}

qsizetype lines_starting(const BreltoApp& app, const QString& start)
{
    qsizetype count = 0;
    for (const QString& line : log_lines(app))
        count += line.startsWith(start) ? 1 : 0;
    return count;
}

// A file that cannot be opened reads as an empty string, so a search that must find something in
// it fails.
std::string read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

// What the window shows of a link that ended on its own, beside the connect button and nowhere
// else, and how Auto-Reconnect brings a lost link back.
class LinkStateTest : public QObject {
    Q_OBJECT
private slots:
    void a_lost_client_link_shows_beside_the_button_until_disconnect_data();
    void a_lost_client_link_shows_beside_the_button_until_disconnect();
    void a_server_shows_a_client_lost_by_reset_and_serves_the_next();
    void auto_reconnect_follows_a_device_taken_away_and_given_back();
    void auto_reconnect_brings_a_tcp_client_back_to_its_peer();
    void disconnect_ends_the_tries_and_the_box_survives_a_restart();
};

// Each row pairs the way the peer ends the link with the text the label must show for it.
void LinkStateTest::a_lost_client_link_shows_beside_the_button_until_disconnect_data()
{
    QTest::addColumn<bool>("reset");
    QTest::addColumn<QString>("shown");
    QTest::newRow("closed") << false << QStringLiteral("Link lost: the peer closed the connection");
    QTest::newRow("reset") << true << QStringLiteral("Link lost: Connection reset by peer");
}

void LinkStateTest::a_lost_client_link_shows_beside_the_button_until_disconnect()
{
    QFETCH(bool, reset);
    QFETCH(QString, shown);
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    const UniqueFd listener = loopback::listen_any();
    choose_tcp(app, QStringLiteral("127.0.0.1"), loopback::port_of(listener.get()), false);
    press_connect(app);
    QVERIFY(app.is_connected());
    UniqueFd peer = loopback::accept_one(listener.get());
    QVERIFY(link_state(app)->isHidden());

    // Two different resets: loopback::reset breaks the connection so that the window sees a
    // connection reset, while the descriptor's own reset() only closes it, which the window sees
    // as an orderly end.
    if (reset)
        loopback::reset(peer);
    else
        peer.reset();
    QTRY_COMPARE(link_state(app)->text(), shown);
    QVERIFY(link_state(app)->isVisible());
    auto* button = child<QPushButton>(app, "btn_connect");
    QCOMPARE(button->accessibleDescription(), shown); // heard where the focus is
    QCOMPARE(button->text(), QStringLiteral("Disconnect")); // the button and the log are as before
    QVERIFY(!app.log_view()->text().contains(QStringLiteral("Link lost")));
    QVERIFY(!app.reconnecting()); // the box is off

    // The button still reads "Disconnect" after the loss, so this press ends the session and
    // clears the label and the button's description, rather than connecting again.
    press_connect(app);
    QVERIFY(link_state(app)->isHidden());
    QCOMPARE(link_state(app)->text(), QString());
    QCOMPARE(button->accessibleDescription(), QString());
    QCOMPARE(log_lines(app).last(), QStringLiteral("Disconnected."));
}

void LinkStateTest::a_server_shows_a_client_lost_by_reset_and_serves_the_next()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    const std::uint16_t port = serve_tcp_on_free_port(app);
    QVERIFY(app.is_connected());

    UniqueFd first = loopback::connect_to(port);
    QVERIFY(loopback::send_whole(first.get(), as_bytes("a")));
    // The byte "a" is 0x61, so its hexadecimal log line ends in 61. Waiting for it proves the
    // server has taken the first client before that client is reset.
    QTRY_VERIFY(log_lines(app).last().endsWith(QStringLiteral("61")));
    loopback::reset(first);
    QTRY_COMPARE(link_state(app)->text(), QStringLiteral("Client lost: Connection reset by peer"));

    // Nothing is pressed between the two clients: the server must still be listening after the
    // loss.
    const UniqueFd second = loopback::connect_to(port);
    QVERIFY(loopback::send_whole(second.get(), as_bytes("b")));
    QTRY_VERIFY(log_lines(app).last().endsWith(QStringLiteral("62")));
    QVERIFY(!app.reconnecting());

    press_connect(app);
    QVERIFY(link_state(app)->isHidden());
}

void LinkStateTest::auto_reconnect_follows_a_device_taken_away_and_given_back()
{
    TempWorkdir workdir;
    // A symlink stands for the device name, because a new pseudo-terminal may get another slave
    // path while the window keeps the name it was given.
    const std::string device_link = (std::filesystem::current_path() / "ttyBRELTO0").string();
    auto device = std::make_unique<PtyPair>();
    std::filesystem::create_symlink(device->slave_path(), device_link);

    BreltoApp app;
    app.show();
    child<QCheckBox>(app, "chk_auto_reconnect")->setChecked(true);
    QTest::mouseClick(child<QRadioButton>(app, "rb_serial"), Qt::LeftButton);
    choose_serial_port(app, device_link);
    press_connect(app);
    QVERIFY(app.is_connected());
    // The last line reports success, so the one before it is the start line. It is kept whole, to
    // be counted again after the tries.
    const QString starting = log_lines(app).at(log_lines(app).size() - 2);
    QVERIFY2(starting.startsWith(QStringLiteral("Starting Serial Connection on ")),
        qPrintable(starting));

    // Unplugged: the device goes, and its name with it.
    device->close_master();
    std::filesystem::remove(device_link);
    QTRY_VERIFY(link_state(app)->text().startsWith(QStringLiteral("Link lost: ")));
    QTRY_VERIFY(app.reconnecting());
    // The device comes back only after a try has failed. That gives the three start lines counted
    // below: the first connection, at least one failed try and the one that succeeds.
    QTRY_VERIFY_WITH_TIMEOUT(
        lines_starting(app, QStringLiteral("Failed to connect: No such file or directory")) >= 1,
        5000);
    QCOMPARE(child<QPushButton>(app, "btn_connect")->text(), QStringLiteral("Disconnect"));

    // Plugged back in: a new device under the same name.
    device = std::make_unique<PtyPair>();
    std::filesystem::create_symlink(device->slave_path(), device_link);
    QTRY_VERIFY_WITH_TIMEOUT(app.is_connected(), 5000);
    QCOMPARE(log_lines(app).last(), QStringLiteral("Success: Connected successfully"));
    QVERIFY(!app.reconnecting());
    QVERIFY(link_state(app)->isHidden());
    // Every try wrote the start line the first start wrote.
    QVERIFY(lines_starting(app, starting) >= 3);

    // "back" is 62 61 63 6B in hexadecimal; its arrival shows that the new device is really being
    // read, not just reported as connected.
    device->write_all(as_bytes("back"));
    QTRY_VERIFY(log_lines(app).last().endsWith(QStringLiteral("62 61 63 6B")));
}

void LinkStateTest::auto_reconnect_brings_a_tcp_client_back_to_its_peer()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    child<QCheckBox>(app, "chk_auto_reconnect")->setChecked(true);
    const UniqueFd listener = loopback::listen_any();
    choose_tcp(app, QStringLiteral("127.0.0.1"), loopback::port_of(listener.get()), false);
    press_connect(app);
    UniqueFd peer = loopback::accept_one(listener.get());

    peer.reset(); // the peer restarts
    // The listener stays open, so the system can complete the new connection before accept_one is
    // called. The two lines are the first connection and the one try that brought it back.
    QTRY_COMPARE(lines_starting(app, QStringLiteral("Success: Connected to 127.0.0.1:")), 2);
    peer = loopback::accept_one(listener.get());
    QVERIFY(app.is_connected());
    QVERIFY(link_state(app)->isHidden());
    QVERIFY(loopback::send_whole(peer.get(), as_bytes("hi")));
    QTRY_VERIFY(log_lines(app).last().endsWith(QStringLiteral("68 69")));
}

void LinkStateTest::disconnect_ends_the_tries_and_the_box_survives_a_restart()
{
    // Declared outside the inner block so that both windows run over the same directory and the
    // second finds the files the first left.
    TempWorkdir workdir;
    {
        BreltoApp app;
        app.show();
        child<QCheckBox>(app, "chk_auto_reconnect")->setChecked(true);
        UniqueFd listener = loopback::listen_any();
        choose_tcp(app, QStringLiteral("127.0.0.1"), loopback::port_of(listener.get()), false);
        press_connect(app);
        UniqueFd peer = loopback::accept_one(listener.get());
        // The listener must close before the peer does, or a try could still connect through it
        // instead of being refused.
        listener.reset(); // the peer is gone for good: every try is refused
        peer.reset();
        // Two refusals show that a failed try is followed by another.
        QTRY_VERIFY_WITH_TIMEOUT(
            lines_starting(app, QStringLiteral("Failed to connect: Connection refused")) >= 2,
            5000);

        press_connect(app); // Disconnect
        QVERIFY(!app.reconnecting());
        QCOMPARE(log_lines(app).last(), QStringLiteral("Disconnected."));
        QCOMPARE(child<QPushButton>(app, "btn_connect")->text(), QStringLiteral("Connect"));
        // A try writes to the log, so an unchanged line count after the wait means none was made.
        const qsizetype tries = log_lines(app).size();
        QTest::qWait(1500); // longer than a try's wait
        QCOMPARE(log_lines(app).size(), tries);
        app.close();
    }
    // "econnect" without its first letter matches both "Reconnect" and "reconnect": the setting
    // must be in the extras file and leave no trace in the main configuration.
    QVERIFY(read_file("brelto_config.json").find("econnect") == std::string::npos);
    QVERIFY(read_file("brelto_extras.json").find(R"("auto_reconnect": true)") != std::string::npos);
    BreltoApp again;
    QVERIFY(child<QCheckBox>(again, "chk_auto_reconnect")->isChecked());
}

BRELTO_QTEST_MAIN(LinkStateTest)
#include "link_state_test.moc"
