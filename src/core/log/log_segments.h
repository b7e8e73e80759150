#pragma once

#include "core/log/log_blocks.h"
#include "core/log/log_render.h"
#include "core/text/cell_width.h"
#include "core/text/hex_digits.h"
#include "core/text/timestamp.h"
#include "core/text/utf8.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// One character of a text segment's UTF-8 at bytes[i], which starts one: its bytes, its UTF-16
// units and its cells when it starts at `cells` of its line. A sequence cut short by the end of
// the bytes keeps within them.
struct TextStep {
    std::size_t length;
    std::uint64_t units;
    std::uint64_t width;
};
inline TextStep text_step(std::span<const std::uint8_t> bytes, std::size_t i, std::uint64_t cells)
{
    const std::uint8_t lead = bytes[i];
    if (lead == '\t')
        return {1, 1, log_tab_cells - cells % log_tab_cells};
    if (lead < 0x80 || lead == static_cast<std::uint8_t>(replacement_mark))
        return {1, 1, 1}; // U+FFFD: one unit, one cell
    const std::size_t length = std::min(utf8_sequence_bytes(lead), bytes.size() - i);
    return {length, length == 4 ? 2u : 1u,
        static_cast<std::uint64_t>(cell_width(utf8_code_point(bytes.subspan(i, length))))};
}

// Walks the characters of a text segment's UTF-8: for each, its bytes as stored (see
// shown_character), its position (in UTF-16 units) and its cells, starting from the given position
// and cell. visit returns false to stop.
template <typename Visit>
void walk_text(
    std::span<const std::uint8_t> bytes, std::uint64_t chars, std::uint64_t cells, Visit visit)
{
    for (std::size_t i = 0; i < bytes.size();) {
        const TextStep step = text_step(bytes, i, cells);
        if (!visit(bytes.subspan(i, step.length), chars, step.units, cells, step.width))
            return;
        chars += step.units;
        cells += step.width;
        i += step.length;
    }
}

// The top bit of each byte of `word` that is not zero.
constexpr std::uint64_t nonzero_bytes(std::uint64_t word)
{
    constexpr std::uint64_t lows = 0x7F7F7F7F7F7F7F7F;
    return (((word & lows) + lows) | word) & ~lows;
}

// The top bit of each byte of `word` that starts no character of one byte, one unit and one cell:
// a tab, a byte of a longer sequence (any byte from 0x80 on but the replacement_mark).
constexpr std::uint64_t bytes_to_step(std::uint64_t word)
{
    constexpr std::uint64_t highs = 0x8080808080808080;
    constexpr std::uint64_t tabs = 0x0909090909090909;
    const std::uint64_t marks = ~nonzero_bytes(~word) & highs;
    const std::uint64_t tab_bytes = ~nonzero_bytes(word ^ tabs) & highs;
    return ((word & highs) & ~marks) | tab_bytes;
}

// What walk_text would count for the whole of a text segment that starts at `cells`: its
// positions and the cell after it. Every character a device or a peer sends as text is counted
// here once, so the characters that are a byte, a unit and a cell (ASCII but the tab, and the mark
// for U+FFFD, which random bytes are mostly made of) are counted a word at a time, and only the
// others step as walk_text does.
inline SegmentExtent text_extent(std::span<const std::uint8_t> bytes, std::uint64_t cells)
{
    SegmentExtent extent{0, cells};
    std::size_t i = 0;
    while (i < bytes.size()) {
        // The characters of a byte, a unit and a cell before the first that is not, in a block
        // of sixteen bytes where the processor has the registers for it, else of eight.
        std::size_t simple = 0;
        std::size_t looked = 0;
#if defined(__SSE2__)
        if (bytes.size() - i >= 16) {
            const __m128i block =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
            const auto high = static_cast<unsigned>(_mm_movemask_epi8(block));
            const auto marks = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(replacement_mark))));
            const auto tabs = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('\t'))));
            const unsigned stop = (high & ~marks) | tabs;
            looked = 16;
            simple = stop == 0 ? looked : static_cast<std::size_t>(std::countr_zero(stop));
        }
#endif
        if (looked == 0 && bytes.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            const std::uint64_t stop = bytes_to_step(word);
            looked = 8;
            simple = stop == 0 ? looked
                : std::endian::native == std::endian::little
                ? static_cast<std::size_t>(std::countr_zero(stop) / 8)
                : static_cast<std::size_t>(std::countl_zero(stop) / 8);
        }
        extent.chars += simple;
        extent.cells_after += simple;
        i += simple;
        if (looked != 0 && simple == looked)
            continue;
        const TextStep step = text_step(bytes, i, extent.cells_after);
        extent.chars += step.units;
        extent.cells_after += step.width;
        i += step.length;
    }
    return extent;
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
    return text_extent(segment.bytes(), cells);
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
