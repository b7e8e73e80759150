#include "core/transport/serial_backend.h"

#include "core/base/system_error.h"
#include "core/transport/posix/serial_port.h"
#include "core/transport/serial_line.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t read_chunk_bytes = 64 * 1024;

} // namespace

// Everything the worker touches, shared with it for as long as either needs it.
struct SerialBackend::Session {
    Session(SerialPort open_port, WakeFd wake_fd, std::shared_ptr<const DataCallback> callback,
        std::shared_ptr<FlowGate> gate)
        : port(std::move(open_port)), wake(std::move(wake_fd)), data_callback(std::move(callback)),
          flow_gate(std::move(gate))
    {
    }

    SerialPort port;
    WakeFd wake;
    std::shared_ptr<const DataCallback> data_callback;
    std::shared_ptr<FlowGate> flow_gate; // may be empty
    std::atomic<bool> running{true};
};

SerialBackend::SerialBackend(DataCallback data_callback)
    : _data_callback(std::make_shared<const DataCallback>(std::move(data_callback)))
{
    assert(*_data_callback);
}

SerialBackend::~SerialBackend()
{
    stop();
}

bool SerialBackend::is_connected() const
{
    return _worker.session() != nullptr;
}

StartResult SerialBackend::start(std::string_view port, std::string_view baudrate,
    std::string_view bytesize, std::string_view parity)
{
    // One port at a time: replacing an open port would lose it even when the new one fails.
    if (is_connected())
        return {false, system_error_text(EBUSY)};

    // The texts come straight from the window: blanks and leading zeros are allowed.
    const auto line = parse_line_settings(baudrate, bytesize, parity);
    if (!line)
        return {false, line.error()};

    WakeFd wake;
    if (!wake)
        return {false, system_error_text(errno)};
    auto opened = SerialPort::open(std::string(port), *line);
    if (!opened)
        return {false, opened.error()};

    auto session =
        std::make_shared<Session>(*std::move(opened), std::move(wake), _data_callback, _flow_gate);
    if (auto started = _worker.start(std::move(session), &_listen_thread); !started)
        return {false, started.error()}; // the port closes with the session
    return {true, "Connected successfully"};
}

void SerialBackend::stop()
{
    _worker.stop(); // the port closes once the worker no longer polls it
}

bool SerialBackend::send(std::span<const std::uint8_t> raw_bytes)
{
    const Session* session = _worker.session();
    if (!session)
        return false;
    if (!session->port.write_all(raw_bytes, _send_stall_limit))
        return false;
    // A throwing callback fails the send, although the bytes went out.
    return raise_event(*session->data_callback, Direction::tx, raw_bytes);
}

void SerialBackend::_listen_thread(Session& session)
{
    // Any error ends the worker without a word; so does an exception from the callback.
    std::vector<std::uint8_t> buffer(read_chunk_bytes);
    while (session.running) {
        // Behind the gate the bytes wait in the system: a pseudo-terminal's or a USB device's
        // writer is held back, and a UART keeps its line rate, far below what the log takes in.
        if (session.flow_gate && !session.flow_gate->is_open()) {
            if (!session.flow_gate->wait_for_room(session.wake))
                return; // stop() woke us
            continue;
        }
        const SerialPort::Wait wait = session.port.wait(session.wake);
        if (wait.failed || !session.running)
            return;
        if (wait.woken)
            session.wake.clear();
        if (!wait.readable && !wait.hung_up)
            continue;
        // Read before acting on a hang-up: the last bytes can arrive with it.
        const SerialPort::Read got = session.port.read_waiting(buffer);
        if (got.count > 0
            && !raise_event(
                *session.data_callback, Direction::rx, std::span(buffer).first(got.count)))
            return;
        // A hung-up pty keeps reporting POLLHUP: with nothing left to read, that is the end.
        if (got.ended || (got.count == 0 && wait.hung_up))
            return;
    }
}
