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

// Bytes in the UTF-8 sequence a lead byte opens. A stray continuation byte counts as a character
// of its own; the caller keeps a sequence cut short by the end of its text within that text.
constexpr std::size_t utf8_sequence_bytes(std::uint8_t lead)
{
    if (lead < 0xC0)
        return 1;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    return 4;
}

// The code point of one character's bytes, as utf8_sequence_bytes cut them.
constexpr char32_t utf8_code_point(std::span<const std::uint8_t> character)
{
    if (character.size() == 1)
        return character[0];
    char32_t code = character[0] & (0x7Fu >> character.size());
    for (std::size_t k = 1; k < character.size(); ++k)
        code = (code << 6) | (character[k] & 0x3Fu);
    return code;
}

// Cuts UTF-8 text to at most max_bytes without splitting a character.
void clip_utf8(std::string& text, std::size_t max_bytes);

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
// byte. Sixteen bytes at a time, the last ones overlapping those before: text display checks
// every byte a device sends, most of it in short lines.
inline bool is_ascii_without(std::span<const std::uint8_t> bytes, std::optional<char> excluded)
{
    const auto mark = static_cast<std::uint8_t>(excluded.value_or(0));
    if (bytes.size() < 8) {
        for (const std::uint8_t b : bytes) {
            if (b >= 0x80 || (excluded && b == mark))
                return false;
        }
        return true;
    }
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    const std::uint64_t pattern = ones * mark;
    const std::uint64_t find_mark = excluded ? highs : 0;
    const auto flags = [&](std::size_t at) { // the top bit of each byte that spoils the word
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + at, 8);
        const std::uint64_t matches = word ^ pattern; // a zero byte where the mark is
        return (word | ((matches - ones) & ~matches & find_mark)) & highs;
    };
    if (bytes.size() < 16)
        return (flags(0) | flags(bytes.size() - 8)) == 0;
    std::size_t at = 0;
    for (; at + 16 <= bytes.size(); at += 16) {
        if ((flags(at) | flags(at + 8)) != 0)
            return false;
    }
    return at == bytes.size() || (flags(bytes.size() - 16) | flags(bytes.size() - 8)) == 0;
}

constexpr std::string_view replacement_utf8 = "\xEF\xBF\xBD"; // U+FFFD

// Decodes bytes as UTF-8 and gives valid UTF-8 back: each ill-formed sequence (its maximal subpart,
// as Unicode recommends) becomes one U+FFFD replacement character.
std::string utf8_with_replacement(std::span<const std::uint8_t> bytes);

// Appends the decoded text to out instead of returning it; each ill-formed sequence becomes
// `replacement` (replacement_mark, for one).
void append_utf8_with_replacement(std::span<const std::uint8_t> bytes, std::string& out,
    std::string_view replacement = replacement_utf8);
// The same into `to`, which has room for bytes.size() * max(1, replacement.size()) bytes; gives
// the bytes written. A caller that keeps its buffer so pays nothing to ready it for each decode.
std::size_t write_utf8_with_replacement(
    std::span<const std::uint8_t> bytes, char* to, std::string_view replacement = replacement_utf8);

// A piece of a line as the log keeps it, decoded from bytes up to their first line feed (or all of
// them) into `to`, which has room for bytes.size(): each ill-formed sequence becomes
// replacement_mark and carriage returns are dropped. The pass that decodes finds the line feed, so
// a chunk of many lines is read once. What it wrote is counted as it goes: the bytes, the UTF-16
// units, and the cell after it when it starts at cell `cells` of its line (cell_width per
// character, a tab reaching the next multiple of `tab_cells`). Random bytes shown as text are so
// decoded and counted in one pass.
struct CountedText {
    std::size_t bytes;
    std::uint64_t units;
    std::uint64_t cells_after;
    bool tabs; // a tab was among them
    std::size_t read; // the bytes it took: those before the first line feed, or all
};
CountedText write_line_text(
    std::span<const std::uint8_t> bytes, char* to, std::uint64_t cells, std::uint64_t tab_cells);

// The log's own text is UTF-8 in which the byte 0xFF, which UTF-8 never uses, may stand for U+FFFD:
// random bytes shown as text (a binary protocol, a wrong baud rate) are about half ill-formed, and
// one byte each keeps them as small as they came, where the character's own three bytes would
// double them.
constexpr char replacement_mark = '\xFF';

// Appends text in which replacement_mark may stand for U+FFFD as plain UTF-8.
void append_unmarked(std::string_view marked, std::string& out);
