#pragma once

#include "core/transport/serial_line.h"

#include <termios.h>

#include <cstdint>
#include <optional>

// The line settings in termios form. Nothing here touches a device.

// The termios constant for a rate the classic speed table holds; nullopt for any other rate, which
// the driver is then asked for by number.
std::optional<speed_t> standard_speed(std::uint32_t baud_rate);

// The port's current termios turned into our line: raw bytes both ways, the data bits, parity,
// stop bits (1 or 2) and flow control asked for (by default 1 stop bit and no flow control), the
// receiver on, modem status ignored. A standard rate is set here; for any other rate the speed is
// left as the port had it. HUPCL stays as it was, so closing the port does to DTR whatever it did
// before we opened it.
termios line_termios(termios tio, const LineSettings& line);
