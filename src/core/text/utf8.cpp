#include "core/text/utf8.h"

namespace {

constexpr char replacement[] = "\xEF\xBF\xBD";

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

void append_utf8_with_replacement(std::span<const std::uint8_t> bytes, std::string& out)
{
    out.reserve(out.size() + bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Fast path for the common ASCII run.
        if (bytes[at] < 0x80) {
            std::size_t end = at + 1;
            while (end < bytes.size() && bytes[end] < 0x80)
                ++end;
            out.append(reinterpret_cast<const char*>(bytes.data() + at), end - at);
            at = end;
            continue;
        }
        const long length = sequence_length(bytes, at);
        if (length > 0) {
            out.append(
                reinterpret_cast<const char*>(bytes.data() + at), static_cast<std::size_t>(length));
            at += static_cast<std::size_t>(length);
        } else {
            out += replacement;
            at += static_cast<std::size_t>(-length);
        }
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
