#pragma once

#include "core/base/result.h"

#include <chrono>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

// A worker thread that its owner waits for with a limit. Should the wait run out, the thread is let
// go and ends on its own, so its body must co-own (std::shared_ptr) everything it still touches.
// Owner's thread only.
class BoundedWorker {
public:
    BoundedWorker() = default;
    BoundedWorker(const BoundedWorker&) = delete;
    BoundedWorker& operator=(const BoundedWorker&) = delete;
    ~BoundedWorker() { join_or_release(std::chrono::milliseconds(0)); }

    // Runs body on a new thread. Gives the system's description when no thread could be made.
    Result<void> start(std::function<void()> body)
    {
        std::promise<void> ended;
        std::future<void> ended_future = ended.get_future();
        try {
            _thread = std::thread([body = std::move(body), ended = std::move(ended)]() mutable {
                try {
                    body();
                } catch (...) {
                    // Out of memory or the like: the worker ends without a report, as on any error.
                }
                body = nullptr; // let go of what it owns before saying it has ended
                ended.set_value();
            });
        } catch (const std::system_error& error) {
            return Failure{error.code().message()};
        }
        _ended = std::move(ended_future);
        return {};
    }

    // Waits up to limit for the body to end, then joins the thread, or lets it go. Harmless when
    // no thread runs.
    void join_or_release(std::chrono::milliseconds limit)
    {
        if (!_thread.joinable())
            return;
        if (_ended.wait_for(limit) == std::future_status::ready)
            _thread.join();
        else
            _thread.detach();
    }

private:
    std::thread _thread;
    std::future<void> _ended;
};
