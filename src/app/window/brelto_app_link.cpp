#include "app/qt_text/utf8_qstring.h"
#include "app/window/brelto_app.h"

#include <QAccessible>
#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <chrono>

namespace {

// How long Auto-Reconnect waits before each try.
constexpr std::chrono::milliseconds reconnect_every{1000};

} // namespace

// The Auto-Reconnect box under the connect button, and under it what became of a link that ended
// on its own. The log and the button say nothing of such an end; this is the one place that does.
void BreltoApp::_build_link_state(QBoxLayout* connect_cell)
{
    chk_auto_reconnect = new QCheckBox(QStringLiteral("Auto-Reconnect"), top_frame);
    chk_auto_reconnect->setObjectName(QStringLiteral("chk_auto_reconnect"));
    chk_auto_reconnect->setToolTip(
        QStringLiteral("Try a lost serial or TCP client link again every second until it is back"));
    connect(chk_auto_reconnect, &QCheckBox::toggled, this, [this](bool on) {
        if (on)
            _reconnect_if_asked();
        else
            _reconnect_timer->stop(); // Disconnect still ends the wait
    });
    lbl_link_state = new QLabel(top_frame);
    lbl_link_state->setObjectName(QStringLiteral("lbl_link_state"));
    lbl_link_state->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lbl_link_state->hide();
    connect_cell->addWidget(chk_auto_reconnect, 0, Qt::AlignHCenter);
    connect_cell->addWidget(lbl_link_state, 0, Qt::AlignHCenter);

    _reconnect_timer = new QTimer(this);
    _reconnect_timer->setSingleShot(true);
    _reconnect_timer->setInterval(reconnect_every);
    connect(_reconnect_timer, &QTimer::timeout, this, &BreltoApp::_try_reconnect);
    _connection.watch_link_ends(this, [this](const LinkEnd& end) { _link_ended(end); });
}

void BreltoApp::_link_ended(const LinkEnd& end)
{
    if (end.kind == LinkEnd::Kind::client_lost) {
        // The server waits on for the next client.
        _show_link_state(QStringLiteral("Client lost: %1").arg(from_utf8(end.reason)));
        return;
    }
    _show_link_state(QStringLiteral("Link lost: %1").arg(from_utf8(end.reason)));
    _link_lost = true;
    _reconnect_if_asked();
}

// The text is the label's name; the connect button, where the focus is after connecting, says it
// in its description, so a screen reader there hears it change.
void BreltoApp::_show_link_state(const QString& text)
{
    if (text == lbl_link_state->text())
        return;
    lbl_link_state->setText(text);
    lbl_link_state->setVisible(!text.isEmpty());
    QAccessibleEvent changed(lbl_link_state, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
    btn_connect->setAccessibleDescription(text);
}

// A lost serial or TCP client link, with the box ticked: what it left open closes, quietly, and a
// try follows every second. A server waits for its callers by itself.
void BreltoApp::_reconnect_if_asked()
{
    if (!_link_lost || !chk_auto_reconnect->isChecked() || !_started_with)
        return;
    const StartedWith& lost = *_started_with;
    if (lost.mode == ConnectionMode::tcp && lost.texts.role == "Server")
        return;
    if (!_reconnecting) {
        _connection.stop(lost.mode);
        _reconnecting = true;
    }
    if (!_reconnect_timer->isActive())
        _reconnect_timer->start();
}

void BreltoApp::_try_reconnect()
{
    if (!_reconnecting)
        return;
    // A copy: a successful start replaces what it was made from.
    const StartedWith lost = *_started_with;
    if (!_start_with(lost.mode, lost.texts, lost.starting)) {
        if (chk_auto_reconnect->isChecked())
            _reconnect_timer->start();
        return;
    }
    _reconnecting = false;
    _link_lost = false;
    _show_link_state({});
}
