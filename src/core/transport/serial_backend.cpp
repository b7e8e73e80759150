#include "core/transport/serial_backend.h"

#include "core/transport/serial_line.h"
#include "core/transport/serial_port.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t read_chunk_bytes = 64 * 1024;

} // namespace

// Everything the worker touches, shared with it for as long as either needs it: the port, beside
// what every transport's worker has.
struct SerialBackend::Session : WorkerSession {
    Session(std::shared_ptr<const DataCallback> callback, std::shared_ptr<FlowGate> gate,
        WakeFd wake_fd, SerialPort open_port)
        : WorkerSession(std::move(callback), std::move(gate), std::move(wake_fd)),
          port(std::move(open_port))
    {
    }

    // The sender writes to the port for as long as it is open.
    const SerialPort* send_target() const { return &port; }

    SerialPort port;
};

SerialBackend::SerialBackend(DataCallback data_callback) : _link(std::move(data_callback)) {}

SerialBackend::~SerialBackend() = default; // the link stops

StartResult SerialBackend::start(std::string_view port, std::string_view baudrate,
    std::string_view bytesize, std::string_view parity)
{
    if (auto idle = _link.check_idle(); !idle)
        return idle.failure();

    // The texts come straight from the window: blanks and leading zeros are allowed.
    auto line = parse_line_settings(baudrate, bytesize, parity);
    if (!line)
        return line.failure();
    line->stop_bits = _options.stop_bits;
    line->flow_control = _options.flow_control;

    WakeFd wake;
    if (!wake)
        return wake_failure();
    auto opened =
        SerialPort::open(std::string(port), *line, _modem ? _modem : ModemCalls::system());
    if (!opened)
        return opened.failure();

    // Should no worker start, the port closes with the session.
    return _link.start(_link.make_session(std::move(wake), *std::move(opened)), &_listen_thread,
        "Connected successfully");
}

void SerialBackend::stop()
{
    if (_break_on)
        (void)set_break(false); // the device must not see a line held in break for good
    _link.stop(); // the port closes once the worker no longer polls it
}

SendQueued SerialBackend::queue_send(Bytes raw_bytes)
{
    return _link.queue_send(std::move(raw_bytes));
}

SendQueued SerialBackend::queue_send(std::size_t expected_bytes, SendQueue::Maker make)
{
    return _link.queue_send(expected_bytes, std::move(make));
}

SendProgress SerialBackend::send_progress() const
{
    return _link.send_progress();
}

void SerialBackend::set_send_stall_limit(std::chrono::milliseconds limit)
{
    _link.set_send_stall_limit(limit);
}

bool SerialBackend::send(std::span<const std::uint8_t> raw_bytes)
{
    return _link.send(raw_bytes,
        [](const Session& session, std::span<const std::uint8_t> bytes,
            std::chrono::milliseconds stall_limit) {
            return session.port.write_all(bytes, stall_limit);
        });
}

Result<void> SerialBackend::set_line_options(
    std::string_view stop_bits, std::string_view flow_control)
{
    const auto options = parse_line_options(stop_bits, flow_control);
    if (!options)
        return options.failure();
    _options = *options;
    return {};
}

Result<void> SerialBackend::set_modem_line(ModemLine line, bool raised)
{
    if (const Session* session = _link.session())
        return session->port.set_modem_line(line, raised);
    return Failure{"No serial port is open"};
}

Result<void> SerialBackend::set_break(bool on)
{
    const Session* session = _link.session();
    if (!session)
        return Failure{"No serial port is open"};
    Result<void> set = session->port.set_break(on);
    if (set || !on)
        _break_on = on && set.ok();
    return set;
}

void SerialBackend::_listen_thread(Session& session)
{
    // Any error ends the worker without a word in the log, and so does an exception from the
    // callback; a device that went, or a failed read or wait, is reported as the link's end.
    std::vector<std::uint8_t> buffer(read_chunk_bytes);
    while (session.running) {
        // Behind the gate the bytes wait in the system: a pseudo-terminal's or a USB device's
        // writer is held back, and a UART keeps its line rate, far below what the log takes in.
        if (!session.wait_for_gate())
            return; // stop() woke us
        const SerialPort::Wait wait = session.port.wait(session.wake);
        if (!session.running)
            return;
        if (wait.failed) {
            session.report_end(LinkEnd::Kind::link_lost, wait.error);
            return;
        }
        if (wait.woken)
            session.wake.clear();
        if (!wait.readable && !wait.hung_up)
            continue;
        // Read before acting on a hang-up: the last bytes can arrive with it.
        const auto in_order = session.hold_order();
        const SerialPort::Read got = session.port.read_waiting(buffer);
        if (got.count > 0 && !session.raise(Direction::rx, std::span(buffer).first(got.count)))
            return;
        // A hung-up pty keeps reporting POLLHUP: with nothing left to read, that is the end.
        if (got.ended || (got.count == 0 && wait.hung_up)) {
            session.report_end(LinkEnd::Kind::link_lost,
                got.error.empty() ? std::string(device_hung_up_reason) : got.error);
            return;
        }
    }
}
