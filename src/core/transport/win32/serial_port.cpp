#include "core/transport/win32/serial_port.h"

#include "core/base/win32/unique_handle.h"
#include "core/base/win32/wide_text.h"
#include "core/base/win32/windows_error.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t read_chunk_bytes = 64 * 1024;
// The worker looks at its stop flag and at the device at least this often while the line is
// quiet: a device that vanished without a word is noticed then.
constexpr DWORD quiet_check_ms = 100;

// "COM3" and "COM12" both open as \\.\COMn: names from COM10 on work only in that form.
std::wstring device_path(const std::string& name)
{
    if (name.rfind("\\\\.\\", 0) == 0)
        return to_wide(name);
    return L"\\\\.\\" + to_wide(name);
}

BYTE parity_code(Parity parity)
{
    switch (parity) {
    case Parity::none:
        return NOPARITY;
    case Parity::even:
        return EVENPARITY;
    case Parity::odd:
        return ODDPARITY;
    case Parity::mark:
        return MARKPARITY;
    case Parity::space:
        return SPACEPARITY;
    }
    return NOPARITY;
}

BYTE stop_bits_code(StopBits stop_bits)
{
    switch (stop_bits) {
    case StopBits::one:
        return ONESTOPBIT;
    case StopBits::one_and_half:
        return ONE5STOPBITS;
    case StopBits::two:
        return TWOSTOPBITS;
    }
    return ONESTOPBIT;
}

// RTS/CTS: the driver sends only while CTS is up and lowers RTS while its input is full.
// XON/XOFF: it sends and obeys XOFF and XON both ways. With none asked for, a port that held
// either from before loses it (RTS then stays up, as without handshaking); a port that held
// neither is left exactly as it was.
void set_flow_control(DCB& dcb, FlowControl flow_control)
{
    const bool rts_cts = flow_control == FlowControl::rts_cts;
    const bool xon_xoff = flow_control == FlowControl::xon_xoff;
    if (rts_cts) {
        dcb.fOutxCtsFlow = TRUE;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    } else {
        dcb.fOutxCtsFlow = FALSE;
        if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE)
            dcb.fRtsControl = RTS_CONTROL_ENABLE;
    }
    dcb.fOutX = xon_xoff ? TRUE : FALSE;
    dcb.fInX = xon_xoff ? TRUE : FALSE;
    if (xon_xoff) {
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
    }
}

// The line the user asked for, on top of what the port had: the rate as given (the driver says
// whether it can do it), the data bits, the parity, the stop bits and the flow control. Binary
// mode is the only mode Windows offers.
Result<void> set_line(HANDLE port, const LineSettings& line)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(port, &dcb))
        return last_windows_failure();
    dcb.BaudRate = line.baud_rate;
    dcb.ByteSize = static_cast<BYTE>(line.data_bits);
    dcb.Parity = parity_code(line.parity);
    dcb.StopBits = stop_bits_code(line.stop_bits);
    set_flow_control(dcb, line.flow_control);
    dcb.fParity = line.parity == Parity::none ? FALSE : TRUE;
    dcb.fBinary = TRUE;
    if (!::SetCommState(port, &dcb))
        return last_windows_failure();
    // A read returns at once with what the driver holds; the worker waits for bytes with
    // WaitCommEvent() instead. Writes have no time-out of the driver's own: write_all() bounds
    // them.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    if (!::SetCommTimeouts(port, &timeouts) || !::SetCommMask(port, EV_RXCHAR))
        return last_windows_failure();
    return {};
}

} // namespace

// The port and the worker's wait for bytes in flight. Only the worker reads and waits; a writer
// uses its own event.
struct SerialPort::Device {
    UniqueHandle port;
    UniqueHandle bytes_came{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    UniqueHandle read_done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    OVERLAPPED wait{};
    DWORD events_seen = 0;
    bool wait_pending = false;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(read_chunk_bytes);
    std::size_t buffered = 0; // bytes the last read left for read_waiting()
    std::size_t handed = 0; // of those, already handed over
    bool gone = false;
    std::string gone_error; // the platform's text of the failure that showed it gone

    ~Device()
    {
        // The driver still owns the OVERLAPPED of a pending wait: end it and wait for the driver
        // to let go before it goes.
        if (wait_pending) {
            ::CancelIoEx(port.get(), &wait);
            DWORD ignored = 0;
            ::GetOverlappedResult(port.get(), &wait, &ignored, TRUE);
        }
    }

    // Takes what the driver holds now, without waiting for more. Any failure means the device has
    // gone: a pulled USB adapter fails every call from then on.
    void read_now()
    {
        OVERLAPPED read{};
        read.hEvent = read_done.get();
        DWORD got = 0;
        if (!::ReadFile(port.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, &read)
            && (::GetLastError() != ERROR_IO_PENDING
                || !::GetOverlappedResult(port.get(), &read, &got, TRUE))) {
            gone_error = windows_error_text(::GetLastError());
            gone = true;
            got = 0;
        }
        buffered = got;
        handed = 0;
    }

    // Asks the driver to signal bytes_came when a byte arrives. A driver that refuses leaves the
    // worker looking every quiet_check_ms; only a failed read means the device has gone.
    void watch_for_bytes()
    {
        if (wait_pending)
            return;
        wait = OVERLAPPED{};
        wait.hEvent = bytes_came.get();
        if (::WaitCommEvent(port.get(), &events_seen, &wait))
            ::SetEvent(bytes_came.get()); // already there
        else
            wait_pending = ::GetLastError() == ERROR_IO_PENDING;
    }
};

const std::shared_ptr<const ModemCalls>& ModemCalls::system()
{
    static const std::shared_ptr<const ModemCalls> calls =
        std::make_shared<const ModemCalls>(ModemCalls{
            [](HANDLE port, DWORD function) { return ::EscapeCommFunction(port, function); }});
    return calls;
}

SerialPort::SerialPort(std::unique_ptr<Device> device, std::shared_ptr<const ModemCalls> modem)
    : _device(std::move(device)), _modem(std::move(modem))
{
}
SerialPort::SerialPort(SerialPort&&) noexcept = default;
SerialPort::~SerialPort() = default;

Result<SerialPort> SerialPort::open(
    const std::string& name, const LineSettings& line, std::shared_ptr<const ModemCalls> modem)
{
    // No sharing: a port another program holds fails here with the system's "Access is denied."
    UniqueHandle port{::CreateFileW(device_path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
        nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr)};
    if (!port)
        return last_windows_failure();
    if (auto set = set_line(port.get(), line); !set)
        return set.failure(); // the port closes on the way out
    auto device = std::make_unique<Device>();
    if (!device->read_done || !device->bytes_came)
        return last_windows_failure();
    device->port = std::move(port);
    return SerialPort(std::move(device), std::move(modem));
}

SerialPort::Wait SerialPort::wait(const WakeFd& wake) const
{
    Device& device = *_device;
    if (device.handed < device.buffered)
        return {.readable = true};
    if (!device.gone)
        device.read_now();
    if (device.buffered > 0)
        return {.readable = true};
    if (device.gone)
        return {.hung_up = true};
    device.watch_for_bytes();
    const HANDLE events[2] = {wake.handle(), device.bytes_came.get()};
    const DWORD woken = ::WaitForMultipleObjects(2, events, FALSE, quiet_check_ms);
    if (woken == WAIT_OBJECT_0)
        return {.woken = true}; // the watch stays pending; the destructor ends it
    if (woken == WAIT_OBJECT_0 + 1) {
        DWORD ignored = 0;
        ::GetOverlappedResult(device.port.get(), &device.wait, &ignored, FALSE);
        device.wait_pending = false;
        ::ResetEvent(device.bytes_came.get());
        return {}; // the next wait() reads what came
    }
    if (woken == WAIT_TIMEOUT)
        return {};
    return {.failed = true, .error = windows_error_text(::GetLastError())};
}

SerialPort::Read SerialPort::read_waiting(std::span<std::uint8_t> buffer) const
{
    Device& device = *_device;
    const std::size_t count = std::min(buffer.size(), device.buffered - device.handed);
    std::memcpy(buffer.data(), device.buffer.data() + device.handed, count);
    device.handed += count;
    const bool ended = device.gone && device.handed == device.buffered;
    return {.count = count, .ended = ended, .error = ended ? device.gone_error : std::string()};
}

bool SerialPort::write_all(
    std::span<const std::uint8_t> bytes, std::chrono::milliseconds stall_limit) const
{
    // A UART drains its output buffer at the line's speed; a device that takes nothing for
    // stall_limit is stuck (hung firmware, a flow control line held), and waiting on would
    // freeze the caller for good.
    const HANDLE port = _device->port.get();
    const UniqueHandle done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    if (!done)
        return false;
    while (!bytes.empty()) {
        OVERLAPPED write{};
        write.hEvent = done.get();
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(port, bytes.data(), chunk, &written, &write)) {
            if (::GetLastError() != ERROR_IO_PENDING)
                return false;
            const auto wait_ms = static_cast<DWORD>(
                std::min<std::chrono::milliseconds::rep>(stall_limit.count(), INFINITE - 1));
            if (::WaitForSingleObject(done.get(), wait_ms) != WAIT_OBJECT_0)
                ::CancelIoEx(port, &write); // what it wrote so far still counts below
            if (!::GetOverlappedResult(port, &write, &written, TRUE)
                && ::GetLastError() != ERROR_OPERATION_ABORTED)
                return false;
        }
        if (written == 0)
            return false; // nothing taken within the stall limit
        bytes = bytes.subspan(written);
    }
    return true;
}

WriteSome SerialPort::write_some(std::span<const std::uint8_t> bytes) const
{
    // Short, so that the worker's reads, which wait for the same order lock, are not held up.
    constexpr DWORD write_wait_ms = 20;
    const HANDLE port = _device->port.get();
    const UniqueHandle done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    if (!done)
        return {.failed = true};
    OVERLAPPED write{};
    write.hEvent = done.get();
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(port, bytes.data(), chunk, &written, &write)) {
        if (::GetLastError() != ERROR_IO_PENDING)
            return {.failed = true};
        if (::WaitForSingleObject(done.get(), write_wait_ms) != WAIT_OBJECT_0)
            ::CancelIoEx(port, &write); // what it wrote so far still counts
        if (!::GetOverlappedResult(port, &write, &written, TRUE)
            && ::GetLastError() != ERROR_OPERATION_ABORTED)
            return {.failed = true};
    }
    if (written == 0 && !bytes.empty())
        return {.full = true};
    return {.written = written};
}

RoomWait SerialPort::wait_for_room(const WakeFd& wake, std::chrono::milliseconds) const
{
    return ::WaitForSingleObject(wake.handle(), 0) == WAIT_OBJECT_0 ? RoomWait::woken
                                                                    : RoomWait::room;
}

Result<void> SerialPort::set_modem_line(ModemLine line, bool raised) const
{
    const DWORD function =
        line == ModemLine::dtr ? (raised ? SETDTR : CLRDTR) : (raised ? SETRTS : CLRRTS);
    if (!_modem->escape(_device->port.get(), function))
        return last_windows_failure();
    return {};
}

Result<void> SerialPort::set_break(bool on) const
{
    if (!_modem->escape(_device->port.get(), on ? SETBREAK : CLRBREAK))
        return last_windows_failure();
    return {};
}
