#pragma once

#include "core/base/flow_gate.h"
#include "core/base/result.h"
#include "core/base/system_error.h"
#include "core/base/traffic.h"
#include "core/base/wake.h"
#include "core/base/write_steps.h"
#include "core/transport/bounded_worker.h"
#include "core/transport/link_end.h"
#include "core/transport/send_queue.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

// What a transport's worker and sender co-own with their transport, beside the port or sockets of
// one start(): the callback, the flow gate, the stop flag, the wake-up both poll, and the sends
// waiting to go out. Each transport's own session derives from it and adds what it opened. The UI
// thread sets it up and queues sends; from then on the worker and the sender read it, and stop()
// clears the flag, closes the send queue and signals the wake-up.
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

    // Held across a system call that moves bytes (a read, a write) and the event that reports
    // them, by the worker and the sender alike: the log then keeps the order in which the system
    // moved them, and a peer's answer never shows before what it answers. Both calls never block.
    std::unique_lock<std::mutex> hold_order() const { return std::unique_lock(_order_mutex); }

    std::chrono::milliseconds send_stall_limit() const
    {
        return std::chrono::milliseconds(_send_stall_limit_ms.load());
    }
    void set_send_stall_limit(std::chrono::milliseconds limit)
    {
        _send_stall_limit_ms = limit.count();
    }

    // Worker's thread, as it ends on its own: tells whoever watches the link. Nothing is said when
    // stop() is what ended it.
    void report_end(LinkEnd::Kind kind, std::string reason) const
    {
        if (!running || !_link_end || !*_link_end)
            return;
        try {
            (*_link_end)(LinkEnd{kind, std::move(reason)});
        } catch (...) {
        }
    }
    // Set before the worker starts, and fixed from then on.
    void watch_end(std::shared_ptr<const LinkEndCallback> callback)
    {
        _link_end = std::move(callback);
    }

    std::atomic<bool> running{true};
    const WakeFd wake; // signalled once, by stop(); the worker and the sender both poll it
    SendQueue sends;

private:
    const std::shared_ptr<const DataCallback> _data_callback;
    const std::shared_ptr<FlowGate> _flow_gate; // may be empty
    std::shared_ptr<const LinkEndCallback> _link_end; // may be empty
    mutable std::mutex _order_mutex; // see hold_order()
    std::atomic<std::chrono::milliseconds::rep> _send_stall_limit_ms{5000};
};

// The plumbing a transport shares with every other: the callback and the flow gate its sessions
// take, the limit of a stalled send, the worker that runs on the current session, and the sender
// beside it that writes the queued sends. A transport holds one and adds only what its port or
// sockets need: how to open them, the worker's body and how to write. Session derives from
// WorkerSession and offers send_target(): something that tests false when there is nowhere to
// write, else has write_some(bytes) -> WriteSome and wait_for_room(wake, limit) -> RoomWait, the
// two steps of posix_io.h (or of the platform's own layer).
//
// Owner's thread only (the UI thread). Between a successful start() and stop() the link holds the
// session, its worker and its sender; a failed start() leaves none of them behind.
template <typename Session> class TransportLink {
public:
    // A send that hands nothing to the system for this long gives up: the far side stopped reading.
    static constexpr std::chrono::seconds default_send_stall_limit{5};
    // How long stop() waits for the worker before leaving it to finish on its own.
    static constexpr std::chrono::milliseconds stop_wait{1000};
    // The most one write hands the system, and so the most one tx event carries: the log and the
    // progress follow a long send to a fast peer in steps of this size.
    static constexpr std::size_t max_write_bytes = 64 * 1024;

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

    // Runs body(*session) on a new thread, which co-owns the session (as the sender will, from the
    // first queued send); from then on the session is the current one, and the outcome is
    // confirmation, the text the user reads. When no thread could be made the session is let go,
    // closing what it holds.
    Result<std::string> start(
        std::shared_ptr<Session> session, void (*body)(Session&), std::string confirmation)
    {
        assert(!_session);
        session->set_send_stall_limit(_send_stall_limit);
        session->watch_end(_link_end);
        if (auto started = _worker.start([session, body] { body(*session); }); !started)
            return started.failure();
        _session = std::move(session);
        return confirmation;
    }

    // Clears the flag, wakes the worker, waits up to stop_wait for it, and only then lets go of the
    // session: a descriptor closed under poll() could pass to the next open(). A worker that
    // outlives the wait still holds the session, whose descriptors close when it lets go.
    // Harmless when idle.
    // A send under way ends at once, whatever the peer does; what waits behind it is dropped.
    void stop()
    {
        if (!_session)
            return;
        _session->running = false;
        _session->sends.close();
        _session->wake.signal();
        _worker.join_or_release(stop_wait);
        _sender.join_or_release(stop_wait);
        _sending = false;
        _session.reset();
    }

    // The current session, from a successful start() until stop(); null while idle.
    Session* session() const noexcept { return _session.get(); }

    // Hands the bytes to the sender, which writes them after the sends before them, raising a tx
    // event for each piece the system takes, as it takes it. Nowhere when idle or when there is no
    // one to write to right now (a server with no client); full when the queue would pass its
    // bound. Never waits for the peer.
    SendQueued queue_send(Bytes bytes)
    {
        const std::size_t size = bytes.size();
        return queue_send(size, [bytes = std::move(bytes)]() mutable { return std::move(bytes); });
    }
    // The same for bytes that make() gives on the sender's thread when their turn comes, about
    // expected_bytes of them. The sender starts with the session's first send: a session that
    // sends nothing has no thread beside its worker.
    SendQueued queue_send(std::size_t expected_bytes, SendQueue::Maker make)
    {
        Session* current = session();
        if (!current || !current->send_target())
            return SendQueued::nowhere;
        if (!_sending) {
            if (!_sender.start([session = _session] { _send_thread(*session); }))
                return SendQueued::nowhere; // no thread could be made: as if nowhere to go
            _sending = true;
        }
        return current->sends.push(expected_bytes, std::move(make)) ? SendQueued::queued
                                                                    : SendQueued::full;
    }
    // How far the queued sends have got; nothing while idle.
    SendProgress send_progress() const
    {
        const Session* current = session();
        return current ? current->sends.progress() : SendProgress{};
    }

    // Writes raw_bytes through write(session, raw_bytes, stall_limit) on the caller's thread, then
    // raises one tx event for them all. False, with no event, when idle or when the write failed;
    // false also when the callback throws, although the bytes went out. It blocks for as long as
    // the peer takes to read: for callers that may wait, never the window, which queues instead.
    // Not to be mixed with queued sends still under way: the two would interleave.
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
    // From the next start() on, a worker that ends on its own says how through end (see LinkEnd).
    void set_link_end_callback(LinkEndCallback end)
    {
        _link_end = end ? std::make_shared<const LinkEndCallback>(std::move(end)) : nullptr;
    }
    // Shortens the no-progress limit of send(); meant for tests.
    void set_send_stall_limit(std::chrono::milliseconds limit)
    {
        _send_stall_limit = limit;
        if (_session)
            _session->set_send_stall_limit(limit);
    }

private:
    // The sender's body: the queued sends, one after another, until stop().
    static void _send_thread(Session& session)
    {
        while (std::optional<Bytes> next = session.sends.take())
            session.sends.ended(_write_one(session, *next));
    }

    // Writes one send a piece at a time, each reported as it goes; gives the bytes left unwritten.
    // It gives up when stop() wakes it, on an error or a hang-up, and after the stall limit
    // without progress, as the blocking send does; what went out stays shown.
    static std::size_t _write_one(Session& session, std::span<const std::uint8_t> bytes)
    {
        using Clock = std::chrono::steady_clock;
        const auto target = session.send_target();
        if (!target || !session.running)
            return bytes.size(); // the client went while the send waited: no trace
        if (bytes.empty()) {
            // An empty send that reached its target shows as a line with only its time.
            const auto in_order = session.hold_order();
            session.raise(Direction::tx, bytes);
            return 0;
        }
        auto last_progress = Clock::now();
        while (!bytes.empty() && session.running) {
            WriteSome step;
            {
                const auto in_order = session.hold_order();
                const auto piece = bytes.first(std::min(bytes.size(), max_write_bytes));
                step = target->write_some(piece);
                if (step.written > 0 && !session.raise(Direction::tx, piece.first(step.written)))
                    return bytes.size() - step.written;
            }
            if (step.failed)
                break;
            if (step.written > 0) {
                session.sends.wrote(step.written);
                bytes = bytes.subspan(step.written);
                last_progress = Clock::now();
                continue;
            }
            const auto limit = session.send_stall_limit();
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_progress);
            if (waited >= limit)
                break; // the far side stopped reading
            const RoomWait wait = target->wait_for_room(session.wake, limit - waited);
            if (wait == RoomWait::woken || wait == RoomWait::trouble)
                break;
        }
        return bytes.size();
    }

    std::shared_ptr<const DataCallback> _data_callback;
    std::shared_ptr<FlowGate> _flow_gate;
    std::shared_ptr<const LinkEndCallback> _link_end;
    std::chrono::milliseconds _send_stall_limit = default_send_stall_limit;
    std::shared_ptr<Session> _session; // set from a successful start() until stop()
    BoundedWorker _worker;
    BoundedWorker _sender; // writes the session's queued sends, from its first until stop()
    bool _sending = false; // the sender runs
};
