#pragma once

#include "core/base/traffic.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// Everything a transport reported through its callback, in order, from whichever thread reported
// it. What was received is kept as one run of bytes, so a flood of many megabytes costs its size
// once.
class CallbackRecorder {
public:
    struct Event {
        Direction direction;
        std::string text;
        bool operator==(const Event&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const Event& event)
        {
            return out << direction_text(event.direction) << " '" << event.text << "'";
        }
    };

    DataCallback callback()
    {
        return [this](Direction direction, std::span<const std::uint8_t> raw_data) {
            std::lock_guard lock(_mutex);
            if (direction == Direction::rx) {
                _entries.push_back({direction, {}, _rx.size(), raw_data.size()});
                _rx.insert(_rx.end(), raw_data.begin(), raw_data.end());
                _largest_rx = std::max(_largest_rx, raw_data.size());
            } else {
                _entries.push_back({direction, std::string(raw_data.begin(), raw_data.end())});
            }
        };
    }

    std::vector<Event> events() const
    {
        std::lock_guard lock(_mutex);
        std::vector<Event> events;
        events.reserve(_entries.size());
        for (const Entry& entry : _entries)
            events.push_back({entry.direction, text_of(entry)});
        return events;
    }
    // How many events went this way.
    std::size_t count(Direction direction) const
    {
        return count_if([&](const Entry& entry) { return entry.direction == direction; });
    }
    // How many events went this way with exactly this text.
    std::size_t count(Direction direction, std::string_view text) const
    {
        return count_if([&](const Entry& entry) {
            return entry.direction == direction && text_of(entry) == text;
        });
    }
    // How many events went this way with a text that starts so.
    std::size_t count_starting(Direction direction, std::string_view start) const
    {
        return count_if([&](const Entry& entry) {
            return entry.direction == direction && text_of(entry).starts_with(start);
        });
    }
    // All bytes received, in order.
    Bytes rx() const
    {
        std::lock_guard lock(_mutex);
        return _rx;
    }
    std::size_t rx_total() const
    {
        std::lock_guard lock(_mutex);
        return _rx.size();
    }
    // Nothing but received bytes was reported.
    bool only_rx() const
    {
        return count_if([](const Entry& entry) { return entry.direction != Direction::rx; }) == 0;
    }
    // The most bytes one event handed over.
    std::size_t largest_rx() const
    {
        std::lock_guard lock(_mutex);
        return _largest_rx;
    }

private:
    // Received bytes stay in _rx: an entry names where they stand there.
    struct Entry {
        Direction direction;
        std::string text;
        std::size_t rx_at = 0;
        std::size_t rx_size = 0;
    };

    std::string text_of(const Entry& entry) const
    {
        if (entry.direction != Direction::rx)
            return entry.text;
        const auto from = _rx.begin() + static_cast<std::ptrdiff_t>(entry.rx_at);
        return {from, from + static_cast<std::ptrdiff_t>(entry.rx_size)};
    }
    template <typename Predicate> std::size_t count_if(Predicate predicate) const
    {
        std::lock_guard lock(_mutex);
        return static_cast<std::size_t>(std::count_if(_entries.begin(), _entries.end(), predicate));
    }

    mutable std::mutex _mutex;
    std::vector<Entry> _entries;
    Bytes _rx;
    std::size_t _largest_rx = 0;
};
