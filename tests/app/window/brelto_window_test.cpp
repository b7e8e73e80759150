/*
 * Drives the main window as a user would, by mouse, keyboard and accessibility actions, and checks
 * its controls, panels and traffic log. Controls are found by object name, so renaming one breaks
 * these tests. Bytes go in through on_data_received(), status text through log_message(), and both
 * come out as tagged runs in the log view. Received data may appear only after the event loop has
 * run, so tests wait with settle() or a QTRY macro before they read it. The connection test uses
 * real sockets on the loopback address.
 */
#include "app/logview/log_view.h"
#include "app/window/brelto_app.h"
#include "app/window/send_entry.h"
#include "app/window/switch_button.h"
#include "support/app_test_main.h"
#include "support/temp_workdir.h"
#include "support/window_driver.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <fstream>
#include <functional>
#include <thread>
#include <utility>

namespace {

// The stamp is 13 characters long with its closing blank, as in "12:34:56.789 ". Tests that cut it
// off with mid(13) rely on that length.
const QRegularExpression timestamp_pattern(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d $"));

// Collects the entries in list order, so a comparison also checks their order. An empty box gives
// an empty list.
QStringList items_of(const QComboBox* combo)
{
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

// grab() renders the widget itself, so other windows lying over it do not matter. The fixed row 4
// requires a widget taller than that, with plain background there.
QColor centre_colour(QWidget* widget)
{
    const QImage image = widget->grab().toImage();
    return image.pixelColor(image.width() / 2, 4); // above the caption
}

} // namespace

// Each test builds its own working directory and window, so no settings, log text or connection
// pass from one test to the next.
class BreltoWindowTest : public QObject {
    Q_OBJECT
private slots:
    void opens_with_every_control_at_its_initial_value();
    void each_kind_of_text_is_painted_in_its_colour();
    void controls_speak_to_screen_readers();
    void mode_buttons_show_their_panel();
    void bound_values_decide_what_the_window_does();
    void events_from_a_worker_keep_their_order_and_colours();
    void status_line_waits_for_events_raised_before_it();
    void autoscroll_off_leaves_the_view_where_the_user_put_it();
    void clear_log_keeps_the_open_line();
    void text_display_follows_the_format_box();
    void combo_boxes_hold_exactly_what_was_typed_data();
    void combo_boxes_hold_exactly_what_was_typed();
    void every_control_acts_the_same_however_it_is_activated();
    void only_the_data_bits_box_leans_left();
};

// The directory holds no settings file, so everything seen here is a built-in default.
void BreltoWindowTest::opens_with_every_control_at_its_initial_value()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    // Sizes, visibility and painted colours are reliable only once the window is on screen.
    QVERIFY(QTest::qWaitForWindowExposed(&app));

    QCOMPARE(app.windowTitle(), QStringLiteral("Brelto - Network & Serial Flow Analyzer"));
    QCOMPARE(app.size(), QSize(950, 700));
    QCOMPARE(app.minimumSize(), QSize(800, 600));

    QVERIFY(child<QRadioButton>(app, "rb_serial")->isChecked());
    QVERIFY(!child<QRadioButton>(app, "rb_tcp")->isChecked());
    QCOMPARE(child<QRadioButton>(app, "rb_tcp")->text(), QStringLiteral("TCP/IP"));
    QVERIFY(child<QFrame>(app, "serial_config_frame")->isVisible());
    QVERIFY(!child<QFrame>(app, "tcp_config_frame")->isVisible());
    QCOMPARE(app.current_mode(), QStringLiteral("Serial"));

    auto* port = child<QComboBox>(app, "cb_com_port");
    // The port list is empty at the start: ports are listed only when the user searches or when a
    // saved port is loaded.
    QCOMPARE(port->count(), 0);
    QCOMPARE(port->currentText(), QString());
    auto* baud = child<QComboBox>(app, "cb_baudrate");
    QCOMPARE(items_of(baud), QStringList({"9600", "19200", "38400", "57600", "115200", "230400"}));
    QCOMPARE(baud->currentText(), QStringLiteral("115200"));
    QCOMPARE(baud->width(), 100);
    QCOMPARE(items_of(child<QComboBox>(app, "cb_bytesize")), QStringList({"5", "6", "7", "8"}));
    QCOMPARE(child<QComboBox>(app, "cb_bytesize")->currentText(), QStringLiteral("8"));
    QCOMPARE(items_of(child<QComboBox>(app, "cb_parity")),
        QStringList({"None", "Even", "Odd", "Mark", "Space"}));
    QCOMPARE(child<QComboBox>(app, "cb_parity")->currentText(), QStringLiteral("None"));

    auto* ip = child<QLineEdit>(app, "entry_ip");
    QCOMPARE(ip->text(), QString());
    QCOMPARE(ip->placeholderText(), QStringLiteral("127.0.0.1"));
    QCOMPARE(ip->width(), 120);
    QCOMPARE(child<QLineEdit>(app, "entry_port")->placeholderText(), QStringLiteral("5020"));
    auto* role = child<SwitchButton>(app, "tcp_mode_switch");
    QVERIFY(role->isChecked());
    QCOMPARE(role->text(), QStringLiteral("Server Mode"));
    QCOMPARE(app.tcp_mode_var(), QStringLiteral("Server"));

    auto* format = child<QComboBox>(app, "cb_display_format");
    QCOMPARE(items_of(format), QStringList({"HEX", "ASCII"}));
    QCOMPARE(format->currentText(), QStringLiteral("HEX"));
    QVERIFY(child<QCheckBox>(app, "chk_crlf")->isChecked());
    QCOMPARE(child<QCheckBox>(app, "chk_crlf")->text(), QStringLiteral("CRLF"));
    QVERIFY(child<QCheckBox>(app, "chk_autoscroll")->isChecked());
    QCOMPARE(child<QCheckBox>(app, "chk_autoscroll")->text(), QStringLiteral("Auto-Scroll"));
    QCOMPARE(child<SendEntry>(app, "entry_send")->placeholderText(),
        QStringLiteral("Enter data to send..."));

    const struct {
        const char* name;
        const char* text;
        int width; // 0: not fixed
    } buttons[] = {{"btn_connect", "Connect", 0}, {"btn_search_com", "Search", 60},
        {"btn_my_ip", "My IP", 60}, {"btn_send", "Send", 80}, {"btn_clear", "Clear Log", 100},
        {"btn_about", "About", 60}};
    for (const auto& b : buttons) {
        auto* button = child<QPushButton>(app, b.name);
        QCOMPARE(button->text(), QString::fromLatin1(b.text));
        // The size check is left out for Connect, whose width of 0 in the table means that the
        // layout decides.
        if (b.width)
            QCOMPARE(button->width(), b.width);
        // A fixed width still shows the whole caption.
        QVERIFY2(button->fontMetrics().horizontalAdvance(button->text())
                <= button->contentsRect().width(),
            b.name);
    }
    auto* connect_button = child<QPushButton>(app, "btn_connect");
    QCOMPARE(connect_button->height(), 40);
    QCOMPARE(centre_colour(connect_button), QColor("green"));

    auto* log = child<LogView>(app, "textbox");
    QCOMPARE(QFontInfo(log->font()).pointSize(), 13);
    // In a proportional font an i is much narrower than a W, so equal advances show a fixed pitch,
    // which keeps the hex columns in line.
    const QFontMetrics metrics(log->font()); // every column the same width
    QCOMPARE(
        metrics.horizontalAdvance(QLatin1Char('i')), metrics.horizontalAdvance(QLatin1Char('W')));
    QCOMPARE(log->text(), QString());
    // The log takes the user's typing.
    app.activateWindow();
    // The click gives the log the keyboard focus; the keys are then sent to it like a user's
    // typing.
    QTest::mouseClick(log->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
    QTest::keyClicks(log, QStringLiteral("ok"));
    QCOMPARE(log->text(), QStringLiteral("ok"));
}

// Received and sent bytes, status lines and times are each painted in their own colour.
void BreltoWindowTest::each_kind_of_text_is_painted_in_its_colour()
{
    // For each kind the log is cleared, checked to hold no pixel of that colour, written to and
    // checked again. The pixels found must therefore come from that one write.
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    auto* log = child<LogView>(app, "textbox");
    // settle() lets pending log text be drawn before the picture is taken. The 32-bit format makes
    // pixels opaque, so they compare directly with QColor::rgb().
    const auto painted = [&] {
        settle();
        return log->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    // Counts exact matches only. Edge pixels blended with the background do not count, so the
    // sample text needs strokes with some fully coloured pixels, as the straight ones of 1 and H
    // have.
    const auto pixels_of = [](const QImage& image, const char* colour) {
        const QRgb wanted = QColor(colour).rgb();
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                count += image.pixel(x, y) == wanted ? 1 : 0;
        return count;
    };
    // The bytes 0x11 appear as "11" in the hex display. The last row writes received data too but
    // looks for the grey of the time in front of it.
    const struct {
        const char* what;
        std::function<void()> write;
        const char* colour;
    } kinds[] = {
        {"received", [&] { app.on_data_received(Direction::rx, as_bytes("\x11\x11\x11")); },
            "#00FF00"},
        {"sent", [&] { app.on_data_received(Direction::tx, as_bytes("\x11\x11\x11")); }, "#00BFFF"},
        {"status", [&] { app.log_message("HHHH 1111"); }, "#FFA500"},
        {"time", [&] { app.on_data_received(Direction::rx, as_bytes("\x11")); }, "#888888"},
    };
    for (const auto& kind : kinds) {
        QTest::mouseClick(child<QPushButton>(app, "btn_clear"), Qt::LeftButton);
        QVERIFY2(pixels_of(painted(), kind.colour) == 0, kind.what);
        kind.write();
        QVERIFY2(pixels_of(painted(), kind.colour) > 0, kind.what);
    }
}

void BreltoWindowTest::controls_speak_to_screen_readers()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));

    // Asks the accessibility interface and not the widget's own properties, so the answer includes
    // what Qt derives from captions.
    auto name_of = [](QWidget* widget) {
        return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name);
    };
    auto description_of = [](QWidget* widget) {
        return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Description);
    };
    QCOMPARE(name_of(child<QLineEdit>(app, "entry_ip")), QStringLiteral("IP Address"));
    // The placeholder serves as the description, so the example address is spoken as well as
    // shown.
    QCOMPARE(description_of(child<QLineEdit>(app, "entry_ip")), QStringLiteral("127.0.0.1"));
    QCOMPARE(name_of(child<QLineEdit>(app, "entry_port")), QStringLiteral("Port"));
    QCOMPARE(name_of(child<SendEntry>(app, "entry_send")), QStringLiteral("Data to send"));
    QCOMPARE(name_of(child<LogView>(app, "textbox")), QStringLiteral("Traffic log"));
    QCOMPARE(description_of(child<QComboBox>(app, "cb_baudrate")), QStringLiteral("Baud Rate"));
    QCOMPARE(description_of(child<QComboBox>(app, "cb_display_format")),
        QStringLiteral("Display format"));
    QCOMPARE(name_of(child<SwitchButton>(app, "tcp_mode_switch")), QStringLiteral("Server Mode"));
    QVERIFY(QAccessible::queryAccessibleInterface(child<SwitchButton>(app, "tcp_mode_switch"))
                ->state()
                .checked);
    // A captioned button speaks its caption, so the name changes with it.
    auto* connect_button = child<QPushButton>(app, "btn_connect");
    // The name must not be set by hand: a fixed one would still say "Connect" after the caption
    // had changed.
    QVERIFY(connect_button->accessibleName().isEmpty());
    QCOMPARE(name_of(connect_button), QStringLiteral("Connect"));

    // Tab walks the controls in the order they stand.
    child<QRadioButton>(app, "rb_serial")->setFocus();
    QStringList visited;
    // Each round notes the focused control and then presses Tab, so 15 rounds give 15 names.
    // rb_tcp is missing because Tab stops only at the checked button of a radio group. The list
    // goes on after textbox, so Tab leaves the log instead of being typed into it.
    for (int i = 0; i < 15; ++i) {
        visited << QApplication::focusWidget()->objectName();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QCOMPARE(visited,
        QStringList({"rb_serial", "cb_com_port", "btn_search_com", "cb_baudrate", "cb_bytesize",
            "cb_parity", "btn_connect", "chk_auto_reconnect", "textbox", "cb_display_format",
            "chk_crlf", "entry_send", "btn_send", "btn_clear", "chk_autoscroll"}));
}

void BreltoWindowTest::mode_buttons_show_their_panel()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    auto* serial_panel = child<QFrame>(app, "serial_config_frame");
    auto* tcp_panel = child<QFrame>(app, "tcp_config_frame");

    QTest::mouseClick(child<QRadioButton>(app, "rb_tcp"), Qt::LeftButton);
    QCOMPARE(app.current_mode(), QStringLiteral("TCP/IP"));
    QVERIFY(tcp_panel->isVisible() && !serial_panel->isVisible());
    QCOMPARE(tcp_panel->geometry(), serial_panel->geometry()); // one cell, one panel at a time

    // Clicking the chosen button again must change nothing; a handler that toggled the panels
    // would fail here.
    QTest::mouseClick(child<QRadioButton>(app, "rb_tcp"), Qt::LeftButton); // already chosen
    QVERIFY(tcp_panel->isVisible() && !serial_panel->isVisible());

    QTest::mouseClick(child<QRadioButton>(app, "rb_serial"), Qt::LeftButton);
    QCOMPARE(app.current_mode(), QStringLiteral("Serial"));
    QVERIFY(serial_panel->isVisible() && !tcp_panel->isVisible());

    // Any mode other than "Serial" shows the TCP panel; neither button claims it.
    app.set_current_mode(QStringLiteral("serial"));
    // No button was clicked, so the handler is called directly to make the panels follow the mode
    // just set.
    app.on_mode_change();
    QVERIFY(tcp_panel->isVisible() && !serial_panel->isVisible());
    QVERIFY(!child<QRadioButton>(app, "rb_serial")->isChecked());
    QVERIFY(!child<QRadioButton>(app, "rb_tcp")->isChecked());
}

// The role switch, the CRLF box and the format box decide what Connect, Send and the log do,
// whether the switch was clicked or turned by keyboard; what the boxes hold is what the window
// saves, and a role text of another spelling, as a settings file may hold, turns the switch off
// and goes back to the file as it was.
void BreltoWindowTest::bound_values_decide_what_the_window_does()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    app.activateWindow();
    auto* role = child<SwitchButton>(app, "tcp_mode_switch");
    // The test plays the peer itself and listens on a free loopback port before the window is told
    // to call it.
    const UniqueFd listener = loopback::listen_any();
    choose_tcp(app, QStringLiteral("127.0.0.1"), loopback::port_of(listener.get()), true);
    QTest::mouseClick(role, Qt::LeftButton); // off: the window calls the peer
    press_connect(app);
    QVERIFY(app.is_connected());
    // The system completes a connection to a listening socket before accept is called, so the
    // window can already be connected here.
    const UniqueFd peer = loopback::accept_one(listener.get());

    QTest::mouseClick(child<QCheckBox>(app, "chk_crlf"), Qt::LeftButton); // off: no line end
    child<QComboBox>(app, "cb_display_format")->setCurrentIndex(1); // ASCII
    child<SendEntry>(app, "entry_send")->setText(QStringLiteral("AB"));
    QTest::mouseClick(child<QPushButton>(app, "btn_send"), Qt::LeftButton);
    // Asks for up to four bytes although two are due: "AB" with a CR and LF would be exactly four,
    // so an unwanted line end would show up in the comparison.
    QCOMPARE(loopback::receive(peer.get(), 4, std::chrono::milliseconds(500)), (Bytes{'A', 'B'}));
    // The newline ends the shared line. "AB" was sent without one, so "hi" lands right behind it,
    // although the two went in opposite directions.
    loopback::send_all(peer.get(), as_bytes("hi\n"));
    // No line end after the sent text, and what came back shows as text, not as 68 69.
    QTRY_COMPARE(log_lines(app).last().mid(13), QStringLiteral("ABhi"));
    // The same button disconnects when a connection is open, which frees the window for its turn
    // as a server.
    press_connect(app);

    role->setFocus();
    QTest::keyClick(role, Qt::Key_Space); // on again: the window listens
    const std::uint16_t port = serve_tcp_on_free_port(app);
    QVERIFY(app.is_connected());
    // The event for the new client is not in the log at once, so the check that follows keeps
    // trying while the event loop runs.
    const UniqueFd client = loopback::connect_to(port);
    QTRY_VERIFY(log_lines(app).last().startsWith(QStringLiteral("[Client Connected")));
    press_connect(app);

    QTest::mouseClick(child<QCheckBox>(app, "chk_autoscroll"), Qt::LeftButton);
    app.set_tcp_mode_var(QStringLiteral("Client"));
    QVERIFY(!role->isChecked());
    // The switch can show only two states, but the variable keeps the text. The odd spelling
    // therefore reaches the file unchanged instead of becoming "Client".
    app.set_tcp_mode_var(QStringLiteral("server")); // not the on value: the switch is off
    QVERIFY(!role->isChecked());
    // Closing saves the values. The file is then searched for single members, since the rest of
    // the line depends on the address and port used above.
    app.close();
    std::ifstream saved("brelto_config.json");
    const std::string line{std::istreambuf_iterator<char>(saved), {}};
    QVERIFY2(line.find(R"("tcp_mode": "server")") != std::string::npos, line.c_str());
    QVERIFY2(line.find(R"("append_crlf": false)") != std::string::npos, line.c_str());
    QVERIFY2(line.find(R"("display_format": "ASCII")") != std::string::npos, line.c_str());
    QVERIFY2(line.find(R"("autoscroll": false)") != std::string::npos, line.c_str());
}

// A worker thread raises events while the window belongs to the main thread. Nothing may be lost,
// reordered or given the wrong tag on the way.
void BreltoWindowTest::events_from_a_worker_keep_their_order_and_colours()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    constexpr int chunks = 2000;
    std::thread worker([&app] {
        for (int i = 0; i < chunks; ++i) {
            // Each chunk carries its own number, high byte first, so its place can be read from
            // the log: chunk 1999 is 0x07CF and appears as "07 CF".
            const std::uint8_t bytes[2] = {
                static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
            app.on_data_received(i % 2 ? Direction::rx : Direction::tx, bytes);
            // True for 0, 500, 1000 and 1500, which gives four status lines. That is where chunks
            // + 4 comes from in the line count.
            if (i % 500 == 0)
                app.on_data_received(Direction::info, as_bytes("[Client Connected: x]\n"));
        }
    });
    // The main thread handles no events while it waits here. The QTRY macro then runs the event
    // loop until all lines are in the log.
    worker.join();
    QTRY_COMPARE(app.log_view()->text().count(QLatin1Char('\n')), chunks + 4);

    const std::vector<LogRun> runs = app.log_view()->runs();
    int next = 0;
    // A data line takes two runs, its time and its bytes, so the body moves r on once more to
    // reach the bytes. A status line is a single run without a time.
    for (std::size_t r = 0; r < runs.size(); ++r) {
        if (runs[r].tag == LogTag::info) {
            QCOMPARE(runs[r].text, std::string("[Client Connected: x]\n"));
            continue;
        }
        QCOMPARE(runs[r].tag, LogTag::timestamp);
        QVERIFY(timestamp_pattern.match(QString::fromStdString(runs[r].text)).hasMatch());
        const LogRun& data = runs[++r];
        // Even numbers were raised as sent and odd ones as received, so the tag follows from the
        // number.
        QCOMPARE(data.tag, next % 2 ? LogTag::rx : LogTag::tx);
        char expected[16];
        std::snprintf(expected, sizeof expected, "%02X %02X\n", next >> 8, next & 0xFF);
        QCOMPARE(data.text, std::string(expected));
        ++next;
    }
    // The loop proves the order of the lines it finds; this proves that there are as many as were
    // raised.
    QCOMPARE(next, chunks);
}

// Neither settle() nor the event loop runs in this test. log_message() has to write the waiting
// data first, or "Disconnected." would stand above bytes that came before it.
void BreltoWindowTest::status_line_waits_for_events_raised_before_it()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.on_data_received(Direction::rx, as_bytes("A"));
    app.log_message("Disconnected.");
    const std::vector<LogRun> runs = app.log_view()->runs();
    // Three runs: the time, "41" for the letter A in hex, and the status line.
    QCOMPARE(runs.size(), std::size_t(3));
    QCOMPARE(runs[1], (LogRun{"41\n", LogTag::rx}));
    QCOMPARE(runs[2], (LogRun{"Disconnected.\n", LogTag::info}));
}

void BreltoWindowTest::autoscroll_off_leaves_the_view_where_the_user_put_it()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    QScrollBar* bar = app.log_view()->verticalScrollBar();
    // 300 lines are more than the view can show, so there is something to scroll.
    for (int i = 0; i < 300; ++i)
        app.on_data_received(Direction::rx, as_bytes("line"));
    settle();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum()); // Auto-Scroll on: the end is in view

    QTest::mouseClick(child<QCheckBox>(app, "chk_autoscroll"), Qt::LeftButton);
    // A place a third of the way down is neither end, so a jump to the top or to the bottom would
    // both be noticed.
    bar->setValue(bar->maximum() / 3);
    const int kept = bar->value();
    for (int i = 0; i < 300; ++i)
        app.on_data_received(Direction::rx, as_bytes("more"));
    settle();
    QCOMPARE(bar->value(), kept);

    bar->setValue(bar->maximum()); // at the end, and still it stays put
    const int at_end = bar->value();
    // Being at the end must not count as a wish to follow: the range grows while the value stays,
    // so the view is no longer at the end afterwards.
    for (int i = 0; i < 50; ++i)
        app.on_data_received(Direction::tx, as_bytes("more"));
    settle();
    QCOMPARE(bar->value(), at_end);
    QVERIFY(bar->maximum() > at_end);
}

// Clearing empties the view but does not end the line in progress. Text that continues that line
// gets no new time, and the next line does.
void BreltoWindowTest::clear_log_keeps_the_open_line()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    child<QComboBox>(app, "cb_display_format")->setCurrentText(QStringLiteral("ASCII"));
    // There is no newline at the end, so in text display the line stays open.
    app.on_data_received(Direction::rx, as_bytes("open"));
    settle();
    QTest::mouseClick(child<QPushButton>(app, "btn_clear"), Qt::LeftButton);
    QCOMPARE(app.log_view()->text(), QString());
    // One chunk gives three runs: the rest of the open line, a new time, and "next", which leaves
    // a line open again.
    app.on_data_received(Direction::rx, as_bytes("still\nnext"));
    settle();
    const std::vector<LogRun> runs = app.log_view()->runs();
    QCOMPARE(runs.size(), std::size_t(3));
    QCOMPARE(runs[0], (LogRun{"still\n", LogTag::rx})); // no time: the line was already open
    QCOMPARE(runs[1].tag, LogTag::timestamp);
    QCOMPARE(runs[2], (LogRun{"next", LogTag::rx}));
}

void BreltoWindowTest::text_display_follows_the_format_box()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    auto* format = child<QComboBox>(app, "cb_display_format");
    format->setCurrentText(QStringLiteral("ASCII"));
    // The carriage return neither ends the line nor shows in it: "01" later stands directly behind
    // "OK".
    app.on_data_received(Direction::rx, as_bytes("OK\r"));
    settle();
    format->setCurrentText(QStringLiteral("HEX"));
    app.on_data_received(Direction::rx, as_bytes("\x01"));
    // An empty chunk in hex display still gets a time and a line end. With the line before it,
    // splitting at the newlines gives three parts, the last one empty.
    app.on_data_received(Direction::tx, {});
    settle();
    const QStringList lines = app.log_view()->text().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].endsWith(QStringLiteral(" OK01"))); // hex continues the open text line
    QVERIFY(timestamp_pattern.match(lines[1]).hasMatch()); // an empty chunk: only its time
    QCOMPARE(lines[2], QString());
}

// Each typed text is close to a list entry, as its beginning or in another case, so a box that
// completes or corrects its input would change it.
void BreltoWindowTest::combo_boxes_hold_exactly_what_was_typed_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QStringList>("list"); // empty: the box's own list
    QTest::addColumn<QString>("typed");

    QTest::newRow("a baud rate that starts a listed one") << "cb_baudrate" << QStringList() << "1";
    QTest::newRow("a baud rate in the list's prefix") << "cb_baudrate" << QStringList() << "11520";
    QTest::newRow("parity in lower case") << "cb_parity" << QStringList() << "none";
    QTest::newRow("parity prefix") << "cb_parity" << QStringList() << "Ev";
    QTest::newRow("format in lower case") << "cb_display_format" << QStringList() << "hex";
    QTest::newRow("format prefix") << "cb_display_format" << QStringList() << "AS";
    // The longer name stands first in the list, so a search by prefix would find COM10 for the
    // typed COM1.
    QTest::newRow("a port that starts a listed one")
        << "cb_com_port" << QStringList({"COM10", "COM1"}) << "COM1";
    QTest::newRow("a port in other case") << "cb_com_port" << QStringList({"COM3"}) << "com3";
}

void BreltoWindowTest::combo_boxes_hold_exactly_what_was_typed()
{
    QFETCH(QString, box);
    QFETCH(QStringList, list);
    QFETCH(QString, typed);
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    app.activateWindow();
    // Only the port rows bring a list. They put it in the way a user would, through the port
    // search; the other boxes use their built-in entries.
    if (!list.isEmpty()) {
        app.set_port_lister([list] { return list; });
        QTest::mouseClick(child<QPushButton>(app, "btn_search_com"), Qt::LeftButton);
    }
    auto* combo = child<QComboBox>(app, box.toLatin1().constData());
    combo->setFocus();
    combo->lineEdit()->selectAll();
    // The old text is deleted first, so the keys that follow start from an empty field.
    QTest::keyClick(combo->lineEdit(), Qt::Key_Backspace);
    QTest::keyClicks(combo->lineEdit(), typed);
    QCOMPARE(combo->currentText(), typed);
    // Completion or correction can also happen when editing ends, so the text is compared again
    // after the focus has moved on.
    QTest::keyClick(combo->lineEdit(), Qt::Key_Tab); // focus leaves the box
    QVERIFY(!combo->hasFocus());
    QCOMPARE(combo->currentText(), typed);
    if (box == QLatin1String("cb_display_format"))
        QCOMPARE(app.display_format_var(), typed);

    // Choosing from the list still sets the text.
    if (combo->count() > 1) {
        combo->setFocus();
        // Alt and Down open the list of a combo box. Picking the last entry must still work, so
        // free typing has not cost the box its list. A box with a single entry skips this part.
        QTest::keyClick(combo, Qt::Key_Down, Qt::AltModifier);
        QTRY_VERIFY(combo->view()->isVisible());
        const QModelIndex last = combo->model()->index(combo->count() - 1, 0);
        combo->view()->setCurrentIndex(last);
        QTest::keyClick(combo->view(), Qt::Key_Return);
        QTRY_VERIFY(!combo->view()->isVisible());
        QCOMPARE(combo->currentText(), combo->itemText(combo->count() - 1));
    }
}

// Tries each control by mouse, by keyboard and by accessibility action. The effect must be the
// same, so a handler tied to only one of the three ways fails.
void BreltoWindowTest::every_control_acts_the_same_however_it_is_activated()
{
    // What each control does, seen from outside; prepare brings the window to where the control
    // can be reached.
    struct Control {
        const char* name;
        std::function<void(BreltoApp&)> prepare;
        // Must be false after prepare and true after the activation. A check that held from the
        // start would prove nothing, so the loop tests for both.
        std::function<bool(BreltoApp&)> acted;
    };
    auto to_tcp = [](BreltoApp& app) {
        QTest::mouseClick(child<QRadioButton>(app, "rb_tcp"), Qt::LeftButton);
    };
    // Looks at both panels, since a panel that opens without the other closing would also be
    // wrong.
    auto only_panel = [](BreltoApp& app, const char* shown, const char* hidden) {
        return child<QFrame>(app, shown)->isVisible() && !child<QFrame>(app, hidden)->isVisible();
    };
    const Control controls[] = {
        {"rb_tcp", [](BreltoApp&) {},
            [&](BreltoApp& app) {
                return app.current_mode() == QLatin1String("TCP/IP")
                    && only_panel(app, "tcp_config_frame", "serial_config_frame");
            }},
        {"rb_serial", to_tcp,
            [&](BreltoApp& app) {
                return app.current_mode() == QLatin1String("Serial")
                    && only_panel(app, "serial_config_frame", "tcp_config_frame");
            }},
        {"tcp_mode_switch", to_tcp,
            [](BreltoApp& app) { return app.tcp_mode_var() == QLatin1String("Client"); }},
        {"chk_crlf", [](BreltoApp&) {}, [](BreltoApp& app) { return !app.append_crlf_var(); }},
        {"chk_autoscroll", [](BreltoApp&) {}, [](BreltoApp& app) { return !app.autoscroll_var(); }},
        {"btn_clear", [](BreltoApp& app) { app.log_message("to be cleared"); },
            [](BreltoApp& app) { return app.log_view()->text().isEmpty(); }},
        {"btn_search_com",
            [](BreltoApp& app) {
                app.set_port_lister([] { return QStringList{QStringLiteral("/dev/ttyX")}; });
            },
            [](BreltoApp& app) {
                return log_lines(app) == QStringList{QStringLiteral("Found 1 COM ports.")};
            }},
        {"btn_my_ip",
            [&](BreltoApp& app) {
                to_tcp(app);
                app.set_ip_lookup_target("127.0.0.1");
            },
            [](BreltoApp& app) {
                return child<QLineEdit>(app, "entry_ip")->text() == QLatin1String("127.0.0.1");
            }},
        {"btn_send",
            [](BreltoApp& app) {
                // "zz" is not hex, so sending it leaves one error line in the log. That shows the
                // button acted without a connection being needed.
                child<SendEntry>(app, "entry_send")->setText(QStringLiteral("zz"));
            },
            [](BreltoApp& app) {
                return log_lines(app).size() == 1
                    && log_lines(app)[0].startsWith(QStringLiteral("Error parsing HEX data: "));
            }},
        {"btn_connect", [](BreltoApp&) {}, // no port chosen: refused
            [](BreltoApp& app) {
                return log_lines(app)
                    == QStringList{QStringLiteral("Error: Select a valid COM port.")};
            }},
        {"btn_about", [](BreltoApp&) {},
            [](BreltoApp& app) {
                return app.findChildren<QWidget*>(QStringLiteral("about_window")).size() == 1;
            }},
    };
    enum class Way { mouse, keyboard, accessible_action };
    const std::pair<Way, const char*> ways[] = {{Way::mouse, "clicked"},
        {Way::keyboard, "Space key"}, {Way::accessible_action, "accessible action"}};

    // Each pairing of control and way gets a new directory and window, so no state left by one
    // activation can pass for the effect of the next.
    for (const Control& control : controls) {
        for (const auto& [way, way_name] : ways) {
            const QByteArray what = QByteArray(control.name) + " by " + way_name;
            TempWorkdir workdir;
            BreltoApp app;
            app.show();
            QVERIFY(QTest::qWaitForWindowExposed(&app));
            app.activateWindow();
            control.prepare(app);
            auto* widget = child<QWidget>(app, control.name);
            QVERIFY2(!control.acted(app), what.constData());
            switch (way) {
            case Way::mouse:
                // Aims near the left edge at half height, where a radio button or check box has
                // its mark. The middle of a wide widget could lie beyond the part that takes
                // clicks.
                QTest::mouseClick(widget, Qt::LeftButton, {}, QPoint(8, widget->height() / 2));
                break;
            case Way::keyboard:
                // The focus is set directly and not reached by Tab; the order of Tab stops is
                // checked in another test.
                widget->setFocus();
                QTest::keyClick(widget, Qt::Key_Space);
                break;
            case Way::accessible_action: {
                // As a screen reader does: the first action the control offers (Toggle for a
                // radio button, a check box or the switch; Press for a push button).
                QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
                QVERIFY2(accessible && accessible->actionInterface(), what.constData());
                const QStringList actions = accessible->actionInterface()->actionNames();
                QVERIFY2(!actions.isEmpty(), what.constData());
                // The cast needs a button class. An entry in the table that is not a
                // QAbstractButton would give a null pointer here.
                const bool checkable = qobject_cast<QAbstractButton*>(widget)->isCheckable();
                QCOMPARE(actions.first(),
                    checkable ? QAccessibleActionInterface::toggleAction()
                              : QAccessibleActionInterface::pressAction());
                accessible->actionInterface()->doAction(actions.first());
                break;
            }
            }
            // An effect may arrive only after events have run, so the check is repeated until it
            // holds or the macro's time is up.
            QTRY_VERIFY2(control.acted(app), what.constData());
            // About stays on top of other windows, so it is closed before the next round opens its
            // window. In the other rounds the list is empty.
            for (QWidget* about : app.findChildren<QWidget*>(QStringLiteral("about_window")))
                about->close();
        }
    }
}

void BreltoWindowTest::only_the_data_bits_box_leans_left()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    // The port box fills column 1; the baud box keeps the grid's placement, centred in that
    // column, while the data bits box sits at its left edge.
    const QRect column = child<QComboBox>(app, "cb_com_port")->geometry();
    const QRect baud = child<QComboBox>(app, "cb_baudrate")->geometry();
    const QRect data_bits = child<QComboBox>(app, "cb_bytesize")->geometry();
    // Keeps the next checks meaningful: with more than 10 pixels to spare, a centred box starts
    // about 5 pixels or more from the edge and cannot be mistaken for one at the left.
    QVERIFY2(column.width() > baud.width() + 10, "the column is wider than the boxes");
    // One pixel is allowed because halving odd widths rounds.
    QVERIFY(qAbs(baud.center().x() - column.center().x()) <= 1);
    QCOMPARE(data_bits.x(), column.x());
    QCOMPARE(baud.width(), 100);
    QCOMPARE(data_bits.width(), 100);
}

// The class with Q_OBJECT is declared in a .cpp file, so the moc output is included at the end;
// without it the program would not link.
BRELTO_QTEST_MAIN(BreltoWindowTest)
#include "brelto_window_test.moc"
