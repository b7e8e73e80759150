#pragma once

#include "core/base/result.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What a transport reports: received bytes, bytes it just wrote, or a status line.
enum class Direction : std::uint8_t { rx, tx, info };

constexpr std::string_view direction_text(Direction direction)
{
    switch (direction) {
    case Direction::rx:
        return "rx";
    case Direction::tx:
        return "tx";
    case Direction::info:
        return "info";
    }
    return "info";
}

using Bytes = std::vector<std::uint8_t>;

// The one way a transport reports. "info" carries the UTF-8 text of a status line ending in a line
// feed. Called on the transport's worker for rx and info, on the caller of send() for tx. An
// exception thrown by it ends the transport step that raised the event, never the process.
using DataCallback =
    std::function<void(Direction direction, std::span<const std::uint8_t> raw_data)>;

// Hands an event to the callback. The window's callback only queues; should it throw all the
// same, the transport step that raised the event fails (false), never the process.
inline bool raise_event(
    const DataCallback& callback, Direction direction, std::span<const std::uint8_t> raw_data)
{
    try {
        callback(direction, raw_data);
        return true;
    } catch (...) {
        return false;
    }
}

// Outcome of a transport's start(): a short confirmation, or the platform's error description. It
// is the Result<std::string> of the start's steps, read as a named pair, so the window writes
// `auto [success, msg] = tcp_backend.start(...);`. Made from a Result<std::string> (the value is
// the confirmation) or from the Failure of any step, which passes on as it is.
struct StartResult {
    bool success = false;
    std::string msg;

    StartResult() = default;
    StartResult(Failure failure) : msg(std::move(failure.text)) {}
    StartResult(Result<std::string> outcome)
        : success(outcome.ok()), msg(outcome ? *std::move(outcome) : outcome.error())
    {
    }
};

inline std::span<const std::uint8_t> as_bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
