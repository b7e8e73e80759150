#include "app/window/connection_controller.h"

#include "core/transport/serial_backend.h"
#include "core/transport/tcp_backend.h"

#include <QMetaObject>
#include <QObject>

#include <mutex>
#include <utility>

namespace {

// One callable out of several lambdas, the one that takes the transport given.
template <typename... Lambdas> struct Overloaded : Lambdas... {
    using Lambdas::operator()...;
};

} // namespace

struct ConnectionController::EndPost {
    std::mutex mutex; // guards receiver
    QObject* receiver = nullptr; // cleared as the controller goes
};

ConnectionController::ConnectionController(const std::shared_ptr<EventQueue>& queue)
    : _serial(std::make_unique<SerialBackend>(EventQueue::callback_into(queue))),
      _tcp(std::make_unique<TcpBackend>(EventQueue::callback_into(queue)))
{
    // A peer can send faster than any screen can show: when the log falls far behind, the worker
    // stops reading and the bytes wait in the system, which makes a TCP peer, a pseudo-terminal's
    // writer or a USB device wait too. The log takes in far more than a UART's line rate (12 Mbaud
    // is 1.5 MB/s) even in one-byte chunks, so the gate closes only for a writer faster than that.
    if (*queue->flow_gate()) {
        _serial->set_flow_gate(queue->flow_gate());
        _tcp->set_flow_gate(queue->flow_gate());
    }
}

ConnectionController::~ConnectionController()
{
    if (_end_post) {
        // Ends posted before this are dropped with the receiver's pending events.
        std::lock_guard lock(_end_post->mutex);
        _end_post->receiver = nullptr;
    }
}

void ConnectionController::watch_link_ends(
    QObject* receiver, std::function<void(const LinkEnd&)> on_end)
{
    _end_post = std::make_shared<EndPost>();
    _end_post->receiver = receiver;
    _on_link_end = std::move(on_end);
}

// The transports' next start reports its end tagged with its number; only the number of the
// start still open is handed on.
void ConnectionController::_watch_this_start()
{
    const std::uint64_t number = ++_start_number;
    if (!_end_post)
        return;
    LinkEndCallback report = [this, post = _end_post, number](const LinkEnd& end) {
        std::lock_guard lock(post->mutex);
        if (!post->receiver)
            return;
        // Runs on the UI thread while the receiver, and so this controller, still exists.
        QMetaObject::invokeMethod(
            post->receiver,
            [this, number, end] {
                if (number == _start_number && _connected && _on_link_end)
                    _on_link_end(end);
            },
            Qt::QueuedConnection);
    };
    _serial->set_link_end_callback(report);
    _tcp->set_link_end_callback(std::move(report));
}

// The one place where the mode picks a transport.
template <typename Use>
decltype(auto) ConnectionController::_transport_of(ConnectionMode mode, Use&& use)
{
    if (mode == ConnectionMode::serial)
        return use(*_serial);
    return use(*_tcp);
}

StartResult ConnectionController::start(ConnectionMode mode, const PanelTexts& texts)
{
    _watch_this_start();
    StartResult result = _transport_of(mode,
        Overloaded{[&](SerialBackend& serial) {
                       return serial.start(
                           texts.com_port, texts.baudrate, texts.bytesize, texts.parity);
                   },
            [&](TcpBackend& tcp) { return tcp.start(texts.ip, texts.port, texts.role); }});
    if (result.success)
        _connected = true;
    return result;
}

void ConnectionController::stop(ConnectionMode mode)
{
    _transport_of(mode, [](auto& transport) { transport.stop(); });
    _connected = false;
    ++_start_number; // what the stopped start still reports is not handed on
}

SendQueued ConnectionController::send(ConnectionMode mode, Bytes bytes)
{
    return _transport_of(
        mode, [&](auto& transport) { return transport.queue_send(std::move(bytes)); });
}

SendQueued ConnectionController::send(
    ConnectionMode mode, std::size_t expected_bytes, SendQueue::Maker make)
{
    return _transport_of(mode,
        [&](auto& transport) { return transport.queue_send(expected_bytes, std::move(make)); });
}

SendProgress ConnectionController::send_progress(ConnectionMode mode)
{
    return _transport_of(mode, [](const auto& transport) { return transport.send_progress(); });
}
