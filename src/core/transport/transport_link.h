#pragma once

#include "core/base/flow_gate.h"
#include "core/base/result.h"
#include "core/base/system_error.h"
#include "core/base/traffic.h"
#include "core/base/wake.h"
#include "core/transport/bounded_worker.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

// What a transport's worker co-owns with its transport, beside the port or sockets of one start():
// the callback, the flow gate, the stop flag and the wake-up the worker polls. Each transport's
// own session derives from it and adds what it opened. The UI thread sets it up; from then on the
// worker reads it, and stop() clears the flag and signals the wake-up.
class WorkerSession {
public:
    WorkerSession(std::shared_ptr<const DataCallback> callback, std::shared_ptr<FlowGate> gate,
        WakeFd wake_fd = WakeFd{})
        : wake(std::move(wake_fd)), _data_callback(std::move(callback)), _flow_gate(std::move(gate))
    {
    }
    WorkerSession(const WorkerSession&) = delete;
    WorkerSession& operator=(const WorkerSession&) = delete;

    // Hands an event to the callback: on the worker for rx and info, on the sender for tx. False
    // when the callback threw; the step that raised the event then fails.
    bool raise(Direction direction, std::span<const std::uint8_t> raw_data) const
    {
        return raise_event(*_data_callback, direction, raw_data);
    }

    // Worker's thread, before each read. Behind a closed gate the bytes wait in the system, and
    // the peer's or the device's writer with them, until the consumer has caught up. True when the
    // worker may read (no gate, or the gate is open); false when stop() woke it: it then ends.
    bool wait_for_gate() const
    {
        while (_flow_gate && !_flow_gate->is_open()) {
            if (!_flow_gate->wait_for_room(wake) || !running)
                return false;
        }
        return true;
    }

    std::atomic<bool> running{true};
    const WakeFd wake; // signalled once, by stop()

private:
    const std::shared_ptr<const DataCallback> _data_callback;
    const std::shared_ptr<FlowGate> _flow_gate; // may be empty
};

// The plumbing a transport shares with every other: the callback and the flow gate its sessions
// take, the limit of a stalled send, and the worker that runs on the current session. A transport
// holds one and adds only what its port or sockets need: how to open them, the worker's body and
// how to write. Session derives from WorkerSession.
//
// Owner's thread only (the UI thread). Between a successful start() and stop() the link holds the
// session and its worker; a failed start() leaves neither behind.
template <typename Session> class TransportLink {
public:
    // A send that hands nothing to the system for this long gives up: the far side stopped reading.
    static constexpr std::chrono::seconds default_send_stall_limit{5};
    // How long stop() waits for the worker before leaving it to finish on its own.
    static constexpr std::chrono::milliseconds stop_wait{1000};

    explicit TransportLink(DataCallback data_callback)
        : _data_callback(std::make_shared<const DataCallback>(std::move(data_callback)))
    {
        assert(*_data_callback);
    }
    TransportLink(const TransportLink&) = delete;
    TransportLink& operator=(const TransportLink&) = delete;
    ~TransportLink() { stop(); }

    // True from a successful start() until stop(), also after the worker ended on its own: what
    // the session opened stays open until the user disconnects.
    bool is_connected() const noexcept { return _session != nullptr; }

    // One connection at a time: replacing an open one would lose it even when the new one fails.
    // The first step of a start, before anything is opened.
    Result<void> check_idle() const
    {
        if (is_connected())
            return system_failure(EBUSY);
        return {};
    }

    // A new session that shares this link's callback and gate; args follow them to its
    // constructor.
    template <typename... Args> std::shared_ptr<Session> make_session(Args&&... args) const
    {
        return std::make_shared<Session>(_data_callback, _flow_gate, std::forward<Args>(args)...);
    }

    // Runs body(*session) on a new thread, which co-owns the session; from then on the session is
    // the current one, and the outcome is confirmation, the text the user reads. When no thread
    // could be made the session is let go, closing what it holds.
    Result<std::string> start(
        std::shared_ptr<Session> session, void (*body)(Session&), std::string confirmation)
    {
        assert(!_session);
        if (auto started = _worker.start([session, body] { body(*session); }); !started)
            return started.failure();
        _session = std::move(session);
        return confirmation;
    }

    // Clears the flag, wakes the worker, waits up to stop_wait for it, and only then lets go of the
    // session: a descriptor closed under poll() could pass to the next open(). A worker that
    // outlives the wait still holds the session, whose descriptors close when it lets go.
    // Harmless when idle.
    void stop()
    {
        if (!_session)
            return;
        _session->running = false;
        _session->wake.signal();
        _worker.join_or_release(stop_wait);
        _session.reset();
    }

    // The current session, from a successful start() until stop(); null while idle.
    Session* session() const noexcept { return _session.get(); }

    // Writes raw_bytes through write(session, raw_bytes, stall_limit) on the caller's thread, then
    // raises the tx event. False, with no event, when idle or when the write failed; false also
    // when the callback throws, although the bytes went out.
    template <typename Write>
    bool send(std::span<const std::uint8_t> raw_bytes, Write&& write) const
    {
        Session* current = session();
        if (!current || !write(*current, raw_bytes, _send_stall_limit))
            return false;
        return current->raise(Direction::tx, raw_bytes);
    }

    // From the next start() on, the worker stops reading while the gate is closed and waits for it
    // to open (or for stop()). Without a gate it reads whatever waits, as fast as it comes.
    void set_flow_gate(std::shared_ptr<FlowGate> gate) { _flow_gate = std::move(gate); }
    // Shortens the no-progress limit of send(); meant for tests.
    void set_send_stall_limit(std::chrono::milliseconds limit) { _send_stall_limit = limit; }

private:
    std::shared_ptr<const DataCallback> _data_callback;
    std::shared_ptr<FlowGate> _flow_gate;
    std::chrono::milliseconds _send_stall_limit = default_send_stall_limit;
    std::shared_ptr<Session> _session; // set from a successful start() until stop()
    BoundedWorker _worker;
};
