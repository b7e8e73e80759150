#pragma once

#include "core/base/result.h"

#include <cstdint>
#include <string>
#include <string_view>

// The line a serial port is opened with, read from the texts of the window's controls. Nothing here
// touches a device; each platform's serial port turns them into its own form.

enum class Parity : std::uint8_t { none, even, odd, mark, space };
enum class StopBits : std::uint8_t { one, one_and_half, two };
enum class FlowControl : std::uint8_t { none, rts_cts, xon_xoff };
// The modem-control lines the user can raise and lower on an open port.
enum class ModemLine : std::uint8_t { dtr, rts };

struct LineSettings {
    std::uint32_t baud_rate = 9600;
    int data_bits = 8; // 5 to 8
    Parity parity = Parity::none;
    StopBits stop_bits = StopBits::one;
    FlowControl flow_control = FlowControl::none;
};

// The stop bits and flow control the line control offers, chosen before a start.
struct LineOptions {
    StopBits stop_bits = StopBits::one;
    FlowControl flow_control = FlowControl::none;
};

// "None", "Even", "Odd", "Mark" or "Space", matched exactly; any other text means no parity.
Parity parity_from_text(std::string_view text);

// "1", "1.5" or "2" stop bits and "None", "RTS/CTS" or "XON/XOFF" flow control, matched exactly;
// any other text is refused with a description of it.
Result<LineOptions> parse_line_options(std::string_view stop_bits, std::string_view flow_control);

// The baud rate and data bits are decimal numbers that may carry blanks and leading zeros. Gives
// the settings, or a description of the text that is refused (nothing has been opened then).
Result<LineSettings> parse_line_settings(
    std::string_view baudrate, std::string_view bytesize, std::string_view parity);
