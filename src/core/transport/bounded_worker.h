#pragma once

#include "core/base/result.h"

#include <cassert>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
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

// A transport's worker and the session it co-owns with its transport: the port or sockets, the
// callback, the stop flag (std::atomic<bool> running) and the wake-up (WakeFd wake) the worker
// polls beside them. Both transports start and stop their workers through it, so they stop alike.
// Owner's thread only.
template <typename Session> class SessionWorker {
public:
    // How long stop() waits for the worker before leaving it to finish on its own.
    static constexpr std::chrono::milliseconds stop_wait{1000};

    SessionWorker() = default;
    SessionWorker(const SessionWorker&) = delete;
    SessionWorker& operator=(const SessionWorker&) = delete;
    ~SessionWorker() { stop(); }

    // Runs body(*session) on a new thread, which co-owns the session; from then on the session is
    // the current one. When no thread could be made the session is let go, closing what it holds.
    Result<void> start(std::shared_ptr<Session> session, void (*body)(Session&))
    {
        assert(!_session);
        if (auto started = _worker.start([session, body] { body(*session); }); !started)
            return started;
        _session = std::move(session);
        return {};
    }

    // Clears the flag, wakes the worker, waits up to stop_wait for it, and only then lets go of the
    // session: a descriptor closed under poll() could pass to the next open(). A worker that
    // outlives the wait still holds the session, whose descriptors close when it lets go.
    // Harmless when idle.
    void stop()
    {
        if (!_session)
            return;
        _session->running = false;
        _session->wake.signal();
        _worker.join_or_release(stop_wait);
        _session.reset();
    }

    // The current session, from a successful start() until stop(); null while idle.
    Session* session() const noexcept { return _session.get(); }

private:
    std::shared_ptr<Session> _session;
    BoundedWorker _worker;
};
