#include "app/window/brelto_app.h"
#include "app/window/send_history.h"
#include "core/text/hex_input.h"
#include "core/transport/serial_backend.h"
#include "core/transport/tcp_backend.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

namespace {

std::string utf8(const QString& text)
{
    return text.toStdString();
}

// The parity letter of the start line: N for "None" (and for no text at all), else the first
// character of the text.
QString parity_letter(const QString& parity)
{
    if (parity == QLatin1String("None") || parity.isEmpty())
        return QStringLiteral("N");
    const int length = parity.at(0).isHighSurrogate() && parity.size() > 1 ? 2 : 1;
    return parity.left(length);
}

// UTF-8 of typed text; a character that cannot be encoded (a lone surrogate) becomes '?'.
Bytes encode_typed_text(const QString& text)
{
    Bytes bytes;
    bytes.reserve(static_cast<std::size_t>(text.size()));
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t code = text.at(i).unicode();
        if (QChar::isHighSurrogate(code) && i + 1 < text.size()
            && text.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        } else if (QChar::isSurrogate(code)) {
            bytes.push_back('?');
            continue;
        }
        const std::string encoded = QString::fromUcs4(&code, 1).toStdString();
        bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    }
    return bytes;
}

} // namespace

void BreltoApp::toggle_connection()
{
    if (_is_connected)
        stop_connection();
    else
        start_connection();
}

void BreltoApp::start_connection()
{
    StartResult result;
    // The worker may raise events (a client, a peer's greeting) before start() returns: the
    // outcome line goes before them all.
    LogFeed::Mark started{};
    if (_current_mode == QLatin1String("Serial")) {
        const QString port = cb_com_port->currentText();
        const QString baudrate = cb_baudrate->currentText();
        const QString bytesize = cb_bytesize->currentText();
        const QString parity = cb_parity->currentText();
        if (port.isEmpty() || port == QLatin1String("No ports found")) {
            log_message("Error: Select a valid COM port.");
            return;
        }
        log_message(utf8(QStringLiteral("Starting Serial Connection on %1 at %2,%3,%4,1...")
                             .arg(port, baudrate, bytesize, parity_letter(parity))));
        started = _feed->mark();
        result = serial_backend->start(utf8(port), utf8(baudrate), utf8(bytesize), utf8(parity));
    } else {
        const QString ip = entry_ip->text();
        const QString port = entry_port->text();
        if (ip.isEmpty() || port.isEmpty()) {
            log_message("Error: Enter IP and Port.");
            return;
        }
        log_message(utf8(QStringLiteral("Starting TCP/IP Connection (%1) on %2:%3...")
                             .arg(_tcp_mode, ip, port)));
        started = _feed->mark();
        // In the client role this blocks until the connect succeeds or the system gives up.
        result = tcp_backend->start(utf8(ip), utf8(port), utf8(_tcp_mode));
    }

    if (!result.success) {
        _feed->write_message_at(started, "Failed to connect: " + result.msg, LogTag::info);
        return;
    }
    _is_connected = true;
    _set_connected_look(true);
    rb_serial->setEnabled(false);
    rb_tcp->setEnabled(false);
    btn_search_com->setEnabled(false);
    _feed->write_message_at(started, "Success: " + result.msg, LogTag::info);
}

void BreltoApp::stop_connection()
{
    if (_current_mode == QLatin1String("Serial"))
        serial_backend->stop();
    else
        tcp_backend->stop();
    _is_connected = false;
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
    Bytes bytes;
    if (display_format_var() == QLatin1String("ASCII")) {
        bytes = encode_typed_text(input);
        if (append_crlf_var()) {
            bytes.push_back('\r');
            bytes.push_back('\n');
        }
    } else {
        Result<Bytes> parsed = parse_hex_input(utf8(input));
        if (!parsed) {
            log_message("Error parsing HEX data: " + parsed.error());
            return;
        }
        bytes = *std::move(parsed);
    }
    // A send with nowhere to go, or one that fails, leaves no trace; a sent chunk shows as tx.
    if (_current_mode == QLatin1String("Serial"))
        serial_backend->send(bytes);
    else
        tcp_backend->send(bytes);
}
