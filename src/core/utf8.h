#pragma once

#include <cstdint>
#include <span>
#include <string>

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

// Decodes bytes as UTF-8 and gives valid UTF-8 back: each ill-formed sequence (its maximal subpart,
// as Unicode recommends) becomes one U+FFFD replacement character.
std::string utf8_with_replacement(std::span<const std::uint8_t> bytes);

// Appends the decoded text to out instead of returning it.
void append_utf8_with_replacement(std::span<const std::uint8_t> bytes, std::string& out);
