#pragma once

#include "core/base/result.h"
#include "core/base/win32/wake_event.h"
#include "core/base/write_steps.h"
#include "core/transport/serial_line.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

// The call that raises and lowers the modem-control lines and sets and clears the break, made
// through this table rather than straight to Windows, so that tests can see which functions reach
// which handle. It gives what EscapeCommFunction() gives: FALSE with the last error set on failure.
struct ModemCalls {
    // EscapeCommFunction(port, function): SETDTR, CLRDTR, SETRTS, CLRRTS, SETBREAK, CLRBREAK
    // (the last two are what SetCommBreak() and ClearCommBreak() do).
    std::function<BOOL(HANDLE port, DWORD function)> escape;

    // The table that makes the calls themselves.
    static const std::shared_ptr<const ModemCalls>& system();
};

// One open COM port and every call the serial transport makes to Windows: opening and
// configuring the line, waiting for bytes, reading and writing, and the modem-control lines and
// the break (through ModemCalls). The POSIX side has the same members.
//
// The port is opened for overlapped I/O: the worker's wait and read and a sender's write run at the
// same time, each with its own event. The worker waits for bytes with WaitCommEvent() beside its
// wake-up, so stop() wakes it at once; it also looks at the device every 0.1 s while the line is
// quiet.
class SerialPort {
public:
    // What a wait() saw. Several can hold at once: the last bytes can come with the device's end.
    struct Wait {
        bool failed = false; // the wait itself failed
        bool woken = false; // the wake-up was signalled
        bool readable = false; // bytes are waiting for read_waiting()
        bool hung_up = false; // the device has gone
        std::string error{}; // when failed: the platform's text
    };

    // What read_waiting() got.
    struct Read {
        std::size_t count = 0; // bytes now at the front of the buffer
        bool ended = false; // the device has gone
        std::string error{}; // when ended by an error: the platform's text
    };

    // Opens the port (a name such as "COM3", or a full device path) for exclusive use and sets
    // the line; on failure the system's text, and nothing stays open. DTR and RTS stay as opening
    // the port left them. modem makes the calls of set_modem_line() and set_break().
    static Result<SerialPort> open(const std::string& name, const LineSettings& line,
        std::shared_ptr<const ModemCalls> modem = ModemCalls::system());

    SerialPort(SerialPort&&) noexcept;
    SerialPort& operator=(SerialPort&&) = delete;
    ~SerialPort();

    // Blocks until bytes have come, 0.1 s has passed, the device has gone, or wake is signalled.
    Wait wait(const WakeFd& wake) const;

    // Hands over what the last wait() read, up to the buffer's size.
    Read read_waiting(std::span<std::uint8_t> buffer) const;

    // Blocks until the driver has taken every byte; false on an error, or when the device took
    // nothing for stall_limit (the write is then cancelled).
    bool write_all(
        std::span<const std::uint8_t> bytes, std::chrono::milliseconds stall_limit) const;

    // A sender's two steps: what one write took within a short wait (the rest of it is
    // cancelled), and a wait that ends at once unless wake is signalled: the write itself waits
    // for the device.
    WriteSome write_some(std::span<const std::uint8_t> bytes) const;
    RoomWait wait_for_room(const WakeFd& wake, std::chrono::milliseconds limit) const;

    // Raises or lowers DTR or RTS at once; on failure the system's text.
    Result<void> set_modem_line(ModemLine line, bool raised) const;
    // Starts (on) or ends a break: the line held in the break state until it ends. Never waits.
    Result<void> set_break(bool on) const;

private:
    struct Device;

    SerialPort(std::unique_ptr<Device> device, std::shared_ptr<const ModemCalls> modem);

    // Kept behind a pointer: a pending read holds the addresses of its buffer and event.
    std::unique_ptr<Device> _device;
    std::shared_ptr<const ModemCalls> _modem;
};
