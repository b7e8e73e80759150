/*
 * Builds a small modeless dialog for a serial line and turns its widgets into calls on the serial
 * backend. A changed combo box sends both line options together, while the check boxes and the
 * break button act on the port right away. Failures go to the log callback. set_port_open() keeps
 * the controls, the break timer and the remembered port state in step, so it has to be called
 * whenever the port opens or closes.
 */
#include "app/window/line_control.h"

#include "app/qt_text/utf8_qstring.h"
#include "core/transport/serial_backend.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>

#include <chrono>

namespace {

// How long Send Break holds the line, as a terminal's break lasts.
constexpr std::chrono::milliseconds break_length{250};

// The box is made without a parent; the grid layout it is later added to hands it to the dialog,
// which then owns it.
QComboBox* new_combo(const char* name, const QString& label, const QStringList& items)
{
    auto* combo = new QComboBox;
    combo->setObjectName(QString::fromLatin1(name));
    combo->addItems(items);
    // The box speaks its current text; the description says what it chooses.
    combo->setAccessibleDescription(label);
    return combo;
}

QLabel* new_label(const QString& text, QWidget* buddy)
{
    auto* label = new QLabel(text);
    label->setBuddy(buddy);
    return label;
}

} // namespace

// The dialog has to be built before the action is connected, being the context object of that
// connection, and before set_port_open(), which works on the widgets and the timer made there.
LineControl::LineControl(SerialBackend& serial, Log log, QWidget* window)
    : QObject(window), _serial(serial), _log(std::move(log))
{
    _action = new QAction(QStringLiteral("Line Control…"), window);
    _action->setObjectName(QStringLiteral("action_line_control"));
    _action->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L));
    _action->setShortcutContext(Qt::WindowShortcut);
    // An action's shortcut works only once the action belongs to a widget.
    window->addAction(_action);
    _build(window);
    connect(_action, &QAction::triggered, _dialog, [this] {
        _dialog->show();
        _dialog->raise();
        _dialog->activateWindow();
    });
    set_port_open(false);
}

void LineControl::_build(QWidget* window)
{
    _dialog = new QDialog(window);
    _dialog->setObjectName(QStringLiteral("line_control_dialog"));
    _dialog->setWindowTitle(QStringLiteral("Line Control"));
    _dialog->setModal(false);

    cb_stop_bits = new_combo("cb_stop_bits", QStringLiteral("Stop Bits"),
        {QStringLiteral("1"), QStringLiteral("1.5"), QStringLiteral("2")});
    cb_flow_control = new_combo("cb_flow_control", QStringLiteral("Flow Control"),
        {QStringLiteral("None"), QStringLiteral("RTS/CTS"), QStringLiteral("XON/XOFF")});
    auto* note =
        new QLabel(QStringLiteral("Stop bits and flow control apply from the next start."));
    note->setObjectName(QStringLiteral("lbl_line_options_note"));
    note->setWordWrap(true);
    chk_dtr = new QCheckBox(QStringLiteral("DTR"));
    chk_dtr->setObjectName(QStringLiteral("chk_dtr"));
    chk_rts = new QCheckBox(QStringLiteral("RTS"));
    chk_rts->setObjectName(QStringLiteral("chk_rts"));
    btn_send_break = new QPushButton(QStringLiteral("Send Break"));
    btn_send_break->setObjectName(QStringLiteral("btn_send_break"));

    auto* grid = new QGridLayout(_dialog);
    grid->addWidget(new_label(QStringLiteral("Stop Bits:"), cb_stop_bits), 0, 0);
    grid->addWidget(cb_stop_bits, 0, 1);
    grid->addWidget(new_label(QStringLiteral("Flow Control:"), cb_flow_control), 1, 0);
    grid->addWidget(cb_flow_control, 1, 1);
    grid->addWidget(note, 2, 0, 1, 2);
    grid->addWidget(chk_dtr, 3, 0);
    grid->addWidget(chk_rts, 3, 1);
    grid->addWidget(btn_send_break, 4, 0, 1, 2);

    // Connected after the lists were filled, so that adding the items sends nothing to the
    // transport.
    connect(cb_stop_bits, &QComboBox::currentTextChanged, this, &LineControl::_apply_options);
    connect(cb_flow_control, &QComboBox::currentTextChanged, this, &LineControl::_apply_options);
    // Toggled, not clicked: assistive technology toggles a check box without clicking it.
    connect(chk_dtr, &QCheckBox::toggled, this, [this](bool on) { _set_line(chk_dtr, on); });
    connect(chk_rts, &QCheckBox::toggled, this, [this](bool on) { _set_line(chk_rts, on); });
    connect(btn_send_break, &QPushButton::clicked, this, &LineControl::_send_break);
    _break_timer = new QTimer(this);
    _break_timer->setSingleShot(true);
    _break_timer->setInterval(break_length);
    connect(_break_timer, &QTimer::timeout, this, &LineControl::_end_break);
}

QString LineControl::stop_bits() const
{
    return cb_stop_bits->currentText();
}

QString LineControl::flow_control() const
{
    return cb_flow_control->currentText();
}

// A choice that differs from the one shown already sends the options through currentTextChanged:
// going from "1" and "None" to "2" and "RTS/CTS" sends "2" with "None" first, then the full pair.
// The closing call is for choices equal to those shown, which emit no signal.
void LineControl::set_options(const QString& stop_bits, const QString& flow_control)
{
    if (const int index = cb_stop_bits->findText(stop_bits); index >= 0)
        cb_stop_bits->setCurrentIndex(index);
    if (const int index = cb_flow_control->findText(flow_control); index >= 0)
        cb_flow_control->setCurrentIndex(index);
    _apply_options();
}

// Called with true during a break it leaves Send Break disabled, since the timer still runs.
// Called with false it stops the timer and disables all three controls.
void LineControl::set_port_open(bool open)
{
    if (open) {
        // No call: this is what the system did as it opened the port.
        const QSignalBlocker dtr(chk_dtr);
        const QSignalBlocker rts(chk_rts);
        chk_dtr->setChecked(true);
        chk_rts->setChecked(true);
    }
    _port_open = open;
    if (!open)
        _break_timer->stop(); // closing the port ended the break
    chk_dtr->setEnabled(open);
    chk_rts->setEnabled(open);
    btn_send_break->setEnabled(open && !_break_timer->isActive());
}

void LineControl::_apply_options()
{
    // The lists hold only texts the transport takes; a refusal would be a fault here.
    if (auto set = _serial.set_line_options(to_utf8(stop_bits()), to_utf8(flow_control())); !set)
        _log("Error: " + set.error());
}

// Runs after the box has already changed, so a refusal has to undo the box as well as report the
// error.
void LineControl::_set_line(QCheckBox* box, bool raised)
{
    const ModemLine line = box == chk_dtr ? ModemLine::dtr : ModemLine::rts;
    const auto set = _serial.set_modem_line(line, raised);
    if (set)
        return;
    _log("Error: Could not " + std::string(raised ? "raise " : "lower ") + to_utf8(box->text())
        + ": " + set.error());
    // The line is as it was: so is the box.
    const QSignalBlocker quiet(box);
    // With signals unblocked this would emit toggled again and ask the transport for the opposite
    // level. After a refused raise the box goes from checked back to unchecked.
    box->setChecked(!raised);
}

// The button stays disabled while the break is timed, so a second one cannot start on top of it.
// When the start is refused, neither the button nor the timer changes.
void LineControl::_send_break()
{
    if (auto started = _serial.set_break(true); !started) {
        _log("Error: Could not send a break: " + started.error());
        return;
    }
    btn_send_break->setEnabled(false);
    _break_timer->start();
}

// Reached only by the timer's timeout. The button comes back even when ending the break failed,
// which lets the user send another.
void LineControl::_end_break()
{
    if (!_port_open)
        return;
    if (auto ended = _serial.set_break(false); !ended)
        _log("Error: Could not end the break: " + ended.error());
    btn_send_break->setEnabled(true);
}
