// Opens the real window, feeds it a short session of traffic as the transports would report it,
// and saves a picture of the window to the path given as the only argument.
#include "app/theme/theme.h"
#include "app/window/brelto_app.h"
#include "app/window/send_entry.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTimer>

#include <cstdio>

namespace {

// Hands log lines and events straight to the window in the order a session would produce them.
// Widgets are looked up by object name, and findChild gives null for an unknown one, so these
// strings must match the names set in the window.
void feed_session(BreltoApp& app)
{
    // click() also emits the clicked signal, as a user's press would, which setChecked() does not.
    app.findChild<QRadioButton*>(QStringLiteral("rb_tcp"))->click();
    app.findChild<QLineEdit*>(QStringLiteral("entry_ip"))->setText(QStringLiteral("0.0.0.0"));
    app.findChild<QLineEdit*>(QStringLiteral("entry_port"))->setText(QStringLiteral("5020"));
    app.log_message("Starting TCP/IP Connection (Server) on 0.0.0.0:5020...");
    app.log_message("Success: Listening as Server on 0.0.0.0:5020");
    app.on_data_received(Direction::info, as_bytes("[Client Connected: 127.0.0.1:50412]\n"));
    app.on_data_received(Direction::rx, as_bytes("Hello"));
    const std::uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    app.on_data_received(Direction::tx, request);
    const std::uint8_t reply[] = {0x01, 0x03, 0x14, 0x00, 0x64, 0x00, 0xC8, 0x01, 0x2C, 0x01, 0x90,
        0x01, 0xF4, 0x02, 0x58, 0x02, 0xBC, 0x03, 0x20, 0x03, 0x84, 0x03, 0xE8, 0xB5, 0x3F};
    app.on_data_received(Direction::rx, reply);
    QCoreApplication::processEvents(); // shown in hexadecimal before the format changes
    app.findChild<QComboBox*>(QStringLiteral("cb_display_format"))
        ->setCurrentText(QStringLiteral("ASCII"));
    app.on_data_received(Direction::tx, as_bytes("AT+VERSION?\r\n"));
    app.on_data_received(Direction::rx, as_bytes("VERSION 2.4.1\r\nOK\r\n"));
    app.on_data_received(Direction::info, as_bytes("[Connection Closed]\n"));
    // Only fills the field, so the picture shows a command typed but not yet sent.
    app.findChild<SendEntry*>(QStringLiteral("entry_send"))->setText(QStringLiteral("AT+VERSION?"));
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    // Checked after QApplication is built, because Qt removes the options it recognises from argc
    // and argv. What remains must be the program name and one path.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
        return 2;
    }
    apply_dark_theme(application);
    BreltoApp app;
    app.show();
    feed_session(app);
    // Arguments arrive in the system's local encoding, so a path with non-ASCII letters needs this
    // conversion.
    const QString output = QString::fromLocal8Bit(argv[1]);
    // The timer fires only once exec() runs, which leaves the event loop 1.5 seconds to lay out
    // and paint the window. The path is captured by value, the window by reference, as it outlives
    // the loop.
    QTimer::singleShot(1500, &app, [&app, output] {
        if (!app.grab().save(output))
            std::fprintf(stderr, "could not write %s\n", qPrintable(output));
        // Reached whether or not the save worked, so the tool ends by itself.
        QApplication::quit();
    });
    return QApplication::exec();
}
