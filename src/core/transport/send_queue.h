#pragma once

#include "core/base/traffic.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

// How far the sends of a busy spell have got: the bytes written of the bytes accepted since the
// sender was last idle. All zero while nothing waits or goes out.
struct SendProgress {
    std::uint64_t sent = 0;
    std::uint64_t total = 0;
    std::size_t sends = 0; // waiting, and the one under way

    bool busy() const { return sends > 0; }
};

// What became of a send handed to a transport's sender.
enum class SendQueued {
    queued, // it goes out after the sends before it
    nowhere, // not connected, or a server with no client: dropped without a trace
    full, // the sends waiting already hold the queue's bound: dropped, and the caller says so
};

// The sends a session's sender has yet to write, oldest first, and how far they have got. Its
// memory is bounded by the bytes the sends hold: a send that would take the bytes waiting or under
// way past capacity_bytes is refused, except when it is the only one (a paste of any size can
// always go out, alone).
//
// The owner (the UI thread) pushes and closes; the sender takes, counts what it wrote and ends
// each send; progress() on any thread.
class SendQueue {
public:
    static constexpr std::size_t default_capacity_bytes = std::size_t{64} << 20;

    explicit SendQueue(std::size_t capacity_bytes = default_capacity_bytes)
        : _capacity(capacity_bytes)
    {
    }
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    std::size_t capacity_bytes() const { return _capacity; }

    // Makes a send's bytes on the sender's thread: what the caller would rather not spend its own
    // time on (encoding a pasted text of megabytes). Called once; it must not throw.
    using Maker = std::function<Bytes()>;

    // False when full, or closed: the bytes are dropped.
    bool push(Bytes bytes)
    {
        const std::size_t size = bytes.size();
        return push(size, [bytes = std::move(bytes)]() mutable { return std::move(bytes); });
    }

    // A send whose bytes make() gives when its turn comes; expected_bytes counts against the bound
    // and the progress until then. False when full, or closed: make is dropped unused.
    bool push(std::size_t expected_bytes, Maker make)
    {
        {
            std::lock_guard lock(_mutex);
            if (_closed || (_sends > 0 && expected_bytes > _capacity - std::min(_held, _capacity)))
                return false;
            _held += expected_bytes;
            _total += expected_bytes;
            ++_sends;
            _waiting.push_back({expected_bytes, std::move(make)});
        }
        _work.notify_one();
        return true;
    }

    // Sender's thread: waits for the oldest send and makes its bytes; nothing once closed. They
    // count against the bound until ended().
    std::optional<Bytes> take()
    {
        Waiting next;
        {
            std::unique_lock lock(_mutex);
            _work.wait(lock, [this] { return _closed || !_waiting.empty(); });
            if (_closed)
                return std::nullopt;
            next = std::move(_waiting.front());
            _waiting.pop_front();
            _current = next.expected_bytes;
        }
        Bytes bytes = next.make();
        next.make = nullptr; // what it held goes now, on this thread
        std::lock_guard lock(_mutex);
        _held = _held - _current + bytes.size();
        _total = _total - _current + bytes.size();
        _current = bytes.size();
        return bytes;
    }

    // Sender's thread: bytes of the send under way that the system took.
    void wrote(std::size_t bytes)
    {
        std::lock_guard lock(_mutex);
        _sent += bytes;
    }

    // Sender's thread: the send under way is over; what it did not write (it failed, or had
    // nowhere to go) leaves the total.
    void ended(std::size_t unwritten)
    {
        std::lock_guard lock(_mutex);
        _held -= _current;
        _current = 0;
        _total -= unwritten;
        if (--_sends == 0)
            _sent = _total = 0;
    }

    SendProgress progress() const
    {
        std::lock_guard lock(_mutex);
        return {_sent, _total, _sends};
    }

    // Drops every waiting send and wakes a take(), which then gives nothing. Sends pushed later are
    // refused.
    void close()
    {
        {
            std::lock_guard lock(_mutex);
            _closed = true;
            for (const Waiting& dropped : _waiting) {
                _held -= dropped.expected_bytes;
                _total -= dropped.expected_bytes;
            }
            _sends -= _waiting.size();
            _waiting.clear();
            if (_sends == 0)
                _sent = _total = 0;
        }
        _work.notify_all();
    }

private:
    struct Waiting {
        std::size_t expected_bytes = 0;
        Maker make;
    };

    const std::size_t _capacity;
    mutable std::mutex _mutex; // guards everything below
    std::condition_variable _work; // a send was pushed, or the queue closed
    std::deque<Waiting> _waiting;
    std::size_t _held = 0; // bytes of the waiting sends and of the one under way
    std::size_t _current = 0; // bytes of the one under way
    std::size_t _sends = 0;
    std::uint64_t _sent = 0;
    std::uint64_t _total = 0;
    bool _closed = false;
};
