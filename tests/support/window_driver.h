#pragma once

#include "app/logview/log_view.h"
#include "app/window/brelto_app.h"
#include "app/window/switch_button.h"
#include "support/event_loop.h"
#include "support/loopback.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QTest>

#include <cstdint>
#include <optional>
#include <string>

// Drives the real window the way a user does: by its controls' names, with the mouse.

template <typename Widget> Widget* child(const BreltoApp& app, const char* name)
{
    auto* widget = app.findChild<Widget*>(QString::fromLatin1(name));
    if (!widget)
        qFatal("no control named %s", name);
    return widget;
}

inline QStringList log_lines(const BreltoApp& app)
{
    return app.log_view()->text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

inline void choose_tcp(BreltoApp& app, const QString& ip, std::uint16_t port, bool server)
{
    QTest::mouseClick(child<QRadioButton>(app, "rb_tcp"), Qt::LeftButton);
    child<QLineEdit>(app, "entry_ip")->setText(ip);
    child<QLineEdit>(app, "entry_port")->setText(QString::number(port));
    auto* role = child<SwitchButton>(app, "tcp_mode_switch");
    if (role->isChecked() != server)
        QTest::mouseClick(role, Qt::LeftButton);
}

// Types a device path into the port box, as a user may for a port the list does not show.
inline void choose_serial_port(BreltoApp& app, const std::string& device_path)
{
    child<QComboBox>(app, "cb_com_port")->setCurrentText(QString::fromStdString(device_path));
}

inline void press_connect(BreltoApp& app)
{
    QTest::mouseClick(child<QPushButton>(app, "btn_connect"), Qt::LeftButton);
}

// Has the window serve TCP on a free port of 127.0.0.1 and presses Connect; gives the port.
inline std::uint16_t serve_tcp_on_free_port(BreltoApp& app)
{
    const std::uint16_t port = loopback::free_port();
    choose_tcp(app, QStringLiteral("127.0.0.1"), port, true);
    press_connect(app);
    return port;
}

// Starts a test program again (this one unless told otherwise) as a child process that plays
// `role`: its main looks at BRELTO_TEST_CHILD. A port goes to BRELTO_TEST_PORT, for
// open_window_connected_to_parent. The child works in the caller's working directory unless
// the caller set another on `child`.
inline void start_child_role(QProcess& child, const char* role,
    std::optional<std::uint16_t> port = std::nullopt,
    const QString& program = QCoreApplication::applicationFilePath())
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("BRELTO_TEST_CHILD"), QString::fromLatin1(role));
    if (port)
        environment.insert(QStringLiteral("BRELTO_TEST_PORT"), QString::number(*port));
    child.setProcessEnvironment(environment);
    child.start(program, {});
}

// In the parent: starts a child window playing `role` that connects to a listener here as
// open_window_connected_to_parent does; gives the connection it made, or none when the child did
// not start.
inline UniqueFd start_child_window_connected_here(QProcess& window, const char* role)
{
    const UniqueFd listener = loopback::listen_any();
    start_child_role(window, role, loopback::port_of(listener.get()));
    if (!window.waitForStarted())
        return {};
    return loopback::accept_one(listener.get(), std::chrono::seconds(10));
}

// In a child process: a window that has connected as a TCP client to 127.0.0.1 on the port the
// parent put in BRELTO_TEST_PORT, and closes itself on delete; nullptr when the connect failed.
inline BreltoApp* open_window_connected_to_parent()
{
    auto* app = new BreltoApp;
    app->setAttribute(Qt::WA_DeleteOnClose);
    app->show();
    choose_tcp(*app, QStringLiteral("127.0.0.1"),
        static_cast<std::uint16_t>(qEnvironmentVariableIntValue("BRELTO_TEST_PORT")), false);
    press_connect(*app);
    if (app->is_connected())
        return app;
    delete app;
    return nullptr;
}
