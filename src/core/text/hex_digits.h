#pragma once

#include <cstdint>
#include <optional>

// The log shows a byte as two upper-case digits, high half first; the send bar reads digits of
// either case. Both directions live here so the two never disagree on what a digit is.
inline constexpr char hex_digits[] = "0123456789ABCDEF";

constexpr char hex_high_digit(std::uint8_t byte)
{
    return hex_digits[byte >> 4];
}

constexpr char hex_low_digit(std::uint8_t byte)
{
    return hex_digits[byte & 0x0F];
}

// The value of one hexadecimal digit of either case; nothing for any other character.
constexpr std::optional<std::uint8_t> hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}
