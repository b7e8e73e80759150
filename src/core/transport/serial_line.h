#pragma once

#include "core/base/result.h"

#include <cstdint>
#include <string>
#include <string_view>

// The line a serial port is opened with, read from the texts of the window's controls. Nothing here
// touches a device; each platform's serial port turns them into its own form.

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
