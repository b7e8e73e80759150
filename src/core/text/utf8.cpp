#include "core/text/utf8.h"

#include <algorithm>

namespace {

// Length of the well-formed sequence that starts at bytes[at], or of the maximal subpart to replace
// (as a negative number) when it is ill-formed.
long sequence_length(std::span<const std::uint8_t> bytes, std::size_t at)
{
    const std::uint8_t lead = bytes[at];
    if (lead < 0x80)
        return 1;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    long length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F; // nothing beyond U+10FFFF
    } else {
        return -1;
    }
    for (long i = 1; i < length; ++i) {
        const std::size_t pos = at + static_cast<std::size_t>(i);
        if (pos >= bytes.size())
            return -i;
        const std::uint8_t b = bytes[pos];
        if (b < low || b > high)
            return -i;
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

} // namespace

void append_utf8_with_replacement(
    std::span<const std::uint8_t> bytes, std::string& out, std::string_view replacement)
{
    // Written through a pointer into room for the most the bytes can become: a well-formed
    // sequence keeps its length, an ill-formed one of at least a byte becomes the replacement.
    const std::size_t start = out.size();
    out.resize(start + bytes.size() * std::max<std::size_t>(1, replacement.size()));
    char* to = out.data() + start;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // ASCII eight bytes at a time, then byte by byte.
        for (std::uint64_t word = 0; at + 8 <= bytes.size(); at += 8, to += 8) {
            std::memcpy(&word, bytes.data() + at, 8);
            if ((word & 0x8080808080808080) != 0)
                break;
            std::memcpy(to, &word, 8);
        }
        if (at == bytes.size())
            break;
        const long length = sequence_length(bytes, at);
        if (length > 0) {
            std::memcpy(to, bytes.data() + at, static_cast<std::size_t>(length));
            to += length;
            at += static_cast<std::size_t>(length);
        } else {
            std::memcpy(to, replacement.data(), replacement.size());
            to += replacement.size();
            at += static_cast<std::size_t>(-length);
        }
    }
    out.resize(static_cast<std::size_t>(to - out.data()));
}

void append_unmarked(std::string_view marked, std::string& out)
{
    for (std::size_t at = 0; at < marked.size();) {
        const std::size_t mark = marked.find(replacement_mark, at);
        out += marked.substr(at, mark - at);
        if (mark == std::string_view::npos)
            return;
        out += replacement_utf8;
        at = mark + 1;
    }
}

std::string utf8_with_replacement(std::span<const std::uint8_t> bytes)
{
    std::string out;
    append_utf8_with_replacement(bytes, out);
    return out;
}

void clip_utf8(std::string& text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return;
    std::size_t end = max_bytes;
    while (end > 0 && is_utf8_continuation(text[end]))
        --end;
    text.resize(end);
}
