#include "app/window/brelto_app.h"
#include "app/window/line_control.h"
#include "core/base/unique_fd.h"
#include "core/settings/extras_file.h"
#include "support/app_test_main.h"
#include "support/pty_pair.h"
#include "support/temp_workdir.h"
#include "support/window_driver.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QPushButton>
#include <QTest>

#include <fcntl.h>
#include <termios.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Opens Line Control with its key, as the user does; gives its window.
QDialog* open_line_control(BreltoApp& app)
{
    QTest::keyClick(&app, Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
    auto* dialog = app.findChild<QDialog*>(QStringLiteral("line_control_dialog"));
    if (!dialog || !dialog->isVisible() || !QTest::qWaitForWindowExposed(dialog))
        qFatal("Line Control did not open");
    return dialog;
}

template <typename Widget> Widget* control(QDialog* dialog, const char* name)
{
    auto* widget = dialog->findChild<Widget*>(QString::fromLatin1(name));
    if (!widget)
        qFatal("no control named %s", name);
    return widget;
}

void choose_line_options(QDialog* dialog, const QString& stop_bits, const QString& flow_control)
{
    control<QComboBox>(dialog, "cb_stop_bits")->setCurrentText(stop_bits);
    control<QComboBox>(dialog, "cb_flow_control")->setCurrentText(flow_control);
}

} // namespace

// Line Control: the stop bits and flow control of the next start, DTR, RTS and the break on the
// open port, in a window of its own that leaves the serial panel as it is.
class BreltoLineControlTest : public QObject {
    Q_OBJECT
private slots:
    void the_start_line_names_the_stop_bits_the_line_gets_data();
    void the_start_line_names_the_stop_bits_the_line_gets();
    void modem_lines_and_break_act_on_the_open_port_only();
    void the_options_survive_a_restart_and_leave_the_settings_file_alone();
};

void BreltoLineControlTest::the_start_line_names_the_stop_bits_the_line_gets_data()
{
    QTest::addColumn<QString>("stop_bits");
    QTest::addColumn<QString>("flow_control");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<uint>("cflag"); // of CSTOPB | CRTSCTS
    QTest::addColumn<uint>("iflag"); // of IXON | IXOFF
    const QString connected = QStringLiteral("Success: Connected successfully");
    QTest::newRow("defaults") << "1"
                              << "None" << connected << 0u << 0u;
    QTest::newRow("two stop bits, RTS/CTS")
        << "2"
        << "RTS/CTS" << connected << uint{CSTOPB | CRTSCTS} << 0u;
    QTest::newRow("XON/XOFF") << "1"
                              << "XON/XOFF" << connected << 0u << uint{IXON | IXOFF};
    QTest::newRow("one and a half stop bits")
        << "1.5"
        << "None"
        << "Failed to connect: 1.5 stop bits are not supported on this system" << 0u << 0u;
}

void BreltoLineControlTest::the_start_line_names_the_stop_bits_the_line_gets()
{
    QFETCH(QString, stop_bits);
    QFETCH(QString, flow_control);
    QFETCH(QString, outcome);
    QFETCH(uint, cflag);
    QFETCH(uint, iflag);
    TempWorkdir workdir;
    PtyPair device;
    const UniqueFd probe = open_probe(device.slave_path());
    QVERIFY(probe);
    BreltoApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    QDialog* dialog = open_line_control(app);
    choose_line_options(dialog, stop_bits, flow_control);

    choose_serial_port(app, device.slave_path());
    press_connect(app);
    const QString port = QString::fromStdString(device.slave_path());
    QCOMPARE(log_lines(app),
        QStringList({QStringLiteral("Starting Serial Connection on %1 at 115200,8,N,%2...")
                         .arg(port, stop_bits),
            outcome}));
    if (!app.is_connected())
        return;
    const termios tio = read_termios(probe);
    QCOMPARE(uint(tio.c_cflag & (CSTOPB | CRTSCTS)), cflag);
    QCOMPARE(uint(tio.c_iflag & (IXON | IXOFF)), iflag);
}

void BreltoLineControlTest::modem_lines_and_break_act_on_the_open_port_only()
{
    TempWorkdir workdir;
    PtyPair device;
    BreltoApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    QDialog* dialog = open_line_control(app);
    auto* dtr = control<QCheckBox>(dialog, "chk_dtr");
    auto* rts = control<QCheckBox>(dialog, "chk_rts");
    auto* send_break = control<QPushButton>(dialog, "btn_send_break");
    QVERIFY(!dtr->isEnabled() && !rts->isEnabled() && !send_break->isEnabled());

    choose_serial_port(app, device.slave_path());
    press_connect(app);
    QVERIFY(app.is_connected());
    QVERIFY(dtr->isEnabled() && rts->isEnabled() && send_break->isEnabled());
    QVERIFY(dtr->isChecked() && rts->isChecked());

    // A pseudo-terminal has no modem lines: the refusal goes to the log in the system's words,
    // and the box shows the line as it still is. A click and assistive technology's toggle act
    // alike.
    const QString refused = QString::fromLocal8Bit(std::strerror(ENOTTY));
    // On its box: the row is wider than the box and its caption.
    QTest::mouseClick(dtr, Qt::LeftButton, {}, QPoint(6, dtr->height() / 2));
    QTRY_COMPARE(log_lines(app).last(), QStringLiteral("Error: Could not lower DTR: ") + refused);
    QVERIFY(dtr->isChecked());
    rts->toggle();
    QTRY_COMPARE(log_lines(app).last(), QStringLiteral("Error: Could not lower RTS: ") + refused);
    QVERIFY(rts->isChecked());
    // It takes a break as done: nothing comes between the last refusal and the disconnect. The
    // button waits while the break lasts, and the window does not.
    QTest::mouseClick(send_break, Qt::LeftButton);
    QVERIFY(!send_break->isEnabled());
    QTRY_VERIFY(send_break->isEnabled());
    QTest::mouseClick(send_break, Qt::LeftButton); // and a break still on ends with the port
    press_connect(app);
    QTRY_COMPARE(log_lines(app).last(), QStringLiteral("Disconnected."));
    QCOMPARE(log_lines(app).at(log_lines(app).size() - 2),
        QStringLiteral("Error: Could not lower RTS: ") + refused);
    QVERIFY(!dtr->isEnabled() && !rts->isEnabled() && !send_break->isEnabled());
    // The TCP modes have no line to control.
    choose_tcp(app, QStringLiteral("127.0.0.1"), loopback::free_port(), true);
    press_connect(app);
    QVERIFY(app.is_connected());
    QVERIFY(!dtr->isEnabled() && !send_break->isEnabled());
}

void BreltoLineControlTest::the_options_survive_a_restart_and_leave_the_settings_file_alone()
{
    TempWorkdir workdir;
    std::string settings_at_defaults;
    {
        BreltoApp app;
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        open_line_control(app);
        app.close();
        settings_at_defaults = read_file("brelto_config.json");
        QVERIFY(!std::filesystem::exists("brelto_extras.json"));
    }
    {
        BreltoApp app;
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        choose_line_options(
            open_line_control(app), QStringLiteral("2"), QStringLiteral("XON/XOFF"));
        app.close();
    }
    QCOMPARE(read_file("brelto_config.json"), settings_at_defaults);
    const ExtrasRead kept = load_extras_file("brelto_extras.json");
    QVERIFY(kept.outcome.ok());
    QCOMPARE(kept.extras.stop_bits, std::string("2"));
    QCOMPARE(kept.extras.flow_control, std::string("XON/XOFF"));

    PtyPair device;
    const UniqueFd probe = open_probe(device.slave_path());
    BreltoApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    QDialog* dialog = open_line_control(app);
    QCOMPARE(control<QComboBox>(dialog, "cb_stop_bits")->currentText(), QStringLiteral("2"));
    QCOMPARE(
        control<QComboBox>(dialog, "cb_flow_control")->currentText(), QStringLiteral("XON/XOFF"));
    choose_serial_port(app, device.slave_path());
    press_connect(app);
    QVERIFY(app.is_connected());
    QVERIFY(log_lines(app).first().endsWith(QStringLiteral(" at 115200,8,N,2...")));
    QCOMPARE(uint(read_termios(probe).c_iflag & IXON), uint{IXON});
}

BRELTO_QTEST_MAIN(BreltoLineControlTest)
#include "brelto_line_control_test.moc"
