#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

// Owns one descriptor. It is move-only, so a signature shows who closes it.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : _fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        reset(std::exchange(other._fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return _fd; }
    explicit operator bool() const noexcept { return _fd >= 0; }
    void reset(int fd = -1) noexcept
    {
        // No retry on EINTR: Linux has already freed the number; a retry could close another.
        if (_fd >= 0)
            ::close(_fd);
        _fd = fd;
    }

private:
    int _fd = -1;
};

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
