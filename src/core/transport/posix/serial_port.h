#pragma once

#include "core/base/posix/posix_io.h"
#include "core/base/posix/wake_fd.h"
#include "core/base/result.h"
#include "core/base/unique_fd.h"
#include "core/transport/serial_line.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

// The calls that raise and lower the modem-control lines and start and end a break, made through
// this table
// rather than straight to the system: a pseudo-terminal has no modem lines (TIOCMBIS fails on it),
// so tests hand the port a table that records which requests reach which descriptor. Each call
// gives what the system call gives: -1 with errno set on failure.
struct ModemCalls {
    // ioctl(fd, request, &bits): TIOCMBIS raises the lines in bits, TIOCMBIC lowers them;
    // TIOCSBRK starts a break and TIOCCBRK ends it (bits 0). None of them waits.
    std::function<int(int fd, unsigned long request, int bits)> set_lines;

    // The table that makes the calls themselves.
    static const std::shared_ptr<const ModemCalls>& system();
};

// One open serial device and every call the serial transport makes to the operating system:
// opening and configuring the line, waiting for bytes, reading and writing, and the modem-control
// lines and the break (through ModemCalls). Another platform
// replaces this pair of files and keeps the rest.
//
// The worker waits and reads while the UI thread writes: the device takes one reader and one
// writer at the same time.
class SerialPort {
public:
    // What a wait() saw. Several can hold at once: the last bytes can come with the hang-up.
    struct Wait {
        bool failed = false; // the wait itself failed
        bool woken = false; // the wake-up was signalled
        bool readable = false; // bytes may be waiting
        bool hung_up = false; // the device reports a hang-up or an error
        std::string error{}; // when failed: the platform's text
    };

    // What read_waiting() got.
    struct Read {
        std::size_t count = 0; // bytes now at the front of the buffer
        bool ended = false; // the device has gone (end of file or a read error)
        std::string error{}; // when ended by an error: the platform's text
    };

    // Opens the device for exclusive use and sets the line; on failure the platform's text, and
    // nothing stays open. termios has no 1.5 stop bits: those are refused before the device is
    // opened. DTR and RTS stay as opening the device left them. modem makes the calls of
    // set_modem_line() and set_break().
    static Result<SerialPort> open(const std::string& path, const LineSettings& line,
        std::shared_ptr<const ModemCalls> modem = ModemCalls::system());

    SerialPort(SerialPort&&) noexcept = default;
    SerialPort& operator=(SerialPort&&) = delete;
    ~SerialPort();

    // Blocks until bytes may be waiting, the device reports trouble, or wake is signalled.
    Wait wait(const WakeFd& wake) const;

    // Reads what is waiting, without blocking, until the buffer is full, nothing is left, or a
    // short read shows the device has paused (what it sends next, poll() reports).
    Read read_waiting(std::span<std::uint8_t> buffer) const;

    // Blocks until the system has taken every byte; false on an error, a hang-up, or when the
    // device took nothing for stall_limit.
    bool write_all(
        std::span<const std::uint8_t> bytes, std::chrono::milliseconds stall_limit) const;

    // The sender's two steps (see posix_io.h): what one write without blocking took, and a wait
    // until the device takes bytes again, wake is signalled, or limit has passed. The wait ends
    // early, as timed out, at least every 100 ms: some drivers make room without waking it.
    WriteSome write_some(std::span<const std::uint8_t> bytes) const;
    RoomWait wait_for_room(const WakeFd& wake, std::chrono::milliseconds limit) const;

    // Raises or lowers DTR or RTS at once; on failure the platform's text.
    Result<void> set_modem_line(ModemLine line, bool raised) const;
    // Starts (on) or ends a break: the line held in the break state until it ends. Never waits.
    Result<void> set_break(bool on) const;

private:
    SerialPort(UniqueFd fd, std::shared_ptr<const ModemCalls> modem)
        : _fd(std::move(fd)), _modem(std::move(modem))
    {
    }

    UniqueFd _fd;
    std::shared_ptr<const ModemCalls> _modem;
};
