#pragma once

#include "core/base/win32/unique_handle.h"
#include "support/callback_recorder.h"
#include "support/wait_until.h"

#include <chrono>
#include <string>
#include <thread>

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
