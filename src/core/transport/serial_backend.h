#pragma once

#include "core/base/flow_gate.h"
#include "core/base/traffic.h"
#include "core/transport/link_end.h"
#include "core/transport/serial_line.h"
#include "core/transport/transport_link.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

struct ModemCalls; // the platform's, in its serial_port.h

// Owns one serial port for the window: opens it with the user's line settings, runs a worker that
// reports every batch of received bytes as an rx event, writes bytes on request and reports them
// as tx events, and closes the port.
//
// start(), stop(), queue_send(), send() and the queries are called from one thread (the UI
// thread). The worker calls data_callback(rx, ...) on its own thread; the sender writes queued
// sends on its own and calls data_callback(tx, ...) there for each piece the device took; send()
// calls it on the caller's thread. Between a successful start() and stop() the backend owns the
// port, a wake-up descriptor, the worker and the sender; a failed start() leaves none of them
// behind.
class SerialBackend {
public:
    explicit SerialBackend(DataCallback data_callback);
    ~SerialBackend(); // stops

    // True from a successful start() until stop(), also after the worker ended on its own
    // (the device was removed): the port is still open until the user disconnects.
    bool is_connected() const { return _link.is_connected(); }

    // The texts exactly as the window's controls hold them. Refused while a port is open: stop()
    // first. On failure the open port state is unchanged and msg is the error's description.
    StartResult start(std::string_view port, std::string_view baudrate, std::string_view bytesize,
        std::string_view parity);

    // Wakes the worker, waits up to 1 s for it, then closes the port. Harmless when idle.
    void stop();

    // Hands the bytes to the sender and returns at once: they go out after the sends queued
    // before them, each piece the device takes reported as a tx event as it goes. A send the
    // device stops taking for the stall limit, or that fails, ends with what went out shown and
    // nothing more said; stop() ends it at once. Nowhere while idle; full when the sends waiting
    // hold SendQueue's bound already.
    SendQueued queue_send(Bytes raw_bytes);
    // The same for bytes that make() gives on the sender's thread when their turn comes (see
    // SendQueue::Maker), about expected_bytes of them.
    SendQueued queue_send(std::size_t expected_bytes, SendQueue::Maker make);
    // How far the queued sends have got.
    SendProgress send_progress() const;

    // Writes every byte, blocking while the line drains, then raises the tx event. False when not
    // connected (nothing written, no event), on a write error, when the device took nothing for
    // the stall limit, 5 s unless set below (what it took stays sent, no event), or when the
    // callback throws.
    bool send(std::span<const std::uint8_t> raw_bytes);
    // Shortens the no-progress limit of send(); meant for tests.
    void set_send_stall_limit(std::chrono::milliseconds limit);

    // From the next start() on, the worker stops reading while the gate is closed and waits for it
    // to open (or for stop()): the bytes wait in the system, and the device's writer with them.
    // Without a gate it reads whatever waits, as fast as it comes.
    void set_flow_gate(std::shared_ptr<FlowGate> gate) { _link.set_flow_gate(std::move(gate)); }
    // From the next start() on, a worker that ends on its own (the device removed, a read error)
    // says so through end, on its own thread; stop() never does.
    void set_link_end_callback(LinkEndCallback end) { _link.set_link_end_callback(std::move(end)); }

    // The stop bits ("1", "1.5", "2") and flow control ("None", "RTS/CTS", "XON/XOFF") of the
    // next start(); until set, 1 stop bit and no flow control. Another text is refused with its
    // description, and the options stay as they were.
    Result<void> set_line_options(std::string_view stop_bits, std::string_view flow_control);

    // Raise or lower DTR or RTS, or start or end a break, on the open port, at once; on failure
    // the platform's text. Until one is called, the lines stay as opening the port left them.
    // Neither waits: the caller times the break, and stop() ends one still on.
    Result<void> set_modem_line(ModemLine line, bool raised);
    Result<void> set_break(bool on);
    // Where the ports of later starts make those calls; meant for tests (see ModemCalls).
    void set_modem_calls(std::shared_ptr<const ModemCalls> calls) { _modem = std::move(calls); }

private:
    struct Session;

    // The worker's body. It co-owns the session, so a worker that outlives stop()'s wait still has
    // its port, wake-up and callback until it ends.
    static void _listen_thread(Session& session);

    LineOptions _options;
    std::shared_ptr<const ModemCalls> _modem; // the system's when empty
    TransportLink<Session> _link; // its session is set while the port is open
    bool _break_on = false; // set_break(true) held the line, and nothing has ended it yet
};
