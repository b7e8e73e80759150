#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Whether a byte is the second or a later byte of a UTF-8 sequence (10xxxxxx): a character
// never starts there.
constexpr bool is_utf8_continuation(std::uint8_t byte)
{
    return (byte & 0xC0) == 0x80;
}

constexpr bool is_utf8_continuation(char c)
{
    return is_utf8_continuation(static_cast<std::uint8_t>(c));
}

// UTF-16 code units of valid UTF-8 text, as Qt counts positions: one per character, two for one
// beyond the 16-bit range (a 4-byte sequence).
inline std::uint64_t utf16_length(std::string_view utf8)
{
    std::uint64_t units = 0;
    for (const char c : utf8) {
        const auto byte = static_cast<std::uint8_t>(c);
        units += static_cast<std::uint64_t>(!is_utf8_continuation(byte)) + (byte >= 0xF0 ? 1 : 0);
    }
    return units;
}

// Decodes bytes as UTF-8 and gives valid UTF-8 back: each ill-formed sequence (its maximal subpart,
// as Unicode recommends) becomes one U+FFFD replacement character.
std::string utf8_with_replacement(std::span<const std::uint8_t> bytes);

// Appends the decoded text to out instead of returning it.
void append_utf8_with_replacement(std::span<const std::uint8_t> bytes, std::string& out);
