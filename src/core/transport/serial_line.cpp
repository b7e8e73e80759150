/*
 * Turns the texts of the line controls into typed settings, touching no device. Number texts go
 * through parse_decimal_text and are then range-checked, while choices are compared with fixed
 * words. Refusals come back as a Failure; an unknown parity does not cause one.
 */
#include "core/transport/serial_line.h"

#include "core/text/decimal_text.h"

#include <limits>

Parity parity_from_text(std::string_view text)
{
    if (text == "None")
        return Parity::none;
    if (text == "Even")
        return Parity::even;
    if (text == "Odd")
        return Parity::odd;
    if (text == "Mark")
        return Parity::mark;
    if (text == "Space")
        return Parity::space;
    // A near miss such as "even" lands here too, so a caller cannot tell it from "None".
    return Parity::none;
}

Result<LineSettings> parse_line_settings(
    std::string_view baudrate, std::string_view bytesize, std::string_view parity)
{
    const auto baud = parse_decimal_text(baudrate);
    if (!baud)
        return baud.failure();
    const auto bits = parse_decimal_text(bytesize);
    if (!bits)
        return bits.failure();

    // A rate of 0 would tell the driver to hang up the line rather than open it.
    const std::int64_t baud_rate = *baud;
    // Checked while still 64 bits wide: 4294967296 is refused here, whereas the cast below would
    // wrap it to 0.
    if (baud_rate <= 0 || baud_rate > std::numeric_limits<std::uint32_t>::max())
        return Failure{"invalid baud rate: '" + std::string(baudrate) + "'"};
    const std::int64_t data_bits = *bits;
    if (data_bits < 5 || data_bits > 8)
        return Failure{"invalid number of data bits: '" + std::string(bytesize) + "' (5 to 8)"};

    // Stop bits and flow control keep their defaults here; parse_line_options reads those.
    return LineSettings{static_cast<std::uint32_t>(baud_rate), static_cast<int>(data_bits),
        parity_from_text(parity)};
}

Result<LineOptions> parse_line_options(std::string_view stop_bits, std::string_view flow_control)
{
    LineOptions options;
    if (stop_bits == "1")
        options.stop_bits = StopBits::one;
    else if (stop_bits == "1.5")
        options.stop_bits = StopBits::one_and_half;
    else if (stop_bits == "2")
        options.stop_bits = StopBits::two;
    else
        return Failure{
            "invalid number of stop bits: '" + std::string(stop_bits) + "' (1, 1.5 or 2)"};

    // Reached only with valid stop bits, so when both texts are wrong the message names the stop
    // bits alone.
    if (flow_control == "None")
        options.flow_control = FlowControl::none;
    else if (flow_control == "RTS/CTS")
        options.flow_control = FlowControl::rts_cts;
    else if (flow_control == "XON/XOFF")
        options.flow_control = FlowControl::xon_xoff;
    else
        return Failure{"invalid flow control: '" + std::string(flow_control)
            + "' (None, RTS/CTS or XON/XOFF)"};
    return options;
}
