#pragma once

#include "core/base/result.h"

#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The line a serial port is opened with, read from the texts of the window's controls, and its
// termios form. Nothing here touches a device.

enum class Parity : std::uint8_t { none, even, odd, mark, space };

struct LineSettings {
    std::uint32_t baud_rate = 9600;
    int data_bits = 8; // 5 to 8
    Parity parity = Parity::none;
};

// "None", "Even", "Odd", "Mark" or "Space", matched exactly; any other text means no parity.
Parity parity_from_text(std::string_view text);

// The baud rate and data bits are decimal numbers that may carry blanks and leading zeros. Gives
// the settings, or a description of the text that is refused (nothing has been opened then).
Result<LineSettings> parse_line_settings(
    std::string_view baudrate, std::string_view bytesize, std::string_view parity);

// The termios constant for a rate the classic speed table holds; nullopt for any other rate, which
// the driver is then asked for by number.
std::optional<speed_t> standard_speed(std::uint32_t baud_rate);

// The port's current termios turned into our line: raw bytes both ways, the data bits and parity
// asked for, 1 stop bit, the receiver on, modem status ignored, no flow control. A standard rate is
// set here; for any other rate the speed is left as the port had it. HUPCL stays as it was, so
// closing the port does to DTR whatever it did before we opened it.
termios line_termios(termios tio, const LineSettings& line);
