#include "core/transport/posix/serial_port.h"

#include "core/base/posix/posix_io.h"
#include "core/base/system_error.h"
#include "core/transport/posix/serial_termios.h"
#include "core/transport/posix/serial_termios2.h"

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
// Some drivers, the pty's among them, make room without waking the poller: looking again every
// little while finds it at once, not only at the end of the stall limit.
constexpr std::chrono::milliseconds recheck_room_every{100};
// A read that brings fewer bytes than this found the device paused after a line or a reply. A
// tty hands over up to its 4 KiB read buffer at a time while data keeps coming.
constexpr std::size_t short_read_bytes = 256;

} // namespace

const std::shared_ptr<const ModemCalls>& ModemCalls::system()
{
    static const std::shared_ptr<const ModemCalls> calls =
        std::make_shared<const ModemCalls>(ModemCalls{
            [](int fd, unsigned long request, int bits) { return ::ioctl(fd, request, &bits); }});
    return calls;
}

Result<SerialPort> SerialPort::open(
    const std::string& path, const LineSettings& line, std::shared_ptr<const ModemCalls> modem)
{
    // Refused before opening: an open alone already raises DTR on most devices.
    if (line.stop_bits == StopBits::one_and_half)
        return Failure{"1.5 stop bits are not supported on this system"};
    UniqueFd fd{::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    if (!fd)
        return system_failure(errno);

    // TIOCEXCL turns away other openers, but not root. The advisory lock and the exclusive flag
    // that another holder left set catch those; both count as a busy device.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        return system_failure(error == EWOULDBLOCK ? EBUSY : error);
    }
    int exclusive = 0;
    if (::ioctl(fd.get(), TIOCGEXCL, &exclusive) != 0)
        return system_failure(errno);
    if (exclusive != 0)
        return system_failure(EBUSY);
    if (::ioctl(fd.get(), TIOCEXCL) != 0)
        return system_failure(errno);
    // From here the port is ours: its destructor gives the exclusive flag back.
    SerialPort port(std::move(fd), std::move(modem));

    termios tio{};
    if (::tcgetattr(port._fd.get(), &tio) != 0)
        return system_failure(errno);
    tio = line_termios(tio, line);
    if (::tcsetattr(port._fd.get(), TCSANOW, &tio) != 0)
        return system_failure(errno);
    if (!standard_speed(line.baud_rate)) {
        if (auto set = set_line_baud_rate(port._fd.get(), line.baud_rate); !set)
            return set.failure();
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
    if (poll_retrying(fds) < 0)
        return {.failed = true, .error = system_error_text(errno)};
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
            // A device that sent a line and paused has nothing more waiting: back to poll()
            // rather than a read that only finds nothing. While data pours in, reads come back
            // full-sized and go on.
            if (static_cast<std::size_t>(n) < short_read_bytes)
                break;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            // 0 is the end of a hung-up tty; EIO is a vanished device.
            got.ended = true;
            if (n < 0)
                got.error = system_error_text(errno);
            break;
        }
    }
    return got;
}

bool SerialPort::write_all(
    std::span<const std::uint8_t> bytes, std::chrono::milliseconds stall_limit) const
{
    // A UART drains its output buffer at the line's speed; a device that takes nothing for
    // stall_limit is stuck (hung firmware, a pty nobody reads), and waiting on would freeze the
    // caller for good.
    const int fd = _fd.get();
    return write_all_within(
        fd, bytes,
        [fd](std::span<const std::uint8_t> rest) { return ::write(fd, rest.data(), rest.size()); },
        stall_limit, recheck_room_every);
}

WriteSome SerialPort::write_some(std::span<const std::uint8_t> bytes) const
{
    const int fd = _fd.get();
    return write_some_retrying(bytes,
        [fd](std::span<const std::uint8_t> rest) { return ::write(fd, rest.data(), rest.size()); });
}

RoomWait SerialPort::wait_for_room(const WakeFd& wake, std::chrono::milliseconds limit) const
{
    return ::wait_for_room(_fd.get(), wake.get(), std::min(limit, recheck_room_every));
}

Result<void> SerialPort::set_modem_line(ModemLine line, bool raised) const
{
    const int bits = line == ModemLine::dtr ? TIOCM_DTR : TIOCM_RTS;
    if (_modem->set_lines(_fd.get(), raised ? TIOCMBIS : TIOCMBIC, bits) != 0)
        return system_failure(errno);
    return {};
}

Result<void> SerialPort::set_break(bool on) const
{
    if (_modem->set_lines(_fd.get(), on ? TIOCSBRK : TIOCCBRK, 0) != 0)
        return system_failure(errno);
    return {};
}
