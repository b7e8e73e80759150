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
    if (baud_rate <= 0 || baud_rate > std::numeric_limits<std::uint32_t>::max())
        return Failure{"invalid baud rate: '" + std::string(baudrate) + "'"};
    const std::int64_t data_bits = *bits;
    if (data_bits < 5 || data_bits > 8)
        return Failure{"invalid number of data bits: '" + std::string(bytesize) + "' (5 to 8)"};

    return LineSettings{static_cast<std::uint32_t>(baud_rate), static_cast<int>(data_bits),
        parity_from_text(parity)};
}
