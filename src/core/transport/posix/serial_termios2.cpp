/*
 * Changes a line's speed by reading the driver's current settings, replacing only the rate and
 * writing the rest back unchanged, so framing and flow control set earlier survive.
 */
#include "core/transport/posix/serial_termios2.h"

#include "core/base/system_error.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

Result<void> set_line_baud_rate(int fd, std::uint32_t baud_rate)
{
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0)
        return system_failure(errno);
    // Clearing the input field as well makes the input rate follow the output rate.
    tio.c_cflag &= ~tcflag_t{CBAUD | (CBAUD << IBSHIFT)};
    // With BOTHER the kernel takes the speed from c_ospeed as a plain number, such as 250000, not
    // from a B constant.
    tio.c_cflag |= BOTHER;
    tio.c_ispeed = baud_rate;
    tio.c_ospeed = baud_rate;
    if (::ioctl(fd, TCSETS2, &tio) != 0)
        return system_failure(errno);
    return {};
}

std::optional<std::uint32_t> line_baud_rate(int fd)
{
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0)
        return std::nullopt;
    return tio.c_ospeed;
}
