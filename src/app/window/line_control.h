#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <string>

class QAction;
class QCheckBox;
class QComboBox;
class QDialog;
class QPushButton;
class QTimer;
class QWidget;
class SerialBackend;

// Line Control: the serial line beyond the window's panel, in a small window of its own that stays
// open beside the main one. The stop bits and flow control go to the serial transport for its next
// start; DTR, RTS and Send Break act on the open port at once and are offered only while one is.
// Until the user touches DTR or RTS nothing is asked of them: they stay as opening the port left
// them, which is raised on the systems the window runs on. UI thread only.
class LineControl : public QObject {
    Q_OBJECT
public:
    using Log = std::function<void(const std::string& line)>;

    // log writes a status line to the window's log; the window holds the transport.
    LineControl(SerialBackend& serial, Log log, QWidget* window);

    // "Line Control…", with its key: shows the window.
    QAction* action() const { return _action; }
    QDialog* dialog() const { return _dialog; }

    // The stop bits ("1", "1.5", "2") and flow control ("None", "RTS/CTS", "XON/XOFF") chosen.
    QString stop_bits() const;
    QString flow_control() const;
    // Chooses them, as kept from an earlier run; a text the lists lack leaves that choice as it is.
    void set_options(const QString& stop_bits, const QString& flow_control);
    // A serial port was opened or closed: DTR, RTS and Send Break follow. On opening, DTR and RTS
    // show raised again.
    void set_port_open(bool open);

private:
    void _build(QWidget* window);
    void _apply_options();
    void _set_line(QCheckBox* box, bool raised);
    // Send Break: the line is held in the break state for break_length, timed here, so the
    // window never waits for it.
    void _send_break();
    void _end_break();

    SerialBackend& _serial;
    const Log _log;
    QAction* _action = nullptr;
    QDialog* _dialog = nullptr;
    QComboBox* cb_stop_bits = nullptr;
    QComboBox* cb_flow_control = nullptr;
    QCheckBox* chk_dtr = nullptr;
    QCheckBox* chk_rts = nullptr;
    QPushButton* btn_send_break = nullptr;
    QTimer* _break_timer = nullptr; // runs while a break is on
    bool _port_open = false;
};
