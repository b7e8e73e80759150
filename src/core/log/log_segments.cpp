/*
 * Turns ranges of shown positions back into text and cuts incoming text into stored segments.
 * Reading branches on a segment's form: hexadecimal and times are rebuilt from their compact form,
 * plain text is sliced by offset, and other UTF-8 is walked, since its bytes and UTF-16 positions
 * drift apart. Writing tries a time first, then plain, then bounded UTF-8 pieces.
 */
#include "core/log/log_segments.h"

TextPlace text_place(std::span<const std::uint8_t> bytes, std::uint64_t chars, TextPlace from)
{
    TextPlace at = from;
    while (at.chars < chars && at.byte < bytes.size()) {
        const std::uint8_t lead = bytes[at.byte];
        const std::size_t length = lead == static_cast<std::uint8_t>(replacement_mark)
            ? 1
            : std::min(utf8_sequence_bytes(lead), bytes.size() - at.byte);
        // Four bytes make a surrogate pair, so the result can pass the target: position 1 of one
        // such character gives byte 4, position 2.
        at.chars += length == 4 ? 2 : 1;
        at.byte += length;
    }
    return at;
}

namespace {

// Half a pair at either edge digit by digit; the whole pairs between in one go, which makes
// reading a log of hexadecimal several times faster.
void append_hex_text(
    std::span<const std::uint8_t> bytes, std::uint64_t from, std::uint64_t to, std::string& out)
{
    std::uint64_t c = from;
    for (; c < to && c % 3 != 0; ++c)
        out += hex_char(bytes, c);
    // For [1, 8), the loop above gives positions 1 and 2, this block 3 to 5 and the last loop 6
    // and 7.
    if (const std::uint64_t pairs = (to - c) / 3; pairs > 0) {
        append_hex_pairs(
            bytes.subspan(static_cast<std::size_t>(c / 3), static_cast<std::size_t>(pairs)), out);
        out += ' ';
        c += pairs * 3;
    }
    for (; c < to; ++c)
        out += hex_char(bytes, c);
}

} // namespace

void append_segment_text(
    const LogSegment& segment, std::uint64_t from, std::uint64_t to, std::string& out)
{
    const auto bytes = segment.bytes();
    if (segment.form == SegmentForm::hex) {
        append_hex_text(bytes, from, to, out);
    } else if (segment.form == SegmentForm::time) {
        out += std::string_view(format_timestamp(static_cast<std::uint32_t>(segment.size)))
                   .substr(from, to - from);
    } else if (segment.form == SegmentForm::plain) {
        out += as_text(
            bytes.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
    } else {
        // The characters that start in [from, to), copied at once.
        const TextPlace first = text_place(bytes, from);
        // Both ends round up alike, so adjoining ranges neither repeat nor lose a pair.
        const TextPlace last = text_place(bytes, to, first);
        append_unmarked(as_text(bytes.subspan(first.byte, last.byte - first.byte)), out);
    }
}

void put_text(SegmentStream& stream, std::span<const std::uint8_t> bytes, LogTag tag)
{
    if (const auto ms = tag == LogTag::timestamp ? parse_timestamp(as_text(bytes)) : std::nullopt) {
        put_segment(stream, SegmentForm::time, tag, {}, *ms);
        return;
    }
    if (is_plain(bytes)) {
        put_segment(stream, SegmentForm::plain, tag, bytes, bytes.size());
        return;
    }
    while (!bytes.empty()) {
        std::size_t cut = std::min(bytes.size(), log_text_segment_bytes);
        // If byte 4096 is the third of a character, the cut falls back to 4094; stopping at 1
        // keeps the loop advancing through stray continuation bytes.
        while (cut < bytes.size() && cut > 1 && is_utf8_continuation(bytes[cut]))
            --cut;
        put_segment(stream, SegmentForm::text, tag, bytes.first(cut), cut);
        bytes = bytes.subspan(cut);
    }
}
