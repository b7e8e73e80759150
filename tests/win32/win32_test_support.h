#pragma once

#include "core/base/win32/unique_handle.h"
#include "support/callback_recorder.h"

#include <chrono>
#include <string>
#include <thread>

// Polls a condition until it holds or the time runs out; true when it held.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The kernel handles this process holds: what a stop() must give back (sockets, the port, events,
// threads).
inline unsigned long count_open_handles()
{
    DWORD count = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &count);
    return count;
}

// Every received byte the recorder holds, in order.
inline std::string received_text(const CallbackRecorder& recorder)
{
    std::string text;
    for (const CallbackRecorder::Event& event : recorder.events()) {
        if (event.direction == Direction::rx)
            text += event.text;
    }
    return text;
}
