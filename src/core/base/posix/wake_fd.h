#pragma once

#include "core/base/system_error.h"
#include "core/base/unique_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// A wake-up a worker keeps in its poll() set: signal() makes the descriptor readable until clear().
class WakeFd {
public:
    WakeFd() : _fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    explicit operator bool() const noexcept { return static_cast<bool>(_fd); }
    int get() const noexcept { return _fd.get(); }

    void signal() const noexcept
    {
        const std::uint64_t one = 1;
        while (::write(_fd.get(), &one, sizeof one) < 0 && errno == EINTR) {}
    }
    void clear() const noexcept
    {
        std::uint64_t count = 0;
        while (::read(_fd.get(), &count, sizeof count) < 0 && errno == EINTR) {}
    }

private:
    UniqueFd _fd;
};

// Blocks until first or second is signalled; 0 or 1 for the one seen first (first wins a tie), -1
// when the wait itself failed.
inline int wait_for_either(const WakeFd& first, const WakeFd& second)
{
    pollfd fds[2] = {{first.get(), POLLIN, 0}, {second.get(), POLLIN, 0}};
    int ready = 0;
    do {
        ready = ::poll(fds, 2, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return -1;
    return fds[0].revents != 0 ? 0 : 1;
}

// Why a WakeFd could not be made; read right after it failed.
inline Failure wake_failure()
{
    return system_failure(errno);
}
