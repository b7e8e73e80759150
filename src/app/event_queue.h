#pragma once

#include "core/traffic.h"

#include <functional>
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
class EventQueue {
public:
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
};
