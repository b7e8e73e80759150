#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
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

// Whether every byte is ASCII (below 0x80) and, when `excluded` is given, none is that ASCII
// byte. Eight bytes at a time: text display checks every byte a device sends.
inline bool is_ascii_without(std::span<const std::uint8_t> bytes, std::optional<char> excluded)
{
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    const std::uint64_t pattern = ones * static_cast<std::uint8_t>(excluded.value_or(0));
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + at, 8);
        const std::uint64_t matches = word ^ pattern; // a zero byte where `excluded` is
        const std::uint64_t found = excluded ? (matches - ones) & ~matches & highs : 0;
        if (((word & highs) | found) != 0)
            return false;
    }
    for (; at < bytes.size(); ++at) {
        if (bytes[at] >= 0x80 || (excluded && bytes[at] == static_cast<std::uint8_t>(*excluded)))
            return false;
    }
    return true;
}

// Decodes bytes as UTF-8 and gives valid UTF-8 back: each ill-formed sequence (its maximal subpart,
// as Unicode recommends) becomes one U+FFFD replacement character.
std::string utf8_with_replacement(std::span<const std::uint8_t> bytes);

// Appends the decoded text to out instead of returning it.
void append_utf8_with_replacement(std::span<const std::uint8_t> bytes, std::string& out);
