#include "core/serial_port.h"

#include "core/serial_termios2.h"
#include "core/system_error.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr short trouble_events = POLLERR | POLLHUP | POLLNVAL;
constexpr std::chrono::milliseconds recheck_room_every{100};

int poll_retrying(pollfd* fds, nfds_t count)
{
    int ready = 0;
    do {
        ready = ::poll(fds, count, -1);
    } while (ready < 0 && errno == EINTR);
    return ready;
}

} // namespace

std::variant<SerialPort, std::string> SerialPort::open(
    const std::string& path, const LineSettings& line)
{
    UniqueFd fd{::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    if (!fd)
        return system_error_text(errno);

    // TIOCEXCL turns away other openers, but not root. The advisory lock and the exclusive flag
    // that another holder left set catch those; both count as a busy device.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        return system_error_text(error == EWOULDBLOCK ? EBUSY : error);
    }
    int exclusive = 0;
    if (::ioctl(fd.get(), TIOCGEXCL, &exclusive) != 0)
        return system_error_text(errno);
    if (exclusive != 0)
        return system_error_text(EBUSY);
    if (::ioctl(fd.get(), TIOCEXCL) != 0)
        return system_error_text(errno);
    // From here the port is ours: its destructor gives the exclusive flag back.
    SerialPort port(std::move(fd));

    termios tio{};
    if (::tcgetattr(port._fd.get(), &tio) != 0)
        return system_error_text(errno);
    tio = line_termios(tio, line);
    if (::tcsetattr(port._fd.get(), TCSANOW, &tio) != 0)
        return system_error_text(errno);
    if (!standard_speed(line.baud_rate)) {
        if (const int error = set_line_baud_rate(port._fd.get(), line.baud_rate); error != 0)
            return system_error_text(error);
    }
    return port;
}

SerialPort::~SerialPort()
{
    // The flag belongs to the tty, not to our descriptor: left set, it would outlive our close
    // while anyone else still holds the device open.
    if (_fd)
        ::ioctl(_fd.get(), TIOCNXCL);
}

SerialPort::Wait SerialPort::wait(const WakeFd& wake) const
{
    pollfd fds[2] = {{_fd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (poll_retrying(fds, 2) < 0)
        return {.failed = true};
    return {.woken = (fds[1].revents & POLLIN) != 0,
        .readable = (fds[0].revents & POLLIN) != 0,
        .hung_up = (fds[0].revents & trouble_events) != 0};
}

SerialPort::Read SerialPort::read_waiting(std::span<std::uint8_t> buffer) const
{
    Read got;
    while (got.count < buffer.size()) {
        const ssize_t n = ::read(_fd.get(), buffer.data() + got.count, buffer.size() - got.count);
        if (n > 0) {
            got.count += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            // 0 is the end of a hung-up tty; EIO is a vanished device.
            got.ended = true;
            break;
        }
    }
    return got;
}

bool SerialPort::write_all(
    std::span<const std::uint8_t> bytes, std::chrono::milliseconds stall_limit) const
{
    using Clock = std::chrono::steady_clock;
    auto last_progress = Clock::now();
    while (!bytes.empty()) {
        const ssize_t n = ::write(_fd.get(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            last_progress = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        // The output buffer is full. A UART drains it at the line's speed; a device that takes
        // nothing for stall_limit is stuck (hung firmware, a pty nobody reads), and waiting on
        // would freeze the caller for good.
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_progress);
        if (waited >= stall_limit)
            return false;
        // Some drivers, the pty's among them, make room without waking the poller: looking again
        // every little while finds it at once, not only at the end of the limit.
        const auto wait = std::min(stall_limit - waited, recheck_room_every);
        pollfd fds[1] = {{_fd.get(), POLLOUT, 0}};
        const int ready = ::poll(fds, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0 && (fds[0].revents & trouble_events) != 0)
            return false;
    }
    return true;
}
