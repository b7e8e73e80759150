#include "core/transport/posix/serial_termios.h"

#include <array>
#include <utility>

std::optional<speed_t> standard_speed(std::uint32_t baud_rate)
{
    static constexpr std::array<std::pair<std::uint32_t, speed_t>, 30> speeds{{
        {50, B50},
        {75, B75},
        {110, B110},
        {134, B134},
        {150, B150},
        {200, B200},
        {300, B300},
        {600, B600},
        {1200, B1200},
        {1800, B1800},
        {2400, B2400},
        {4800, B4800},
        {9600, B9600},
        {19200, B19200},
        {38400, B38400},
        {57600, B57600},
        {115200, B115200},
        {230400, B230400},
        {460800, B460800},
        {500000, B500000},
        {576000, B576000},
        {921600, B921600},
        {1000000, B1000000},
        {1152000, B1152000},
        {1500000, B1500000},
        {2000000, B2000000},
        {2500000, B2500000},
        {3000000, B3000000},
        {3500000, B3500000},
        {4000000, B4000000},
    }};
    for (const auto& [rate, speed] : speeds) {
        if (rate == baud_rate)
            return speed;
    }
    return std::nullopt;
}

namespace {

tcflag_t size_flag(int data_bits)
{
    switch (data_bits) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    default:
        return CS8;
    }
}

tcflag_t parity_flags(Parity parity)
{
    // CMSPAR makes the parity bit constant: PARODD then chooses mark (1) or space (0).
    switch (parity) {
    case Parity::none:
        return 0;
    case Parity::even:
        return PARENB;
    case Parity::odd:
        return PARENB | PARODD;
    case Parity::mark:
        return PARENB | PARODD | CMSPAR;
    case Parity::space:
        return PARENB | CMSPAR;
    }
    return 0;
}

tcflag_t stop_flag(StopBits stop_bits)
{
    // termios has no 1.5 stop bits: SerialPort::open() refuses them before the line is set.
    return stop_bits == StopBits::two ? tcflag_t{CSTOPB} : tcflag_t{0};
}

} // namespace

termios line_termios(termios tio, const LineSettings& line)
{
    // Raw both ways. Input parity is not checked (no INPCK): a byte that arrives with a parity
    // error is shown as it came, not swallowed or replaced by the driver.
    tio.c_iflag &= ~tcflag_t{
        IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK};
    tio.c_oflag &= ~tcflag_t{OPOST};
    tio.c_lflag &= ~tcflag_t{ECHO | ECHONL | ICANON | ISIG | IEXTEN};
    tio.c_cflag &= ~tcflag_t{CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS};
    tio.c_cflag |= size_flag(line.data_bits) | parity_flags(line.parity) | stop_flag(line.stop_bits)
        | CLOCAL | CREAD;
    // RTS/CTS: the driver lowers RTS while its input is full and sends only while CTS is up.
    // XON/XOFF: the driver sends and obeys DC3 (stop) and DC1 (go), which then never reach the
    // log; the port may have held other characters for them.
    if (line.flow_control == FlowControl::rts_cts)
        tio.c_cflag |= CRTSCTS;
    if (line.flow_control == FlowControl::xon_xoff) {
        tio.c_iflag |= IXON | IXOFF;
        tio.c_cc[VSTART] = 0x11;
        tio.c_cc[VSTOP] = 0x13;
    }
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (const auto speed = standard_speed(line.baud_rate)) {
        tio.c_cflag &= ~tcflag_t{CIBAUD}; // no separate input speed: it follows the output speed
        ::cfsetispeed(&tio, *speed);
        ::cfsetospeed(&tio, *speed);
    }
    return tio;
}
