/*
 * Repeats system I/O calls until a transfer is complete, carrying on after signals and partial
 * results. The loops that move a whole buffer shrink a span by what the last call transferred and
 * end when it is empty, so an empty one succeeds without a system call. For non-blocking
 * descriptors, write_all_within() tries and waits in one loop, while write_some_retrying() and
 * wait_for_room() split the two and report a full buffer as an outcome of its own, not a failure.
 */
#include "core/base/posix/posix_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

namespace {

// poll() reports these even when they were not asked for, so the event masks below name only
// POLLOUT or POLLIN.
constexpr short trouble_events = POLLERR | POLLHUP | POLLNVAL;

} // namespace

int poll_retrying(std::span<pollfd> fds)
{
    int ready = 0;
    do {
        ready = ::poll(fds.data(), fds.size(), -1);
    } while (ready < 0 && errno == EINTR);
    return ready;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

bool write_all_at(int fd, std::span<const std::uint8_t> bytes, off_t offset)
{
    while (!bytes.empty()) {
        const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        // Moves in step with the span: after 4 of 10 bytes at offset 100, the remaining 6 go to
        // 104.
        offset += written;
    }
    return true;
}

ssize_t read_retrying(int fd, std::span<std::uint8_t> buffer)
{
    ssize_t got;
    while ((got = ::read(fd, buffer.data(), buffer.size())) < 0 && errno == EINTR) {}
    return got;
}

bool read_all_at(int fd, std::span<std::uint8_t> buffer, off_t offset)
{
    while (!buffer.empty()) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before the buffer was full; pread() leaves errno alone in that
        // case.
        if (got <= 0)
            return false;
        buffer = buffer.subspan(static_cast<std::size_t>(got));
        offset += got;
    }
    return true;
}

bool write_all_within(int fd, std::span<const std::uint8_t> bytes,
    const std::function<ssize_t(std::span<const std::uint8_t>)>& write_some,
    std::chrono::milliseconds stall_limit, std::chrono::milliseconds recheck_every)
{
    using Clock = std::chrono::steady_clock;
    auto last_progress = Clock::now();
    while (!bytes.empty()) {
        const ssize_t n = write_some(bytes);
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            // The limit counts from the last byte accepted, so a slow but steady transfer may take
            // far longer than stall_limit in total.
            last_progress = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_progress);
        if (waited >= stall_limit)
            return false;
        // With a limit of 5000 ms, 4900 ms waited and a recheck of 200 ms, this polls for 100 ms,
        // so the last wait does not overshoot.
        const auto wait = std::min(stall_limit - waited, recheck_every);
        pollfd writable{fd, POLLOUT, 0};
        const int ready = ::poll(&writable, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR)
            return false;
        // Otherwise room, a timeout and a signal all lead back to another write attempt, which
        // alone decides whether there is progress.
        if (ready > 0 && (writable.revents & trouble_events) != 0)
            return false;
    }
    return true;
}

WriteSome write_some_retrying(std::span<const std::uint8_t> bytes,
    const std::function<ssize_t(std::span<const std::uint8_t>)>& write_some)
{
    for (;;) {
        const ssize_t n = write_some(bytes);
        if (n > 0)
            return {.written = static_cast<std::size_t>(n)};
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return {.full = true};
        // Nothing to send is no failure; zero bytes taken from a non-empty span is one, reported
        // below.
        if (n == 0 && bytes.empty())
            return {};
        return {.failed = true};
    }
}

RoomWait wait_for_room(int fd, int wake_fd, std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0)
            return RoomWait::timed_out;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
        // Rounded up, so that a wait of less than a millisecond does not spin.
        const int ready = ::poll(fds, 2,
            static_cast<int>(
                std::min<std::int64_t>(left.count() + 1, std::numeric_limits<int>::max())));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return RoomWait::trouble;
        // Checked before fd, so a wake-up wins when there is room at the same moment.
        if (fds[1].revents != 0)
            return RoomWait::woken;
        // Comes before the POLLOUT test because both can be set at once, and an error must not
        // pass for room.
        if ((fds[0].revents & trouble_events) != 0)
            return RoomWait::trouble;
        if ((fds[0].revents & POLLOUT) != 0)
            return RoomWait::room;
        if (ready == 0)
            return RoomWait::timed_out;
    }
}
