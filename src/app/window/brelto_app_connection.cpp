#include "app/qt_text/utf8_qstring.h"
#include "app/window/brelto_app.h"
#include "app/window/line_control.h"
#include "app/window/send_entry.h"
#include "app/window/send_history.h"
#include "core/text/hex_input.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <chrono>

namespace {

// A send that lasts longer than this shows how far it has got.
constexpr std::chrono::milliseconds show_progress_after{1000};

// The parity letter of the start line: N for "None" (and for no text at all), else the first
// character of the text.
QString parity_letter(const QString& parity)
{
    if (parity == QLatin1String("None") || parity.isEmpty())
        return QStringLiteral("N");
    const int length = parity.at(0).isHighSurrogate() && parity.size() > 1 ? 2 : 1;
    return parity.left(length);
}

// Appends the UTF-8 bytes of one code point.
void append_utf8(char32_t code, Bytes& bytes)
{
    if (code < 0x80) {
        bytes.push_back(static_cast<std::uint8_t>(code));
    } else if (code < 0x800) {
        bytes.push_back(static_cast<std::uint8_t>(0xC0 | (code >> 6)));
        bytes.push_back(static_cast<std::uint8_t>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        bytes.push_back(static_cast<std::uint8_t>(0xE0 | (code >> 12)));
        bytes.push_back(static_cast<std::uint8_t>(0x80 | ((code >> 6) & 0x3F)));
        bytes.push_back(static_cast<std::uint8_t>(0x80 | (code & 0x3F)));
    } else {
        bytes.push_back(static_cast<std::uint8_t>(0xF0 | (code >> 18)));
        bytes.push_back(static_cast<std::uint8_t>(0x80 | ((code >> 12) & 0x3F)));
        bytes.push_back(static_cast<std::uint8_t>(0x80 | ((code >> 6) & 0x3F)));
        bytes.push_back(static_cast<std::uint8_t>(0x80 | (code & 0x3F)));
    }
}

// UTF-8 of typed text; a character that cannot be encoded (a lone surrogate) becomes '?'. No
// allocation per character: a pasted dump of megabytes turns into bytes at once.
Bytes encode_typed_text(const QString& text)
{
    // Written in place, one block of the final size's order: a pasted dump costs its bytes once.
    Bytes bytes(static_cast<std::size_t>(text.size()));
    const ushort* units = text.utf16();
    qsizetype ascii = 0;
    while (ascii < text.size() && units[ascii] < 0x80) {
        bytes[static_cast<std::size_t>(ascii)] = static_cast<std::uint8_t>(units[ascii]);
        ++ascii;
    }
    bytes.resize(static_cast<std::size_t>(ascii));
    for (qsizetype i = ascii; i < text.size(); ++i) {
        char32_t code = text.at(i).unicode();
        if (QChar::isHighSurrogate(code) && i + 1 < text.size()
            && text.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        } else if (QChar::isSurrogate(code)) {
            code = U'?';
        }
        append_utf8(code, bytes);
    }
    return bytes;
}

} // namespace

void BreltoApp::toggle_connection()
{
    if (is_connected() || _reconnecting)
        stop_connection();
    else
        start_connection();
}

ConnectionController::PanelTexts BreltoApp::_panel_texts() const
{
    return {to_utf8(cb_com_port->currentText()), to_utf8(cb_baudrate->currentText()),
        to_utf8(cb_bytesize->currentText()), to_utf8(cb_parity->currentText()),
        to_utf8(entry_ip->text()), to_utf8(entry_port->text()), to_utf8(_tcp_mode)};
}

// The line that announces a start from the panel of the mode, or nothing once the reason the
// panel cannot start one is logged.
std::optional<QString> BreltoApp::_start_line()
{
    if (_mode.mode() == ConnectionMode::serial) {
        const QString port = cb_com_port->currentText();
        if (port.isEmpty() || port == QLatin1String("No ports found")) {
            log_message("Error: Select a valid COM port.");
            return std::nullopt;
        }
        // The stop bits come from the line control: "1" unless the user chose otherwise.
        return QStringLiteral("Starting Serial Connection on %1 at %2,%3,%4,%5...")
            .arg(port, cb_baudrate->currentText(), cb_bytesize->currentText(),
                parity_letter(cb_parity->currentText()), _line_control->stop_bits());
    }
    const QString ip = entry_ip->text();
    const QString port = entry_port->text();
    if (ip.isEmpty() || port.isEmpty()) {
        log_message("Error: Enter IP and Port.");
        return std::nullopt;
    }
    return QStringLiteral("Starting TCP/IP Connection (%1) on %2:%3...").arg(_tcp_mode, ip, port);
}

void BreltoApp::start_connection()
{
    const std::optional<QString> starting = _start_line();
    if (!starting)
        return;
    _show_link_state({});
    _start_with(_mode.mode(), _panel_texts(), *starting);
}

bool BreltoApp::_start_with(
    ConnectionMode mode, const ConnectionController::PanelTexts& texts, const QString& starting)
{
    log_message(to_utf8(starting));
    // The worker may raise events (a client, a peer's greeting) before start() returns: the
    // outcome line goes before them all.
    const LogFeed::Mark started = _feed->mark();
    const auto [success, msg] = _connection.start(mode, texts);
    if (!success) {
        _feed->write_message_at(started, "Failed to connect: " + msg, LogTag::info);
        return false;
    }
    _started_with = StartedWith{mode, texts, starting};
    _set_connected_look(true);
    rb_serial->setEnabled(false);
    rb_tcp->setEnabled(false);
    btn_search_com->setEnabled(false);
    _feed->write_message_at(started, "Success: " + msg, LogTag::info);
    return true;
}

void BreltoApp::stop_connection()
{
    _connection.stop(_mode.mode()); // a send under way ends at once, the rest is dropped
    _reconnecting = false;
    _link_lost = false;
    _reconnect_timer->stop();
    _show_link_state({});
    _show_send_progress();
    _set_connected_look(false);
    rb_serial->setEnabled(true);
    rb_tcp->setEnabled(true);
    btn_search_com->setEnabled(true);
    log_message("Disconnected.");
}

void BreltoApp::send_data()
{
    const QString input = entry_send->text();
    if (input.isEmpty())
        return;
    _send_history->record(input);
    // A send with nowhere to go, or one that fails, leaves no trace; each piece that goes out
    // shows as tx as it goes.
    const bool was_sending = send_progress().busy();
    SendQueued queued = SendQueued::nowhere;
    if (display_format_var() == QLatin1String("ASCII")) {
        // The text turns into bytes on the sender's thread: a pasted dump of megabytes costs the
        // window nothing. An ASCII text becomes as many bytes as it has characters.
        const bool crlf = append_crlf_var();
        const auto expected = static_cast<std::size_t>(input.size()) + (crlf ? 2 : 0);
        queued = _connection.send(_mode.mode(), expected, [input, crlf] {
            Bytes bytes = encode_typed_text(input);
            if (crlf) {
                bytes.push_back('\r');
                bytes.push_back('\n');
            }
            return bytes;
        });
    } else {
        Result<Bytes> parsed = parse_hex_input(to_utf8(input));
        if (!parsed) {
            log_message("Error parsing HEX data: " + parsed.error());
            return;
        }
        queued = _connection.send(_mode.mode(), *std::move(parsed));
    }
    switch (queued) {
    case SendQueued::queued:
        if (!was_sending)
            _watch_sending();
        break;
    case SendQueued::full:
        log_message("Error: Send refused: the sends waiting to go out already hold "
            + std::to_string(SendQueue::default_capacity_bytes >> 20)
            + " MiB; send again once they have gone.");
        break;
    case SendQueued::nowhere:
        break;
    }
    // The text stays; selected, the next typing replaces it and Return sends it again.
    entry_send->selectAll();
}

void BreltoApp::_watch_sending()
{
    _sending_since.start();
    _send_progress_timer->start();
}

void BreltoApp::_show_send_progress()
{
    const SendProgress progress = send_progress();
    if (!progress.busy()) {
        _send_progress_timer->stop();
        lbl_send_progress->hide();
        return;
    }
    if (!_send_progress_timer->isActive())
        _watch_sending(); // a send queued behind one that has since ended
    if (_sending_since.elapsed() < show_progress_after.count())
        return;
    lbl_send_progress->setText(
        QStringLiteral("Sent %1 of %2 bytes").arg(progress.sent).arg(progress.total));
    lbl_send_progress->show();
}
