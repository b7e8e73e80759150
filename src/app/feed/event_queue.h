#pragma once

#include "core/base/flow_gate.h"
#include "core/base/traffic.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

// An event's bytes: a few of them (a slow device's chunk, a UART's FIFO) inside the record itself,
// more in one heap block of exactly their size. A flood of one-byte chunks then costs no heap
// block per chunk.
class EventBytes {
public:
    static constexpr std::size_t inline_capacity = 16;

    EventBytes() = default;
    explicit EventBytes(std::span<const std::uint8_t> bytes) : _size(bytes.size())
    {
        if (_size > inline_capacity)
            _heap = new std::uint8_t[_size];
        if (_size > 0)
            std::memcpy(_data(), bytes.data(), _size);
    }
    EventBytes(EventBytes&& other) noexcept : _size(std::exchange(other._size, 0)) { _take(other); }
    EventBytes& operator=(EventBytes&& other) noexcept
    {
        if (this != &other) {
            _free();
            _size = std::exchange(other._size, 0);
            _take(other);
        }
        return *this;
    }
    EventBytes(const EventBytes&) = delete;
    EventBytes& operator=(const EventBytes&) = delete;
    ~EventBytes() { _free(); }

    std::span<const std::uint8_t> span() const
    {
        return {_size > inline_capacity ? _heap : _inline_bytes, _size};
    }
    std::size_t size() const { return _size; }

private:
    std::uint8_t* _data() { return _size > inline_capacity ? _heap : _inline_bytes; }
    // other's size has already moved here
    void _take(EventBytes& other)
    {
        if (_size > inline_capacity)
            _heap = other._heap;
        else if (_size > 0)
            std::memcpy(_inline_bytes, other._inline_bytes, _size);
    }
    void _free()
    {
        if (_size > inline_capacity)
            delete[] _heap;
    }

    std::size_t _size = 0;
    union {
        std::uint8_t _inline_bytes[inline_capacity];
        std::uint8_t* _heap;
    };
};

// One event for the log: what happened, its bytes, and when it was raised. The time stays a number
// here and becomes text ("HH:MM:SS.mmm ") only when the event is shown, which keeps the record
// small: a flood of one-byte chunks is mostly records.
struct TrafficEvent {
    EventBytes bytes;
    std::chrono::system_clock::time_point time;
    Direction direction = Direction::rx;
};

// What an event of byte_count bytes really occupies while it waits: its record, and the heap
// block of bytes too many for the record as the allocator hands it out (a header of 8 bytes,
// rounded up to 16, never under 32).
constexpr std::size_t event_footprint(std::size_t byte_count)
{
    if (byte_count <= EventBytes::inline_capacity)
        return sizeof(TrafficEvent);
    const std::size_t block = (byte_count + 8 + 15) / 16 * 16;
    return sizeof(TrafficEvent) + std::max<std::size_t>(block, 32);
}

inline std::size_t event_footprint(const TrafficEvent& event)
{
    return event_footprint(event.bytes.size());
}

// The one path from any thread to the UI thread. Events leave in the order they came in. A worker
// never waits here for the UI thread: push only takes a short lock and posts a wake-up.
//
// The transports' callback co-owns the queue, so a worker that stop() gave up on can still push
// after the window has gone; its events are then dropped with the queue.
//
// Every event counts against flow_gate() with its footprint, from push until the UI thread
// releases it once it is in the log (or dropped). A reader that honours the gate stops reading
// while the log is far behind, so what waits stays bounded even at one byte per event.
class EventQueue {
public:
    static constexpr std::size_t high_water_bytes = std::size_t{32} << 20;
    static constexpr std::size_t low_water_bytes = std::size_t{8} << 20;

    const std::shared_ptr<FlowGate>& flow_gate() const { return _flow_gate; }

    // A transport's data callback that stamps each event on the raising thread and queues it. It
    // holds the queue, and nothing else.
    static DataCallback callback_into(std::shared_ptr<EventQueue> queue)
    {
        return
            [queue = std::move(queue)](Direction direction,
                std::span<const std::uint8_t> raw_data) { queue->push_now(direction, raw_data); };
    }

    // UI thread: called by the push that finds the queue empty, right after it, so a burst of
    // events wakes the UI thread once. Set it to nothing before the UI side goes away: that waits
    // for a wake-up under way.
    void set_wake_up(std::function<void()> wake_up)
    {
        std::lock_guard lock(_wake_up_mutex);
        _wake_up = std::move(wake_up);
    }

    // Set before any transport starts. Runs on the raising thread at the start of every
    // push_now(), before the event is made. Tests hold a worker there, as the system can hold a
    // thread at any point (descheduled, paging) for longer than a stop waits for it.
    void set_push_hook(std::function<void(Direction)> hook) { _push_hook = std::move(hook); }

    // Any thread: the event, stamped with the time now.
    void push_now(Direction direction, std::span<const std::uint8_t> raw_data)
    {
        if (_push_hook)
            _push_hook(direction);
        push({EventBytes(raw_data), std::chrono::system_clock::now(), direction});
    }

    // Sees every event pushed from now on, on the pushing thread, in the queue's own order, while
    // the queue's lock is held: it must only copy what it needs. Each owner (the capture, the
    // session's record) sets a tap of its own; an empty one takes it away, and once set_tap has
    // returned that tap runs no more.
    using Tap = std::function<void(const TrafficEvent&)>;
    void set_tap(const void* owner, Tap tap)
    {
        std::lock_guard lock(_mutex);
        std::erase_if(_taps, [owner](const auto& other) { return other.first == owner; });
        if (tap)
            _taps.emplace_back(owner, std::move(tap));
    }

    // Any thread.
    void push(TrafficEvent event)
    {
        _flow_gate->add(event_footprint(event));
        bool was_empty = false;
        {
            std::lock_guard lock(_mutex);
            for (const auto& [owner, tap] : _taps)
                tap(event);
            _events.push_back(std::move(event));
            was_empty = _events.size() == 1;
        }
        // Not under the queue's lock: the UI thread, woken at once, takes the events under it.
        if (was_empty) {
            std::lock_guard lock(_wake_up_mutex);
            if (_wake_up)
                _wake_up();
        }
    }

    bool empty()
    {
        std::lock_guard lock(_mutex);
        return _events.empty();
    }

    // UI thread; oldest first, appended to out.
    void take_all(std::deque<TrafficEvent>& out)
    {
        std::deque<TrafficEvent> taken;
        {
            std::lock_guard lock(_mutex);
            taken.swap(_events);
        }
        if (out.empty()) {
            out.swap(taken);
            return;
        }
        for (TrafficEvent& event : taken)
            out.push_back(std::move(event));
    }

private:
    std::mutex _mutex; // guards _events and _taps
    std::deque<TrafficEvent> _events; // grows in blocks: a burst never copies what it holds
    std::vector<std::pair<const void*, Tap>> _taps;
    std::mutex _wake_up_mutex; // guards _wake_up
    std::function<void()> _wake_up;
    std::function<void(Direction)> _push_hook;
    const std::shared_ptr<FlowGate> _flow_gate =
        std::make_shared<FlowGate>(high_water_bytes, low_water_bytes);
};
