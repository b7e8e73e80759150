/*
 * Runs the real application window against live peers, TCP sockets on the loopback address and
 * pseudo-terminals, and checks three things together: the bytes on the wire, the lines and tags in
 * the log, and the state of the controls. A test typically fills in the connection fields, presses
 * Connect, exchanges bytes with the peer and presses the same button again to disconnect. What the
 * peer causes arrives in the log later, so those checks wait with QTRY macros. One test runs the
 * window in a child process started from this same program, which is why main() can act in two
 * roles.
 */
#include "app/logview/log_view.h"
#include "app/window/brelto_app.h"
#include "app/window/send_entry.h"
#include "app/window/switch_button.h"
#include "support/app_test_main.h"
#include "support/loopback.h"
#include "support/pty_pair.h"
#include "support/temp_workdir.h"
#include "support/window_driver.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

namespace {

// The log line's text after its "HH:MM:SS.mmm " time.
QString without_time(const QString& line)
{
    // 8 characters of time, a dot, 3 digits and a blank make 13. A line with nothing after its
    // time gives an empty string.
    return line.mid(13);
}

bool log_has(const BreltoApp& app, const QString& line)
{
    // Compares whole lines, so part of a longer line does not count.
    return log_lines(app).contains(line);
}

QColor button_colour(QPushButton* button)
{
    // Renders the button and samples one pixel, halfway across and 4 rows from the top.
    const QImage image = button->grab().toImage();
    return image.pixelColor(image.width() / 2, 4);
}

void type_and_send(
    BreltoApp& app, const QString& format, bool crlf, const QString& text, bool with_return)
{
    // The format chosen here decides both how the typed text is turned into bytes and how the log
    // shows the traffic, so it is set before sending.
    child<QComboBox>(app, "cb_display_format")->setCurrentText(format);
    auto* crlf_box = child<QCheckBox>(app, "chk_crlf");
    // A click toggles the box, so it is made only if the box is not yet as wanted; that lets the
    // helper be called repeatedly.
    if (crlf_box->isChecked() != crlf)
        QTest::mouseClick(crlf_box, Qt::LeftButton);
    auto* entry = child<SendEntry>(app, "entry_send");
    entry->setText(text);
    if (with_return)
        QTest::keyClick(entry, Qt::Key_Return);
    else
        QTest::mouseClick(child<QPushButton>(app, "btn_send"), Qt::LeftButton);
}

// Child process: the real window connected as a TCP client, closed by the window manager.
int run_window_closed_while_connected()
{
    BreltoApp* app = open_window_connected_to_parent();
    // An exit code of its own tells a window that never connected from one that closed badly; the
    // parent expects 0.
    if (!app)
        return 3;
    // The timer fires inside exec(), so the close is handled by a running event loop with the
    // connection still open.
    QTimer::singleShot(100, app, &QWidget::close);
    return QApplication::exec();
}

// Index of the first line that starts with start (and ends with end), or -1.
qsizetype line_index(const QStringList& lines, const QString& start, const QString& end = {})
{
    // An empty start or end matches any line, so a caller can search by the ending alone by
    // passing {} for the start.
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].startsWith(start) && lines[i].endsWith(end))
            return i;
    }
    return -1;
}

// A peer that writes "HI" the moment the connection is there: a server's greeting on accept, or
// a client that speaks as it connects. Every wait is bounded.
class EagerPeer {
public:
    // Server side: listens now, accepts one caller and greets it.
    static std::uint16_t greet_on_accept(std::jthread& thread)
    {
        // The socket listens before the port is returned, so a caller may connect even if the
        // thread has not reached its accept yet. The lambda shares ownership of the listener,
        // which keeps it open after this function returns and until the thread is done with it.
        auto listener = std::make_shared<UniqueFd>(loopback::listen_any());
        const std::uint16_t port = loopback::port_of(listener->get());
        thread = std::jthread([listener] {
            // If nobody calls within 10 seconds the wait ends, so joining the thread cannot hang.
            UniqueFd peer = loopback::accept_one(listener->get(), std::chrono::seconds(10));
            loopback::send_all(peer.get(), as_bytes("HI"));
            loopback::receive(peer.get(), 1, std::chrono::seconds(10)); // until the window leaves
        });
        return port;
    }
    // Client side: calls port again and again until it is listened on, then speaks at once.
    static void call_until_heard(std::jthread& thread, std::uint16_t port)
    {
        // Starts before the window listens, so the first calls are expected to be refused. There
        // is no pause between them, which keeps the gap between the window's listen and the call
        // as short as possible.
        thread = std::jthread([port] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < deadline) {
                // Takes a new socket for each try, as the state of a socket after a failed connect
                // is unspecified. The old one is closed when the loop goes round.
                UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
                const sockaddr_in to = loopback::address(port);
                if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
                    continue;
                // Having spoken, the client keeps its side open until the window closes the
                // connection or 10 seconds pass, so that its leaving does not add a line to the
                // log too early.
                loopback::send_all(fd.get(), as_bytes("HI"));
                loopback::receive(fd.get(), 1, std::chrono::seconds(10));
                return;
            }
        });
    }
};

} // namespace

// Each test makes a TempWorkdir before anything else, because the window saves its settings as a
// file when it closes. Declared first, the directory is destroyed last and outlives the window.
class BreltoConnectionTest : public QObject {
    Q_OBJECT
private slots:
    void server_role_from_end_to_end();
    void client_role_keeps_disconnect_after_the_peer_closes();
    void serial_port_from_end_to_end();
    void refused_starts_explain_themselves_data();
    void refused_starts_explain_themselves();
    void send_bar_puts_the_typed_bytes_on_the_wire_data();
    void send_bar_puts_the_typed_bytes_on_the_wire();
    void send_without_connection_leaves_no_trace();
    void closing_while_connected_saves_then_stops_then_ends();
    void connect_opens_the_port_typed_not_a_longer_listed_one();
    void long_sends_reach_the_peer_whole_data();
    void long_sends_reach_the_peer_whole();
    void a_device_that_stops_reading_cannot_freeze_the_window();
    void start_outcome_goes_before_what_the_transport_raised_data();
    void start_outcome_goes_before_what_the_transport_raised();
};

void BreltoConnectionTest::server_role_from_end_to_end()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    const std::uint16_t port = serve_tcp_on_free_port(app);
    const QString address = QStringLiteral("127.0.0.1:%1").arg(port);
    QCOMPARE(log_lines(app),
        QStringList({QStringLiteral("Starting TCP/IP Connection (Server) on %1...").arg(address),
            QStringLiteral("Success: Listening as Server on %1").arg(address)}));
    auto* connect_button = child<QPushButton>(app, "btn_connect");
    QCOMPARE(connect_button->text(), QStringLiteral("Disconnect"));
    QCOMPARE(button_colour(connect_button), QColor("red"));
    // While connected, the choice of transport and the port search are locked, but the address
    // button, the role switch and the send entry stay usable.
    QVERIFY(!child<QRadioButton>(app, "rb_serial")->isEnabled());
    QVERIFY(!child<QRadioButton>(app, "rb_tcp")->isEnabled());
    QVERIFY(!child<QPushButton>(app, "btn_search_com")->isEnabled());
    QVERIFY(child<QPushButton>(app, "btn_my_ip")->isEnabled());
    QVERIFY(child<SwitchButton>(app, "tcp_mode_switch")->isEnabled());
    QVERIFY(child<SendEntry>(app, "entry_send")->isEnabled());

    UniqueFd client = loopback::connect_to(port);
    // The client's port is picked by the system, so the expected line is built from the socket
    // after it has connected.
    const QString connected =
        QStringLiteral("[Client Connected: 127.0.0.1:%1]").arg(loopback::port_of(client.get()));
    // The window learns of the client some time after connect() has returned here, so the line has
    // to be waited for.
    QTRY_VERIFY(log_has(app, connected));
    QCOMPARE(app.log_view()->runs().back().tag, LogTag::info);

    loopback::send_all(client.get(), as_bytes("Hello"));
    QTRY_COMPARE(without_time(log_lines(app).last()), QStringLiteral("48 65 6C 6C 6F"));
    // The run has no time in it, because the time before it carries a tag of its own.
    QCOMPARE(app.log_view()->runs().back(), (LogRun{"48 65 6C 6C 6F\n", LogTag::rx}));

    type_and_send(app, QStringLiteral("HEX"), true, QStringLiteral("01 02"), true);
    QCOMPARE(loopback::receive(client.get(), 2), (Bytes{0x01, 0x02}));
    QTRY_COMPARE(without_time(log_lines(app).last()), QStringLiteral("01 02"));
    QCOMPARE(app.log_view()->runs().back(), (LogRun{"01 02\n", LogTag::tx}));

    client.reset();
    QTRY_COMPARE(log_lines(app).last(), QStringLiteral("[Connection Closed]"));
    // The server goes on listening after its client has left, so the window still counts as
    // connected and the button still offers to disconnect.
    QCOMPARE(connect_button->text(), QStringLiteral("Disconnect"));

    press_connect(app);
    QCOMPARE(log_lines(app).last(), QStringLiteral("Disconnected."));
    QCOMPARE(connect_button->text(), QStringLiteral("Connect"));
    QCOMPARE(button_colour(connect_button), QColor("green"));
    QVERIFY(child<QRadioButton>(app, "rb_serial")->isEnabled());
    QVERIFY(child<QPushButton>(app, "btn_search_com")->isEnabled());
    QVERIFY(!app.is_connected());
}

void BreltoConnectionTest::client_role_keeps_disconnect_after_the_peer_closes()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    UniqueFd listener = loopback::listen_any();
    const std::uint16_t port = loopback::port_of(listener.get());
    choose_tcp(app, QStringLiteral("127.0.0.1"), port, false);
    press_connect(app);
    // Connect succeeds before the accept below, since the system completes the handshake for a
    // listening socket by itself.
    QCOMPARE(log_lines(app).last(), QStringLiteral("Success: Connected to 127.0.0.1:%1").arg(port));
    QVERIFY(
        log_lines(app).first().startsWith(QStringLiteral("Starting TCP/IP Connection (Client)")));
    UniqueFd peer = loopback::accept_one(listener.get());

    // One byte on either side of the ASCII limit, to see that both are shown as plain hexadecimal.
    loopback::send_all(peer.get(), as_bytes("\x7F\x80"));
    QTRY_COMPARE(without_time(log_lines(app).last()), QStringLiteral("7F 80"));
    peer.reset();
    QTRY_COMPARE(log_lines(app).last(), QStringLiteral("[Connection Closed]"));
    // Leaves time for a second notice to appear, as the count after it must still be 1.
    QTest::qWait(100);
    QCOMPARE(log_lines(app).count(QStringLiteral("[Connection Closed]")), 1);
    QCOMPARE(child<QPushButton>(app, "btn_connect")->text(), QStringLiteral("Disconnect"));
    // Unlike the peer's closing, which leaves the client role connected as far as the window is
    // concerned, pressing the button ends it.
    QVERIFY(app.is_connected());

    press_connect(app);
    QCOMPARE(log_lines(app).last(), QStringLiteral("Disconnected."));
    QCOMPARE(child<QPushButton>(app, "btn_connect")->text(), QStringLiteral("Connect"));
}

void BreltoConnectionTest::serial_port_from_end_to_end()
{
    TempWorkdir workdir;
    PtyPair device;
    BreltoApp app;
    app.show();
    const QString port = QString::fromStdString(device.slave_path());
    child<QComboBox>(app, "cb_com_port")->setCurrentText(port);
    press_connect(app);
    QCOMPARE(log_lines(app),
        QStringList(
            {QStringLiteral("Starting Serial Connection on %1 at 115200,8,N,1...").arg(port),
                QStringLiteral("Success: Connected successfully")}));

    const char from_device[] = "ABC";
    // The array also holds a terminating zero, so the length is given as 3 to leave it out.
    QCOMPARE(::write(device.master(), from_device, 3), ssize_t(3));
    QTRY_COMPARE(without_time(log_lines(app).last()), QStringLiteral("41 42 43"));

    type_and_send(app, QStringLiteral("ASCII"), true, QStringLiteral("AT"), false);
    // Asks for 5 bytes where 4 are expected, so an extra one would be seen; the call then ends by
    // its timeout.
    QCOMPARE(
        device.read_master(5, std::chrono::milliseconds(500)), (Bytes{0x41, 0x54, 0x0D, 0x0A}));
    // The CR and LF added for the wire do not appear in the log: the line holds just the typed
    // text.
    QTRY_COMPARE(without_time(log_lines(app).last()), QStringLiteral("AT"));
    QCOMPARE(app.log_view()->runs().back(), (LogRun{"AT\n", LogTag::tx}));

    press_connect(app);
    QCOMPARE(log_lines(app).last(), QStringLiteral("Disconnected."));
}

void BreltoConnectionTest::refused_starts_explain_themselves_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("port_or_device");
    QTest::addColumn<QString>("parity");
    // Where the rest of a message comes from the system or a library, the row gives a prefix and
    // leaves the wording open.
    QTest::addColumn<QStringList>("expected"); // the log; a line ending in '*' is a prefix

    QTest::newRow("serial, no port") << "Serial"
                                     << ""
                                     << "None" << QStringList{"Error: Select a valid COM port."};
    QTest::newRow("serial, no ports found")
        << "Serial"
        << "No ports found"
        << "None" << QStringList{"Error: Select a valid COM port."};
    QTest::newRow("serial, missing device")
        << "Serial"
        << "/dev/ttyBRELTO-none"
        << "None"
        << QStringList{"Starting Serial Connection on /dev/ttyBRELTO-none at 115200,8,N,1...",
               "Failed to connect: No such file or directory"};
    // The line names the first letter of the parity text, so "mark" shows as m, while the empty
    // text of the next row falls back to N.
    QTest::newRow("serial, parity letter of an unlisted text")
        << "Serial"
        << "/dev/ttyBRELTO-none"
        << "mark"
        << QStringList{"Starting Serial Connection on /dev/ttyBRELTO-none at 115200,8,m,1...",
               "Failed to connect: *"};
    QTest::newRow("serial, empty parity shows N")
        << "Serial"
        << "/dev/ttyBRELTO-none"
        << ""
        << QStringList{"Starting Serial Connection on /dev/ttyBRELTO-none at 115200,8,N,1...",
               "Failed to connect: *"};
    QTest::newRow("tcp, hints only") << "TCP/IP"
                                     << ""
                                     << "None" << QStringList{"Error: Enter IP and Port."};
    // The role switch is not touched in these rows, so they run in the role the window starts
    // with, the server.
    QTest::newRow("tcp, port not a number")
        << "TCP/IP"
        << "abc"
        << "None"
        << QStringList{
               "Starting TCP/IP Connection (Server) on 127.0.0.1:abc...", "Failed to connect: *"};
    // TCP ports end at 65535. The text is still repeated in the log as typed before the start
    // fails.
    QTest::newRow("tcp, port out of range")
        << "TCP/IP"
        << "70000"
        << "None"
        << QStringList{
               "Starting TCP/IP Connection (Server) on 127.0.0.1:70000...", "Failed to connect: *"};
}

void BreltoConnectionTest::refused_starts_explain_themselves()
{
    QFETCH(QString, mode);
    QFETCH(QString, port_or_device);
    QFETCH(QString, parity);
    QFETCH(QStringList, expected);
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    if (mode == QLatin1String("Serial")) {
        child<QComboBox>(app, "cb_com_port")->setCurrentText(port_or_device);
        child<QComboBox>(app, "cb_parity")->setCurrentText(parity);
    } else {
        QTest::mouseClick(child<QRadioButton>(app, "rb_tcp"), Qt::LeftButton);
        // With an empty value both fields are left untouched and show just their hints, which must
        // not be taken for an address.
        if (!port_or_device.isEmpty()) {
            child<QLineEdit>(app, "entry_ip")->setText(QStringLiteral("127.0.0.1"));
            child<QLineEdit>(app, "entry_port")->setText(port_or_device);
        }
    }
    press_connect(app);
    const QStringList lines = log_lines(app);
    QCOMPARE(lines.size(), expected.size());
    for (int i = 0; i < lines.size(); ++i) {
        if (expected[i].endsWith(QLatin1Char('*'))) {
            QVERIFY2(lines[i].startsWith(expected[i].chopped(1)), qPrintable(lines[i]));
            // The expected text includes its '*', so at least two characters have to follow the
            // prefix: "Failed to connect: " has 19, and a line passes from 21 on.
            QVERIFY(lines[i].size() > expected[i].size()); // a description follows
        } else {
            QCOMPARE(lines[i], expected[i]);
        }
    }
    // After a refusal the window is back where it was, with its controls unlocked, so the user can
    // correct the entry and try again.
    QCOMPARE(child<QPushButton>(app, "btn_connect")->text(), QStringLiteral("Connect"));
    QVERIFY(child<QRadioButton>(app, "rb_serial")->isEnabled());
    QVERIFY(!app.is_connected());
}

void BreltoConnectionTest::send_bar_puts_the_typed_bytes_on_the_wire_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("crlf");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("on_wire");
    QTest::addColumn<QString>("log_line"); // the tx line without its time, or the error line

    QTest::newRow("hex pairs, CRLF ignored")
        << "HEX" << true << "01 02 0A" << QByteArray("\x01\x02\x0A", 3) << "01 02 0A";
    QTest::newRow("hex with prefixes and commas")
        << "HEX" << false << "0x01,0x02,0x0A" << QByteArray("\x01\x02\x0A", 3) << "01 02 0A";
    // Blanks are removed before the digits are paired, so "1 2" becomes "12" and then the single
    // byte 0x12, not 0x01 and 0x02.
    QTest::newRow("blanks go before pairing")
        << "HEX" << false << "1 2" << QByteArray("\x12", 1) << "12";
    QTest::newRow("text with CRLF") << "ASCII" << true << "AT" << QByteArray("AT\r\n") << "AT";
    QTest::newRow("text without CRLF") << "ASCII" << false << "AT" << QByteArray("AT") << "AT";
    QTest::newRow("text is UTF-8")
        << "ASCII" << false << "\u00e9" << QByteArray("\xC3\xA9") << "\u00e9";
    // Only "0x" with a small x is dropped as a prefix. In "0X01" the X is left over and is
    // reported by its position, counted from 0.
    QTest::newRow("upper-case X refused")
        << "HEX" << true << "0X01" << QByteArray()
        << "Error parsing HEX data: non-hexadecimal character 'X' at position 1";
    // Three digits cannot be paired, and the text is refused as a whole: nothing of it goes out.
    QTest::newRow("odd digit count refused")
        << "HEX" << true << "012" << QByteArray()
        << "Error parsing HEX data: odd number of hexadecimal digits";
}

void BreltoConnectionTest::send_bar_puts_the_typed_bytes_on_the_wire()
{
    QFETCH(QString, format);
    QFETCH(bool, crlf);
    QFETCH(QString, typed);
    QFETCH(QByteArray, on_wire);
    QFETCH(QString, log_line);
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    UniqueFd listener = loopback::listen_any();
    choose_tcp(app, QStringLiteral("127.0.0.1"), loopback::port_of(listener.get()), false);
    press_connect(app);
    UniqueFd peer = loopback::accept_one(listener.get());

    for (bool with_return : {true, false}) { // Return and Send do the same
        type_and_send(app, format, crlf, typed, with_return);
        // Asks for one byte more than expected, so a stray CR LF or a partly sent refused text
        // would show. As that byte should not come, each round waits the full 300 ms.
        const Bytes received = loopback::receive(peer.get(),
            static_cast<std::size_t>(on_wire.size()) + 1, std::chrono::milliseconds(300));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(received.data()),
                     static_cast<qsizetype>(received.size())),
            on_wire);
        // An error line carries no time, whereas a sent line does, so the two are compared
        // differently. An empty on_wire marks a refused row.
        QTRY_COMPARE(
            on_wire.isEmpty() ? log_lines(app).last() : without_time(log_lines(app).last()),
            log_line);
        QCOMPARE(child<SendEntry>(app, "entry_send")->text(), typed); // kept for sending again
    }
}

void BreltoConnectionTest::send_without_connection_leaves_no_trace()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    // Valid data without a connection is dropped silently, in both formats.
    type_and_send(app, QStringLiteral("HEX"), true, QStringLiteral("01"), true);
    type_and_send(app, QStringLiteral("ASCII"), true, QStringLiteral("hello"), false);
    type_and_send(app, QStringLiteral("HEX"), true, QString(), false); // empty: nothing at all
    QTest::qWait(50);
    QCOMPARE(app.log_view()->text(), QString());

    // The text is parsed before the connection is looked at, so a bad digit is reported even with
    // nothing connected.
    type_and_send(app, QStringLiteral("HEX"), true, QStringLiteral("zz"), true);
    QCOMPARE(log_lines(app),
        QStringList{
            QStringLiteral("Error parsing HEX data: non-hexadecimal character 'z' at position 0")});

    // Server role with no client yet: still no trace.
    serve_tcp_on_free_port(app);
    // The start of the server has added lines of its own, so the following counts are relative to
    // this one.
    const int lines = static_cast<int>(log_lines(app).size());
    type_and_send(app, QStringLiteral("HEX"), true, QStringLiteral("01"), true);
    QTest::qWait(50);
    QCOMPARE(log_lines(app).size(), lines);
    // An empty hexadecimal send on an open connection shows as a line with only its time.
    UniqueFd client = loopback::connect_to(
        static_cast<std::uint16_t>(child<QLineEdit>(app, "entry_port")->text().toInt()));
    QTRY_VERIFY(log_lines(app).last().startsWith(QStringLiteral("[Client Connected")));
    type_and_send(app, QStringLiteral("HEX"), true, QStringLiteral("0x"), true);
    // One line for the client's arrival and one for the empty send: "0x" is a prefix without
    // digits and so gives no bytes.
    QTRY_COMPARE(log_lines(app).size(), lines + 2);
    // 13 characters are the time and its blank, so nothing follows them on the line.
    QCOMPARE(log_lines(app).last().size(), 13);
    QCOMPARE(app.log_view()->runs().back(), (LogRun{"\n", LogTag::tx}));
}

void BreltoConnectionTest::closing_while_connected_saves_then_stops_then_ends()
{
    TempWorkdir workdir;
    QProcess window;
    // The role name has to be the one main() lists for the child, otherwise the child would not
    // open its window.
    const UniqueFd peer = start_child_window_connected_here(window, "close_while_connected");
    QVERIFY(peer);
    // The connection ends only after the settings are on disk.
    QVERIFY(loopback::receive(peer.get(), 1, std::chrono::seconds(10)).empty());
    const auto settings = workdir.path() / "brelto_config.json";
    QVERIFY(std::filesystem::exists(settings));
    // Once the connection is gone the process has 2 seconds to end by itself, without a crash and
    // with exit code 0.
    QVERIFY(window.waitForFinished(2000));
    QCOMPARE(window.exitStatus(), QProcess::NormalExit);
    QCOMPARE(window.exitCode(), 0);
}

void BreltoConnectionTest::connect_opens_the_port_typed_not_a_longer_listed_one()
{
    TempWorkdir workdir;
    PtyPair device;
    BreltoApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    app.activateWindow();
    // The list offers a longer name first that starts with the device's own, as COM10 does COM1.
    const QString port = QString::fromStdString(device.slave_path());
    // For a device such as /dev/pts/3 the list offers /dev/pts/30 first. Nothing exists under that
    // name, so a connect to it would fail and the checks below would notice.
    const QString longer = port + QStringLiteral("0");
    QVERIFY(!std::filesystem::exists(longer.toStdString()));
    app.set_port_lister([&] { return QStringList{longer, port}; });
    QTest::mouseClick(child<QPushButton>(app, "btn_search_com"), Qt::LeftButton);

    auto* combo = child<QComboBox>(app, "cb_com_port");
    combo->setFocus();
    // The old text is cleared and the port typed key by key, because completion in the combo box
    // reacts to keys and not to text set by the program. Tab then leaves the field, another moment
    // at which a completed entry could replace the typed one.
    combo->lineEdit()->selectAll();
    QTest::keyClick(combo->lineEdit(), Qt::Key_Backspace);
    QTest::keyClicks(combo->lineEdit(), port);
    QTest::keyClick(combo->lineEdit(), Qt::Key_Tab);
    press_connect(app);
    QCOMPARE(log_lines(app).last(), QStringLiteral("Success: Connected successfully"));
    // Checks the name that was opened as well, since the line has to match as a whole and the
    // longer name would not.
    QVERIFY(log_lines(app).contains(
        QStringLiteral("Starting Serial Connection on %1 at 115200,8,N,1...").arg(port)));
    type_and_send(app, QStringLiteral("ASCII"), false, QStringLiteral("AT"), true);
    QCOMPARE(device.read_master(2), (Bytes{0x41, 0x54}));
    press_connect(app);
}

void BreltoConnectionTest::long_sends_reach_the_peer_whole_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QByteArray>("on_wire");

    QByteArray text(1'000'000, '\0');
    // The values run from 0x20 to 0x7E. As 7 * 95 is a multiple of 95, the term i / 95 moves each
    // block of 95 on by one: index 0 gives 0x20 and index 95 gives 0x21. Neighbouring blocks
    // therefore differ, and one that is lost or swapped shows.
    for (qsizetype i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>(0x20 + (i * 7 + i / 95) % 95); // printable, never periodic
    QTest::newRow("1 MB of text") << "ASCII" << QString::fromLatin1(text) << text;

    QByteArray dump(100'000, '\0');
    // 131 is odd, so each full block of 256 holds every byte value once, zero and line feed
    // included. The term i / 256 shifts each block by one against the one before.
    for (qsizetype i = 0; i < dump.size(); ++i)
        dump[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
    QString pairs;
    QString prefixed;
    // A byte of 5 becomes "05 " in one text and "0x05," in the other. The cast keeps bytes from
    // 0x80 up from turning negative where char is signed.
    for (char byte : dump) {
        const QString digits =
            QStringLiteral("%1").arg(static_cast<unsigned char>(byte), 2, 16, QLatin1Char('0'));
        pairs += digits + QLatin1Char(' ');
        prefixed += QStringLiteral("0x") + digits + QLatin1Char(',');
    }
    // 3 characters a byte make 300,000 to paste here, and 5 a byte make 500,000 in the next row.
    // Both texts end in a separator, which has to be accepted.
    QTest::newRow("100,000 bytes as blank-separated pairs") << "HEX" << pairs << dump;
    QTest::newRow("100,000 bytes as 0x pairs and commas") << "HEX" << prefixed << dump;
}

void BreltoConnectionTest::long_sends_reach_the_peer_whole()
{
    QFETCH(QString, format);
    QFETCH(QString, pasted);
    QFETCH(QByteArray, on_wire);
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    app.activateWindow();
    UniqueFd listener = loopback::listen_any();
    choose_tcp(app, QStringLiteral("127.0.0.1"), loopback::port_of(listener.get()), false);
    press_connect(app);
    UniqueFd peer = loopback::accept_one(listener.get());
    child<QComboBox>(app, "cb_display_format")->setCurrentText(format);
    QTest::mouseClick(child<QCheckBox>(app, "chk_crlf"), Qt::LeftButton); // off

    // The user pastes the whole text and presses Return.
    auto* entry = child<SendEntry>(app, "entry_send");
    QApplication::clipboard()->setText(pasted);
    entry->setFocus();
    QElapsedTimer clock;
    clock.start();
    QTest::keyClick(entry, Qt::Key_V, Qt::ControlModifier);
    const qint64 paste_ms = clock.restart();
    QCOMPARE(entry->text().size(), pasted.size());
    // Uses a plain comparison, as printing two texts of this length on failure would help nobody;
    // the sizes were compared above.
    QVERIFY(entry->text() == pasted);

    Bytes received;
    // Reads in a thread while the window sends, because the data is larger than what socket
    // buffers can be relied on to hold. The thread alone touches received until it is joined.
    std::thread reader([&] {
        received = loopback::receive(
            peer.get(), static_cast<std::size_t>(on_wire.size()), std::chrono::seconds(10));
    });
    QTest::keyClick(entry, Qt::Key_Return);
    // The join blocks the window's own thread, so no events are handled until the peer has read
    // all bytes or timed out. The send has to get through without the event loop.
    reader.join();
    QCOMPARE(received.size(), static_cast<std::size_t>(on_wire.size()));
    // The reader stopped at the expected size, so a surplus would still be waiting here.
    QVERIFY(loopback::receive(peer.get(), 1, std::chrono::milliseconds(100)).empty()); // no more
    QVERIFY(QByteArray(reinterpret_cast<const char*>(received.data()),
                static_cast<qsizetype>(received.size()))
        == on_wire);
    QCOMPARE(log_lines(app).filter(QStringLiteral("Error")), QStringList());

    // The bar stays usable while it holds all that: a key typed at its end lands there.
    settle(); // the log shows the send first
    QTest::keyClick(entry, Qt::Key_Home);
    clock.restart();
    QTest::keyClick(entry, Qt::Key_End);
    QTest::keyClick(entry, 'z');
    // repaint() draws at once instead of queueing an update, so the drawing is part of the
    // measured time. The times are reported and not checked, as they depend on the machine.
    entry->repaint();
    const qint64 key_ms = clock.elapsed();
    QCOMPARE(entry->text().size(), pasted.size() + 1);
    QVERIFY(entry->text().endsWith(QLatin1Char('z')));
    qInfo("%lld characters: paste %lld ms, End, a key and a repaint %lld ms",
        static_cast<long long>(pasted.size()), paste_ms, key_ms);
}

void BreltoConnectionTest::a_device_that_stops_reading_cannot_freeze_the_window()
{
    TempWorkdir workdir;
    PtyPair device; // its far side never reads
    BreltoApp app;
    app.show();
    child<QComboBox>(app, "cb_com_port")
        ->setCurrentText(QString::fromStdString(device.slave_path()));
    press_connect(app);
    QVERIFY(app.is_connected());
    // Lines from this index on belong to the send.
    const int lines = static_cast<int>(log_lines(app).size());

    // Far more than the pty holds: the send gives up once the device takes nothing more. It goes
    // out beside the window, which answers meanwhile.
    QElapsedTimer clock;
    clock.start();
    type_and_send(
        app, QStringLiteral("ASCII"), false, QString(256 * 1024, QLatin1Char('A')), false);
    // The click has returned while the data is still going out, which is the proof that the window
    // does not wait for it.
    QVERIFY(app.send_progress().busy());
    bool answered = false;
    // The timer can fire only if the window's event loop turns, so it stands for the window
    // answering.
    QTimer::singleShot(0, &app, [&] { answered = true; });
    QTRY_VERIFY(answered);
    QTRY_VERIFY_WITH_TIMEOUT(!app.send_progress().busy(), 20000);
    qInfo("the send to the stuck device gave up after %lld ms", clock.elapsed());
    settle();
    // The log shows what the device took, as tx, and nothing more is said of the send.
    const QStringList after = log_lines(app);
    qsizetype shown = 0;
    for (qsizetype i = lines; i < after.size(); ++i) {
        // Each line has to consist of the letter A alone, so an error message among them would
        // fail here.
        QVERIFY2(without_time(after[i]).count(QLatin1Char('A')) == without_time(after[i]).size(),
            qPrintable(after[i]));
        shown += without_time(after[i]).size();
    }
    QCOMPARE(app.log_view()->runs().back().tag, LogTag::tx);
    // The far side is read only now, after the send has given up: reading earlier would have made
    // room for more. Its bytes must be as many as the log shows, so the log claims neither more
    // nor less than the device took.
    const Bytes taken = device.read_master(256 * 1024, std::chrono::milliseconds(500));
    QVERIFY(!taken.empty());
    QCOMPARE(shown, static_cast<qsizetype>(taken.size()));

    // The window answers, and Disconnect works. The text sent ended without a line end, so the
    // status line follows it on its line.
    press_connect(app);
    QCOMPARE(log_lines(app).last(), after.last() + QStringLiteral("Disconnected."));
    QVERIFY(!app.is_connected());
}

void BreltoConnectionTest::start_outcome_goes_before_what_the_transport_raised_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("outcome"); // the start of the "Success: " line
    // An empty value means that no line about a connection comes in between, and the received
    // bytes are the first thing raised.
    QTest::addColumn<QString>("first_event"); // the start of the first line the transport raised

    QTest::newRow("client, the server greets on accept") << "client"
                                                         << "Success: Connected to 127.0.0.1:"
                                                         << "";
    QTest::newRow("server, the client speaks as it connects")
        << "server"
        << "Success: Listening as Server on 127.0.0.1:"
        << "[Client Connected: 127.0.0.1:";
    QTest::newRow("serial, the device has bytes waiting") << "serial"
                                                          << "Success: Connected successfully"
                                                          << "";
}

void BreltoConnectionTest::start_outcome_goes_before_what_the_transport_raised()
{
    QFETCH(QString, role);
    QFETCH(QString, outcome);
    QFETCH(QString, first_event);
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    // The worker races the window's own steps after start(): each turn is a fresh chance.
    for (int turn = 0; turn < 20; ++turn) {
        // With an empty log each turn starts at index 0, so the fixed line numbers checked below
        // hold for all turns.
        QTest::mouseClick(child<QPushButton>(app, "btn_clear"), Qt::LeftButton);
        std::jthread peer; // joins on the way out, also when a check fails
        PtyPair device;
        if (role == QLatin1String("client")) {
            choose_tcp(app, QStringLiteral("127.0.0.1"), EagerPeer::greet_on_accept(peer), false);
        } else if (role == QLatin1String("server")) {
            const std::uint16_t port = loopback::free_port();
            choose_tcp(app, QStringLiteral("127.0.0.1"), port, true);
            // The calls begin before Connect is pressed, so the first one to get through comes as
            // soon as the window listens.
            EagerPeer::call_until_heard(peer, port);
        } else {
            // The bytes wait in the pseudo-terminal before the port is opened, so they can be read
            // the moment it is.
            device.write_all(as_bytes("HI"));
            child<QComboBox>(app, "cb_com_port")
                ->setCurrentText(QString::fromStdString(device.slave_path()));
        }
        press_connect(app);
        QVERIFY(app.is_connected());
        // "48 49" is "HI" in hexadecimal. Once it is in the log, the lines before it are complete
        // and their order can be judged.
        QTRY_VERIFY(line_index(log_lines(app), {}, QStringLiteral(" 48 49")) >= 0);
        const QStringList lines = log_lines(app);
        const qsizetype said = line_index(lines, outcome);
        const qsizetype raised = first_event.isEmpty()
            ? line_index(lines, {}, QStringLiteral(" 48 49"))
            : line_index(lines, first_event);
        QVERIFY2(said == 1 && raised == 2, qPrintable(lines.join(QLatin1Char('|'))));
        // Disconnecting comes before the join, because the peer waits for the window to close the
        // connection and would otherwise sit out its 10 seconds. The serial role starts no thread,
        // so there is nothing to join.
        press_connect(app);
        if (peer.joinable())
            peer.join();
    }
}

int main(int argc, char* argv[])
{
    // The same program serves as the test and as the child window. The name in the table is the
    // one the closing test passes when it starts the child.
    return run_tests_or_child_role<BreltoConnectionTest>(
        argc, argv, {{"close_while_connected", run_window_closed_while_connected}});
}

#include "brelto_connection_test.moc"
