#pragma once

#include "core/flow_gate.h"
#include "core/traffic.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

// One event for the log: what happened, its bytes, and when it was raised. The time stays a number
// here and becomes text ("HH:MM:SS.mmm ") only when the event is shown, which keeps the record
// small: a flood of one-byte chunks is mostly records.
struct TrafficEvent {
    Bytes bytes;
    std::chrono::system_clock::time_point time;
    Direction direction = Direction::rx;
};

// What an event really occupies while it waits: its record, and the heap block of its bytes as
// the allocator hands it out (a header of 8 bytes, rounded up to 16, never under 32).
constexpr std::size_t event_footprint(std::size_t byte_capacity)
{
    if (byte_capacity == 0)
        return sizeof(TrafficEvent);
    const std::size_t block = (byte_capacity + 8 + 15) / 16 * 16;
    return sizeof(TrafficEvent) + std::max<std::size_t>(block, 32);
}

inline std::size_t event_footprint(const TrafficEvent& event)
{
    return event_footprint(event.bytes.capacity());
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

    // UI thread: called (under the lock) by the push that finds the queue empty, so a burst of
    // events wakes the UI thread once. Set it to nothing before the UI side goes away.
    void set_wake_up(std::function<void()> wake_up)
    {
        std::lock_guard lock(_mutex);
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
        push(
            {Bytes(raw_data.begin(), raw_data.end()), std::chrono::system_clock::now(), direction});
    }

    // Any thread.
    void push(TrafficEvent event)
    {
        _flow_gate->add(event_footprint(event));
        std::lock_guard lock(_mutex);
        _events.push_back(std::move(event));
        if (_events.size() == 1 && _wake_up)
            _wake_up();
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
    std::mutex _mutex; // guards _events and _wake_up
    std::deque<TrafficEvent> _events; // grows in blocks: a burst never copies what it holds
    std::function<void()> _wake_up;
    std::function<void(Direction)> _push_hook;
    const std::shared_ptr<FlowGate> _flow_gate =
        std::make_shared<FlowGate>(high_water_bytes, low_water_bytes);
};
