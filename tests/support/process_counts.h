#pragma once

#include "support/wait_until.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

// Descriptors and threads this process holds right now: what a stop() must give back.
inline int count_open_fds()
{
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Runs a thread to its end and waits until the process no longer lists it. The system wakes the
// thread's joiner a moment before it takes the ended thread off /proc/self/task: counted at once,
// a thread just joined can still be there.
inline void run_a_thread_to_its_end()
{
    std::atomic<pid_t> tid{0};
    std::thread([&tid] { tid = ::gettid(); }).join();
    const std::filesystem::path task = "/proc/self/task/" + std::to_string(tid.load());
    wait_until([&] { return !std::filesystem::exists(task); });
}

inline int count_threads()
{
    // Some runtimes (ThreadSanitizer's) start a helper thread with the first thread the process
    // creates: start it now, so it counts in the "before" figure too.
    static const bool runtime_helpers_started = [] {
        run_a_thread_to_its_end();
        return true;
    }();
    (void)runtime_helpers_started;
    int n = 0;
    for ([[maybe_unused]] const auto& entry :
        std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// The threads of the process once those on their way out have gone: the count has stayed the same
// for a tenth of a second, or five seconds have passed. A thread just joined, or a pool's helper
// that has gone idle, leaves a moment later; counted before it has, it would be missed after.
inline int count_threads_at_rest()
{
    using clock = std::chrono::steady_clock;
    int count = count_threads();
    const auto deadline = clock::now() + std::chrono::seconds(5);
    auto same_since = clock::now();
    while (clock::now() - same_since < std::chrono::milliseconds(100) && clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int now = count_threads();
        if (now != count) {
            count = now;
            same_since = clock::now();
        }
    }
    return count;
}
