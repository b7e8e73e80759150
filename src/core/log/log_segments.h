#pragma once

#include "core/log/log_blocks.h"
#include "core/log/log_render.h"
#include "core/text/cell_width.h"
#include "core/text/hex_digits.h"
#include "core/text/timestamp.h"
#include "core/text/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

// The records a line's content is kept in ("segments"): a header and the bytes, written once
// into a SegmentStream. The header holds the form in its top two bits, the colour in the next
// two and the length (1 to 14) in the low four, or 15 and the length in 7-bit groups after it.
// A time keeps its milliseconds in the six bits below the form and three more bytes. No header
// is zero, so a zero byte can mark the unused rest of a block.
//
// Positions ("chars") count UTF-16 code units, as Qt's text interfaces do. Cells count
// cell_width() per character, tabs reaching the next multiple of log_tab_cells from the start of
// the line.

enum class SegmentForm : std::uint8_t {
    text, // UTF-8 as shown, U+FFFD as replacement_mark (utf8.h)
    plain, // UTF-8 of ASCII without tabs: one byte, one position, one cell
    hex, // raw bytes shown as pairs
    time, // milliseconds of the day, shown as "HH:MM:SS.mmm "
};

struct LogSegment {
    SegmentForm form;
    LogTag tag;
    const std::uint8_t* data;
    std::uint64_t size; // bytes of data; the milliseconds for a time
    std::span<const std::uint8_t> bytes() const
    {
        return {data, form == SegmentForm::time ? 0 : static_cast<std::size_t>(size)};
    }
};

// What a segment shows: its positions, and the cell after it on its line.
struct SegmentExtent {
    std::uint64_t chars;
    std::uint64_t cells_after;
};

constexpr std::uint32_t log_tab_cells = 8;

// The UTF-8 of one character as walk_text hands it over, replacement_mark given back as U+FFFD.
inline std::string_view shown_character(std::span<const std::uint8_t> character)
{
    return character[0] == static_cast<std::uint8_t>(replacement_mark) ? replacement_utf8
                                                                       : as_text(character);
}

inline bool is_plain(std::span<const std::uint8_t> bytes)
{
    return is_ascii_without(bytes, '\t');
}

inline std::uint64_t hex_chars(std::uint64_t bytes)
{
    return bytes == 0 ? 0 : bytes * 3 - 1;
}

// Position `at` of bytes shown as hexadecimal pairs with blanks between.
inline char hex_char(std::span<const std::uint8_t> bytes, std::uint64_t at)
{
    const std::uint8_t b = bytes[static_cast<std::size_t>(at / 3)];
    switch (at % 3) {
    case 0:
        return hex_high_digit(b);
    case 1:
        return hex_low_digit(b);
    default:
        return ' ';
    }
}

// Walks the characters of a text segment's UTF-8: for each, its bytes as stored (see
// shown_character), its position (in UTF-16 units) and its cells, starting from the given position
// and cell. visit returns false to stop.
template <typename Visit>
void walk_text(
    std::span<const std::uint8_t> bytes, std::uint64_t chars, std::uint64_t cells, Visit visit)
{
    for (std::size_t i = 0; i < bytes.size();) {
        const std::uint8_t lead = bytes[i];
        std::size_t length = 1;
        std::uint64_t units = 1;
        std::uint64_t width = 1;
        if (lead == '\t') {
            width = log_tab_cells - cells % log_tab_cells;
        } else if (lead == static_cast<std::uint8_t>(replacement_mark)) {
            // U+FFFD: one unit, one cell
        } else if (lead >= 0x80) {
            length = std::min(utf8_sequence_bytes(lead), bytes.size() - i);
            units = length == 4 ? 2 : 1;
            width =
                static_cast<std::uint64_t>(cell_width(utf8_code_point(bytes.subspan(i, length))));
        }
        if (!visit(bytes.subspan(i, length), chars, units, cells, width))
            return;
        chars += units;
        cells += width;
        i += length;
    }
}

// Where the first character at or after position `chars` of UTF-8 text starts: its byte and its
// position (past `chars` when that falls inside a character of two units), counting as
// walk_text does; the end of the text if it is shorter. The walk goes on from `from`, a place
// known to start a character.
struct TextPlace {
    std::size_t byte = 0;
    std::uint64_t chars = 0;
};
TextPlace text_place(std::span<const std::uint8_t> bytes, std::uint64_t chars, TextPlace from = {});

inline std::size_t varint_bytes(std::uint64_t value)
{
    std::size_t bytes = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++bytes;
    }
    return bytes;
}

// The bytes a segment of `length` bytes of content takes, its header included.
inline std::size_t segment_bytes(SegmentForm form, std::size_t length)
{
    if (form == SegmentForm::time)
        return 4;
    return (length < 15 ? 1 : 1 + varint_bytes(length)) + length;
}

// Writes a segment's header and bytes at `at`; returns where the next one goes.
inline std::uint8_t* encode_segment(std::uint8_t* at, SegmentForm form, LogTag tag,
    std::span<const std::uint8_t> bytes, std::uint64_t size)
{
    const auto form_bits = static_cast<std::uint8_t>(static_cast<unsigned>(form) << 6);
    if (form == SegmentForm::time) {
        at[0] = static_cast<std::uint8_t>(form_bits | (size >> 24));
        at[1] = static_cast<std::uint8_t>(size);
        at[2] = static_cast<std::uint8_t>(size >> 8);
        at[3] = static_cast<std::uint8_t>(size >> 16);
        return at + 4;
    }
    const std::size_t length = bytes.size();
    const auto tag_bits = static_cast<std::uint8_t>(static_cast<unsigned>(tag) << 4);
    if (length < 15) {
        *at++ = static_cast<std::uint8_t>(form_bits | tag_bits | length);
    } else {
        *at++ = static_cast<std::uint8_t>(form_bits | tag_bits | 15);
        for (std::uint64_t rest = length; rest != 0; rest >>= 7)
            *at++ = static_cast<std::uint8_t>((rest & 0x7F) | (rest >= 0x80 ? 0x80 : 0));
    }
    std::memcpy(at, bytes.data(), length);
    return at + length;
}

// The segment whose header is at `at`, and the bytes its header takes.
inline LogSegment decode_segment(const std::uint8_t* at, std::size_t& header_bytes)
{
    const auto form = static_cast<SegmentForm>(at[0] >> 6);
    if (form == SegmentForm::time) {
        header_bytes = 4;
        const std::uint64_t ms = (std::uint64_t{at[0] & 0x3Fu} << 24) | at[1]
            | (std::uint64_t{at[2]} << 8) | (std::uint64_t{at[3]} << 16);
        return {form, LogTag::timestamp, nullptr, ms};
    }
    const auto tag = static_cast<LogTag>((at[0] >> 4) & 0x3);
    std::uint64_t length = at[0] & 0x0F;
    header_bytes = 1;
    if (length == 15) {
        length = 0;
        for (int shift = 0;; shift += 7) {
            const std::uint8_t b = at[header_bytes++];
            length |= std::uint64_t{b & 0x7Fu} << shift;
            if ((b & 0x80) == 0)
                break;
        }
    }
    return {form, tag, at + header_bytes, length};
}

// Where the segment whose header is at `where` of a stream ends.
inline std::uint64_t segment_end(const SegmentStream& stream, std::uint64_t where)
{
    std::size_t header = 0;
    const LogSegment segment = decode_segment(stream.at(where), header);
    return SegmentStream::after(where, header + segment.bytes().size());
}

// A segment that starts at `cells` of its line: its positions and the cell after it.
inline SegmentExtent segment_extent(const LogSegment& segment, std::uint64_t cells)
{
    switch (segment.form) {
    case SegmentForm::time:
        return {timestamp_chars, cells + timestamp_chars};
    case SegmentForm::hex:
        return {hex_chars(segment.size), cells + hex_chars(segment.size)};
    case SegmentForm::plain:
        return {segment.size, cells + segment.size};
    case SegmentForm::text:
        break;
    }
    SegmentExtent extent{0, cells};
    walk_text(segment.bytes(), 0, cells,
        [&](auto, std::uint64_t, std::uint64_t units, std::uint64_t, std::uint64_t width) {
            extent.chars += units;
            extent.cells_after += width;
            return true;
        });
    return extent;
}

// Appends the text of positions [from, to) of a segment.
void append_segment_text(
    const LogSegment& segment, std::uint64_t from, std::uint64_t to, std::string& out);

// Writes a segment at the end of a stream; returns where it starts.
inline std::uint64_t put_segment(SegmentStream& stream, SegmentForm form, LogTag tag,
    std::span<const std::uint8_t> bytes, std::uint64_t size)
{
    const std::uint64_t where = stream.reserve(segment_bytes(form, bytes.size()));
    encode_segment(stream.at(where), form, tag, bytes, size);
    return where;
}

// Writes text at the end of a stream as the store keeps it: a time in the timestamp colour as a
// number, ASCII without tabs as one plain segment, other text in segments of at most
// log_text_segment_bytes cut between characters, so that a walk to any cell of a long line
// decodes a few KiB at most.
constexpr std::size_t log_text_segment_bytes = 4096;
void put_text(SegmentStream& stream, std::span<const std::uint8_t> bytes, LogTag tag);
