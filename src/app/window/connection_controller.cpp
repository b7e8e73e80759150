#include "app/window/connection_controller.h"

#include "core/transport/serial_backend.h"
#include "core/transport/tcp_backend.h"

#include <utility>

namespace {

// One callable out of several lambdas, the one that takes the transport given.
template <typename... Lambdas> struct Overloaded : Lambdas... {
    using Lambdas::operator()...;
};

} // namespace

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

ConnectionController::~ConnectionController() = default;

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
