#pragma once

#include "core/base/wake.h"

#include <atomic>
#include <cstddef>
#include <mutex>

// Back-pressure between a reader and a slower consumer of what it reads. The reader's events add
// their bytes; the consumer releases them once it has dealt with them. At the high-water mark the
// gate closes, and a reader that honours it stops reading: for TCP the peer's window fills and the
// sender waits, so nothing is lost and nothing piles up in memory. Once the consumer has brought
// the backlog down to the low-water mark the gate opens again and its wake-up is signalled, so a
// reader waiting on it (beside its own stop wake-up) carries on.
//
// add() on any thread, release() on the consumer's thread, is_open() and wait_for_room() on the
// reader's.
class FlowGate {
public:
    FlowGate(std::size_t high_water_bytes, std::size_t low_water_bytes)
        : _high(high_water_bytes), _low(low_water_bytes)
    {
    }
    FlowGate(const FlowGate&) = delete;
    FlowGate& operator=(const FlowGate&) = delete;

    explicit operator bool() const noexcept { return static_cast<bool>(_wake); }

    void add(std::size_t bytes)
    {
        std::lock_guard lock(_mutex);
        _queued += bytes;
        _peak = _queued > _peak ? _queued : _peak;
        if (_queued >= _high)
            _open = false;
    }
    void release(std::size_t bytes)
    {
        std::lock_guard lock(_mutex);
        _queued -= bytes < _queued ? bytes : _queued;
        if (!_open && _queued <= _low) {
            _open = true;
            _wake.signal();
        }
    }

    bool is_open() const { return _open.load(); }
    std::size_t queued_bytes() const
    {
        std::lock_guard lock(_mutex);
        return _queued;
    }
    // The most that was ever held at once: what a flood really made wait.
    std::size_t peak_bytes() const
    {
        std::lock_guard lock(_mutex);
        return _peak;
    }
    // The reader clears the gate's wake-up after waking on it.
    void clear_wake() const { _wake.clear(); }

    // Reader's thread, while the gate is closed: blocks until it has opened again or stop is
    // signalled. False when stop woke it (or the wait failed): the reader then ends.
    bool wait_for_room(const WakeFd& stop) const
    {
        if (wait_for_either(stop, _wake) != 1)
            return false;
        _wake.clear();
        return true;
    }

private:
    const std::size_t _high;
    const std::size_t _low;
    mutable std::mutex _mutex; // guards _queued, _peak, and the changes of _open with their wake-up
    std::size_t _queued = 0;
    std::size_t _peak = 0;
    std::atomic<bool> _open{true};
    const WakeFd _wake;
};
