#pragma once

#include "core/flow_gate.h"
#include "core/traffic.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// One event for the log: what happened, its bytes, and the time it was raised ("HH:MM:SS.mmm ").
struct TrafficEvent {
    Direction direction;
    Bytes bytes;
    std::string timestamp_prefix;
};

// The one path from any thread to the UI thread. Events leave in the order they came in. A worker
// never waits here for the UI thread: push only takes a short lock and posts a wake-up.
//
// Bytes count against flow_gate() from push until the UI thread releases them, once they are in
// the log. A reader that honours the gate (TCP) stops reading while the UI is far behind.
class EventQueue {
public:
    static constexpr std::size_t high_water_bytes = std::size_t{32} << 20;
    static constexpr std::size_t low_water_bytes = std::size_t{8} << 20;

    const std::shared_ptr<FlowGate>& flow_gate() const { return _flow_gate; }

    // UI thread: called (under the lock) by the push that finds the queue empty, so a burst of
    // events wakes the UI thread once. Set it to nothing before the UI side goes away.
    void set_wake_up(std::function<void()> wake_up)
    {
        std::lock_guard lock(_mutex);
        _wake_up = std::move(wake_up);
    }

    // Any thread.
    void push(TrafficEvent event)
    {
        _flow_gate->add(event.bytes.size());
        std::lock_guard lock(_mutex);
        _events.push_back(std::move(event));
        if (_events.size() == 1 && _wake_up)
            _wake_up();
    }

    // UI thread; oldest first.
    std::vector<TrafficEvent> take_all()
    {
        std::lock_guard lock(_mutex);
        return std::exchange(_events, {});
    }

private:
    std::mutex _mutex; // guards _events and _wake_up
    std::vector<TrafficEvent> _events;
    std::function<void()> _wake_up;
    const std::shared_ptr<FlowGate> _flow_gate =
        std::make_shared<FlowGate>(high_water_bytes, low_water_bytes);
};
