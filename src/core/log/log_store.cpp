#include "core/log/log_store.h"

#include "core/text/cell_width.h"
#include "core/text/hex_digits.h"
#include "core/text/utf8.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

namespace {

constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
constexpr std::uint64_t time_chars = 13; // "HH:MM:SS.mmm "

// A block of memory for bytes to come, not touched yet, so not resident yet. It asks for huge
// pages: a flood then costs the UI thread one page fault per 2 MiB instead of one per 4 KiB,
// which in a virtual machine is the larger part of taking the bytes in. (The line records keep
// to ordinary pages: a huge page each would hold up to 2 MiB more than a short log needs.)
std::uint8_t* new_block(std::size_t size)
{
    void* block = std::aligned_alloc(huge_page_bytes, size);
    if (!block)
        throw std::bad_alloc();
    ::madvise(block, size, MADV_HUGEPAGE); // only advice: without huge pages it still works
    return static_cast<std::uint8_t*>(block);
}

// Bytes in the UTF-8 sequence a lead byte opens. Text in the store is valid UTF-8; a stray byte
// still counts as one character of its own.
std::size_t sequence_bytes(std::uint8_t lead)
{
    if (lead < 0xC0)
        return 1;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    return 4;
}

char32_t code_point(std::span<const std::uint8_t> character)
{
    if (character.size() == 1)
        return character[0];
    char32_t code = character[0] & (0x7F >> character.size());
    for (std::size_t k = 1; k < character.size(); ++k)
        code = (code << 6) | (character[k] & 0x3F);
    return code;
}

bool is_plain(std::span<const std::uint8_t> bytes)
{
    return is_ascii_without(bytes, '\t');
}

std::uint64_t hex_chars(std::uint64_t bytes)
{
    return bytes == 0 ? 0 : bytes * 3 - 1;
}

char hex_char(std::span<const std::uint8_t> bytes, std::uint64_t at)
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

// "HH:MM:SS.mmm " as milliseconds of the day; nothing for any other text.
std::optional<std::uint32_t> parse_time(std::string_view text)
{
    if (text.size() != time_chars || text[2] != ':' || text[5] != ':' || text[8] != '.'
        || text[12] != ' ')
        return std::nullopt;
    std::uint32_t fields[4] = {};
    const int starts[4] = {0, 3, 6, 9};
    const int lengths[4] = {2, 2, 2, 3};
    for (int f = 0; f < 4; ++f) {
        for (int i = 0; i < lengths[f]; ++i) {
            const char c = text[static_cast<std::size_t>(starts[f] + i)];
            if (c < '0' || c > '9')
                return std::nullopt;
            fields[f] = fields[f] * 10 + static_cast<std::uint32_t>(c - '0');
        }
    }
    if (fields[0] > 23 || fields[1] > 59 || fields[2] > 59)
        return std::nullopt; // a leap second stays text
    return ((fields[0] * 60 + fields[1]) * 60 + fields[2]) * 1000 + fields[3];
}

std::string format_time(std::uint64_t ms)
{
    std::string text(time_chars, ' ');
    const auto put = [&](std::size_t at, std::uint64_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10)
            text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    put(0, ms / 3'600'000, 2);
    text[2] = ':';
    put(3, ms / 60'000 % 60, 2);
    text[5] = ':';
    put(6, ms / 1000 % 60, 2);
    text[8] = '.';
    put(9, ms % 1000, 3);
    return text;
}

// Walks the characters of UTF-8 text: for each, its bytes, its position (in UTF-16 units) and
// its cells, starting from the given position and cell. visit returns false to stop.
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
            width = LogStore::tab_cells - cells % LogStore::tab_cells;
        } else if (lead >= 0x80) {
            length = std::min(sequence_bytes(lead), bytes.size() - i);
            units = length == 4 ? 2 : 1;
            width = static_cast<std::uint64_t>(cell_width(code_point(bytes.subspan(i, length))));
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
TextPlace text_place(std::span<const std::uint8_t> bytes, std::uint64_t chars, TextPlace from = {})
{
    TextPlace at = from;
    while (at.chars < chars && at.byte < bytes.size()) {
        const std::size_t length = std::min(sequence_bytes(bytes[at.byte]), bytes.size() - at.byte);
        at.chars += length == 4 ? 2 : 1;
        at.byte += length;
    }
    return at;
}

// Cuts UTF-8 text to at most max_bytes without splitting a character.
void clip_utf8(std::string& text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return;
    std::size_t end = max_bytes;
    while (end > 0 && is_utf8_continuation(text[end]))
        --end;
    text.resize(end);
}

std::size_t varint_bytes(std::uint64_t value)
{
    std::size_t bytes = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++bytes;
    }
    return bytes;
}

} // namespace

// ---- SegmentStream ---------------------------------------------------------------------------

void SegmentStream::FreeBlock::operator()(std::uint8_t* block) const noexcept
{
    std::free(block);
}

std::uint64_t SegmentStream::reserve(std::size_t bytes)
{
    const auto block = static_cast<std::size_t>(_end >> offset_bits);
    const auto offset = static_cast<std::size_t>(_end & (block_bytes - 1));
    const bool fits = block < _blocks.size() && _block_sizes[block] - offset >= bytes;
    if (!fits) {
        if (block < _blocks.size() && offset < _block_sizes[block])
            *at(_end) = 0; // the rest of this block stays unused
        const std::size_t size = std::max(
            block_bytes, (bytes + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes);
        _blocks.emplace_back(new_block(size));
        _block_sizes.push_back(size);
        _end = static_cast<std::uint64_t>(_blocks.size() - 1) << offset_bits;
    }
    const std::uint64_t where = _end;
    if (bytes >= block_bytes - (_end & (block_bytes - 1)))
        _end = ((_end >> offset_bits) + 1) << offset_bits; // a block filled, or one of its own
    else
        _end += bytes;
    return where;
}

std::uint64_t SegmentStream::next_segment(std::uint64_t where) const
{
    const auto block = static_cast<std::size_t>(where >> offset_bits);
    if (block >= _blocks.size())
        return where;
    const auto offset = static_cast<std::size_t>(where & (block_bytes - 1));
    if (offset < _block_sizes[block] && *at(where) != 0)
        return where;
    return static_cast<std::uint64_t>(block + 1) << offset_bits;
}

void SegmentStream::clear()
{
    _blocks = decltype(_blocks)();
    _block_sizes = decltype(_block_sizes)();
    _end = 0;
}

std::size_t SegmentStream::bytes_held() const
{
    if (_blocks.empty())
        return 0;
    std::size_t total = 0;
    for (std::size_t i = 0; i + 1 < _block_sizes.size(); ++i)
        total += _block_sizes[i];
    // The last block holds what it was filled to, in huge pages.
    const auto last = static_cast<std::size_t>(_end >> offset_bits) < _blocks.size()
        ? static_cast<std::size_t>(_end & (block_bytes - 1))
        : _block_sizes.back();
    return total + (last + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
}

// ---- Writing ---------------------------------------------------------------------------------

LogStore::LogStore()
{
    clear();
}

void LogStore::clear()
{
    _traffic.clear();
    _edits.clear();
    _lines.clear();
    _lines.push_back(Line{});
    _moved = decltype(_moved)();
    _long_lines = decltype(_long_lines)();
    _gathered_size = 0;
    _committed = {0, 0};
    _open_bytes = 0;
    _open_segments = 0;
    _open_mark_bytes = 0;
    _char_index.clear();
    _index_dirty_from = 0;
}

// A segment's header: the form in the top two bits, the colour in the next two and the length
// (1 to 14) in the low four, or 15 and the length in 7-bit groups after it. A time keeps its
// milliseconds in the six bits below the form and three more bytes. No header is zero.
std::size_t LogStore::_segment_bytes(Form form, std::size_t length)
{
    if (form == Form::time)
        return 4;
    return (length < 15 ? 1 : 1 + varint_bytes(length)) + length;
}

std::uint8_t* LogStore::_encode_segment(std::uint8_t* at, Form form, LogTag tag,
    std::span<const std::uint8_t> bytes, std::uint64_t size)
{
    const auto form_bits = static_cast<std::uint8_t>(static_cast<unsigned>(form) << 6);
    if (form == Form::time) {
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

std::uint64_t LogStore::_put_segment(SegmentStream& stream, Form form, LogTag tag,
    std::span<const std::uint8_t> bytes, std::uint64_t size)
{
    const std::uint64_t where = stream.reserve(_segment_bytes(form, bytes.size()));
    _encode_segment(stream.at(where), form, tag, bytes, size);
    return where;
}

LogStore::Segment LogStore::_decode(const std::uint8_t* at, std::size_t& header_bytes)
{
    const auto form = static_cast<Form>(at[0] >> 6);
    if (form == Form::time) {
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

LogStore::Extent LogStore::_extent(const Segment& segment, std::uint64_t cells)
{
    switch (segment.form) {
    case Form::time:
        return {time_chars, cells + time_chars};
    case Form::hex:
        return {hex_chars(segment.size), cells + hex_chars(segment.size)};
    case Form::plain:
        return {segment.size, cells + segment.size};
    case Form::text:
        break;
    }
    Extent extent{0, cells};
    walk_text(segment.bytes(), 0, cells,
        [&](auto, std::uint64_t, std::uint64_t units, std::uint64_t, std::uint64_t width) {
            extent.chars += units;
            extent.cells_after += width;
            return true;
        });
    return extent;
}

void LogStore::_set_counts(std::size_t line, std::uint64_t chars, std::uint64_t cells)
{
    constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
    Line& record = _lines[line];
    record.chars = static_cast<std::uint32_t>(std::min(chars, most));
    record.cells = static_cast<std::uint32_t>(std::min(cells, most));
    if (record.indexed()) {
        LineIndex& index = _long_lines.at(line);
        index.chars = chars;
        index.cells = cells;
    }
    _line_changed(line);
}

void LogStore::_grow_open_line(const Extent& extent)
{
    const std::size_t open = _lines.size() - 1;
    _set_counts(open, line_chars(open) + extent.chars, extent.cells_after);
}

// A segment at the end of the open line, in the traffic stream.
void LogStore::_commit(
    Form form, LogTag tag, std::span<const std::uint8_t> bytes, std::uint64_t size)
{
    const std::uint64_t where = _put_segment(_traffic, form, tag, bytes, size);
    const std::size_t open = _lines.size() - 1;
    if (_lines[open].indexed() && _open_bytes - _open_mark_bytes >= index_every_bytes) {
        // An edited open line's traffic is the piece after those the edit left.
        const std::uint64_t piece = _lines[open].moved() ? _moved.at(open).pieces.size() : 0;
        _long_lines.at(open).marks.push_back(
            {where, _committed.chars, _committed.cells_after, piece});
        _open_mark_bytes = _open_bytes;
    }
    const Extent extent = _extent({form, tag, bytes.data(), size}, _committed.cells_after);
    _committed = {_committed.chars + extent.chars, extent.cells_after};
    _open_bytes += bytes.size() + 1;
    ++_open_segments;
    if (!_lines[open].indexed() && _open_bytes >= index_from_bytes
        && _open_segments >= index_from_segments)
        _reindex(open);
}

void LogStore::_flush_gathered()
{
    if (_gathered_size == 0)
        return;
    const std::size_t size = std::exchange(_gathered_size, 0);
    _commit(_gathered_form, _gathered_tag, std::span(_gathered.data(), size), size);
}

// Text in segments of at most text_segment_bytes, cut between characters, so that a walk to any
// cell of a long line decodes a few KiB at most. ASCII without tabs stays in one segment: its
// positions and cells are counted, not walked.
void LogStore::_put_text(SegmentStream& stream, std::span<const std::uint8_t> bytes, LogTag tag)
{
    if (const auto ms = tag == LogTag::timestamp ? parse_time(as_text(bytes)) : std::nullopt) {
        _put_segment(stream, Form::time, tag, {}, *ms);
        return;
    }
    if (is_plain(bytes)) {
        _put_segment(stream, Form::plain, tag, bytes, bytes.size());
        return;
    }
    while (!bytes.empty()) {
        std::size_t cut = std::min(bytes.size(), text_segment_bytes);
        while (cut < bytes.size() && cut > 1 && is_utf8_continuation(bytes[cut]))
            --cut;
        _put_segment(stream, Form::text, tag, bytes.first(cut), cut);
        bytes = bytes.subspan(cut);
    }
}

// Events of one burst share their time: the last one read is kept.
std::optional<std::uint32_t> LogStore::_time_of(std::string_view text)
{
    if (text.size() != _last_time_text.size())
        return std::nullopt;
    if (_last_time_ms && std::equal(text.begin(), text.end(), _last_time_text.begin()))
        return _last_time_ms;
    _last_time_ms = parse_time(text);
    std::copy(text.begin(), text.end(), _last_time_text.begin());
    return _last_time_ms;
}

void LogStore::_append(std::span<const std::uint8_t> bytes, LogTag tag, Form form)
{
    const std::size_t open = _lines.size() - 1;
    if (form == Form::hex) {
        _flush_gathered();
        _grow_open_line({hex_chars(bytes.size()), line_cells(open) + hex_chars(bytes.size())});
        _commit(Form::hex, tag, bytes, bytes.size());
        return;
    }
    if (const auto ms = tag == LogTag::timestamp ? _time_of(as_text(bytes)) : std::nullopt) {
        _flush_gathered();
        _grow_open_line({time_chars, line_cells(open) + time_chars});
        _commit(Form::time, tag, {}, *ms);
        return;
    }
    if (_gathered_size > 0
        && (tag != _gathered_tag || _gathered_size + bytes.size() > _gathered.size()))
        _flush_gathered();
    if (bytes.size() >= _gathered.size()) {
        // Large text goes straight in, cut into segments the index can point at.
        _flush_gathered();
        while (!bytes.empty()) {
            std::size_t cut =
                form == Form::plain ? bytes.size() : std::min(bytes.size(), text_segment_bytes);
            while (cut < bytes.size() && cut > 1 && is_utf8_continuation(bytes[cut]))
                --cut;
            const auto part = bytes.first(cut);
            _grow_open_line(_extent({form, tag, part.data(), cut}, line_cells(open)));
            _commit(form, tag, part, cut);
            bytes = bytes.subspan(cut);
        }
        return;
    }
    _grow_open_line(_extent({form, tag, bytes.data(), bytes.size()}, line_cells(open)));
    // Short text gathers, so a device that sends a byte at a time still makes few segments.
    if (_gathered_size == 0) {
        _gathered_tag = tag;
        _gathered_form = form;
    } else if (form == Form::text) {
        _gathered_form = Form::text;
    }
    std::memcpy(_gathered.data() + _gathered_size, bytes.data(), bytes.size());
    _gathered_size += bytes.size();
}

void LogStore::_close_line(LogTag tag)
{
    _flush_gathered();
    if (_lines.back().moved()) {
        // The traffic after an edit of the line ends here: a piece like any other.
        Moved& moved = _moved.at(_lines.size() - 1);
        moved.pieces.push_back({moved.traffic_from, _traffic.end(), 0, 0, true, false});
    }
    _lines.back().close(tag);
    _line_changed(_lines.size() - 1);
    Line next;
    next.set_where(_traffic.end());
    _lines.push_back(next);
    _committed = {0, 0};
    _open_bytes = 0;
    _open_segments = 0;
    _open_mark_bytes = 0;
}

void LogStore::write_text(std::string_view utf8, LogTag tag)
{
    while (!utf8.empty()) {
        const std::size_t feed = utf8.find('\n');
        const auto part = as_bytes(utf8.substr(0, feed));
        if (!part.empty())
            _append(part, tag, is_plain(part) ? Form::plain : Form::text);
        if (feed == std::string_view::npos)
            return;
        _close_line(tag);
        utf8.remove_prefix(feed + 1);
    }
}

void LogStore::write_line_piece(
    std::string_view piece, LogTag tag, std::string_view prefix, bool closes)
{
    // A whole short line of ASCII into an empty open line, as a device's text floods in: its time
    // and its text go in side by side and the line closes, with none of the steps that a line
    // built up piece by piece needs. What it stores is what those steps would store.
    const auto bytes = as_bytes(piece);
    const std::size_t open = _lines.size() - 1;
    const Line& line = _lines[open];
    const bool untouched =
        line.bits == line.where() && line.chars == 0 && _gathered_size == 0 && _open_segments == 0;
    if (closes && untouched && !bytes.empty() && bytes.size() < _gathered.size()
        && is_plain(bytes)) {
        if (const auto ms = prefix.empty() ? std::nullopt : _time_of(prefix)) {
            const std::size_t time_bytes = _segment_bytes(Form::time, 0);
            const std::uint64_t where =
                _traffic.reserve(time_bytes + _segment_bytes(Form::plain, bytes.size()));
            std::uint8_t* at = _encode_segment(_traffic.at(where), Form::time, tag, {}, *ms);
            _encode_segment(at, Form::plain, tag, bytes, bytes.size());
            _set_counts(open, time_chars + bytes.size(), time_chars + bytes.size());
            _close_line(tag);
            return;
        }
    }
    LogSink::write_line_piece(piece, tag, prefix, closes);
}

void LogStore::write_hex(std::span<const std::uint8_t> bytes, LogTag tag)
{
    if (!bytes.empty())
        _append(bytes, tag, Form::hex);
}

// ---- Positions of lines ----------------------------------------------------------------------

void LogStore::_line_changed(std::size_t line) const
{
    _index_dirty_from = std::min(_index_dirty_from, line);
}

std::uint64_t LogStore::_chars_with_feed(std::size_t line) const
{
    return line_chars(line) + (_lines[line].closed() ? 1 : 0);
}

void LogStore::_sync_index() const
{
    if (_index_dirty_from >= _lines.size())
        return;
    _char_index.update(
        _index_dirty_from, _lines.size(), [this](std::size_t l) { return _chars_with_feed(l); });
    _index_dirty_from = _lines.size();
}

std::uint64_t LogStore::char_count() const
{
    _sync_index();
    return _char_index.total();
}

std::uint64_t LogStore::line_start(std::size_t line) const
{
    _sync_index();
    return _char_index.start_of(line, [this](std::size_t l) { return _chars_with_feed(l); });
}

std::size_t LogStore::line_at(std::uint64_t position) const
{
    _sync_index();
    return _char_index.line_at(
        position, _lines.size(), [this](std::size_t l) { return _chars_with_feed(l); });
}

// ---- Reading a line --------------------------------------------------------------------------

std::vector<LogStore::Piece> LogStore::_pieces_of(std::size_t line) const
{
    const bool last = line + 1 == _lines.size();
    if (!_lines[line].moved()) {
        const std::uint64_t end = last ? _traffic.end() : _lines[line + 1].where();
        return {{_lines[line].where(), end, 0, 0, true, false}};
    }
    const Moved& moved = _moved.at(line);
    std::vector<Piece> pieces = moved.pieces;
    if (last)
        pieces.push_back({moved.traffic_from, _traffic.end(), 0, 0, true, false});
    return pieces;
}

std::uint64_t LogStore::_after(std::uint64_t where, std::uint64_t length)
{
    // A segment that fills the rest of its block, or has a block of its own, ends at the next.
    return (where & (SegmentStream::block_bytes - 1)) + length >= SegmentStream::block_bytes
        ? ((where >> SegmentStream::offset_bits) + 1) << SegmentStream::offset_bits
        : where + length;
}

template <typename Visit>
void LogStore::_walk_pieces(std::size_t line, Seek seek, std::uint64_t target, Visit visit) const
{
    const bool last = line + 1 == _lines.size();
    const Moved* moved = _lines[line].moved() ? &_moved.at(line) : nullptr;
    // A line never edited is one range of the traffic; an edited open line ends in the traffic
    // since the edit.
    const Piece whole{
        _lines[line].where(), last ? _traffic.end() : _lines[line + 1].where(), 0, 0, true, false};
    const Piece live{moved ? moved->traffic_from : 0, _traffic.end(), 0, 0, true, false};
    const std::size_t listed = moved ? moved->pieces.size() : 1;
    const std::size_t count = listed + (moved && last ? 1 : 0);
    const auto piece_at = [&](std::size_t p) -> const Piece& {
        return !moved ? whole : p < listed ? moved->pieces[p] : live;
    };

    std::size_t p = 0;
    std::uint64_t where = count > 0 ? piece_at(0).begin : 0;
    std::uint64_t chars = 0;
    std::uint64_t cells = 0;
    if (seek != Seek::none && _lines[line].indexed()) {
        // The last mark at or before the target.
        const auto& marks = _long_lines.at(line).marks;
        std::size_t low = 0;
        std::size_t high = marks.size();
        while (low < high) {
            const std::size_t mid = (low + high) / 2;
            const std::uint64_t key = seek == Seek::chars ? marks[mid].chars : marks[mid].cells;
            if (key <= target)
                low = mid + 1;
            else
                high = mid;
        }
        if (low > 0) {
            p = static_cast<std::size_t>(marks[low - 1].piece);
            where = marks[low - 1].where;
            chars = marks[low - 1].chars;
            cells = marks[low - 1].cells;
        }
    }
    for (; p < count; ++p) {
        const Piece& piece = piece_at(p);
        const SegmentStream& stream = piece.in_traffic ? _traffic : _edits;
        if (piece.slice) {
            std::size_t header = 0;
            Segment segment = _decode(stream.at(piece.begin), header);
            segment.data += piece.from;
            segment.size = piece.to - piece.from;
            const Extent extent = _extent(segment, cells);
            if (!visit(segment, chars, cells, extent, Spot{p, piece.begin}))
                return;
            chars += extent.chars;
            cells = extent.cells_after;
        } else {
            while (where < piece.end) {
                where = stream.next_segment(where);
                if (where >= piece.end)
                    break;
                std::size_t header = 0;
                const Segment segment = _decode(stream.at(where), header);
                const Extent extent = _extent(segment, cells);
                if (!visit(segment, chars, cells, extent, Spot{p, where}))
                    return;
                chars += extent.chars;
                cells = extent.cells_after;
                where = _after(where, header + segment.bytes().size());
            }
        }
        if (p + 1 < count)
            where = piece_at(p + 1).begin;
    }
    if (last && _gathered_size > 0) {
        const Segment segment{_gathered_form, _gathered_tag, _gathered.data(), _gathered_size};
        visit(segment, chars, cells, _extent(segment, cells), Spot{count, 0});
    }
}

template <typename Visit>
void LogStore::_walk_line(std::size_t line, Seek seek, std::uint64_t target, Visit visit) const
{
    _walk_pieces(line, seek, target,
        [&](const Segment& segment, std::uint64_t chars, std::uint64_t cells, Extent extent, Spot) {
            return visit(segment, chars, cells, extent);
        });
}

void LogStore::_reindex(std::size_t line)
{
    if (_lines[line].indexed()) {
        _long_lines.erase(line);
        _lines[line].set(Line::indexed_bit, false);
    }
    // One walk over what is committed, noting where a mark would go every few KiB.
    LineIndex index;
    std::uint64_t chars = 0;
    std::uint64_t cells = 0;
    std::uint64_t bytes = 0;
    std::uint64_t segments = 0;
    std::uint64_t marked = 0;
    Extent committed{0, 0};
    _walk_pieces(line, Seek::none, 0,
        [&](const Segment& segment, std::uint64_t at_chars, std::uint64_t at_cells, Extent extent,
            Spot spot) {
            chars += extent.chars;
            cells = extent.cells_after;
            if (segment.data == _gathered.data() && _gathered_size > 0)
                return true; // the open line's gathered text, not committed yet
            if (index.marks.empty() || bytes - marked >= index_every_bytes) {
                index.marks.push_back({spot.where, at_chars, at_cells, spot.piece});
                marked = bytes;
            }
            committed = {at_chars + extent.chars, extent.cells_after};
            bytes += segment.bytes().size() + 1;
            ++segments;
            return true;
        });
    const bool last = line + 1 == _lines.size();
    // A line of a few segments needs no index: hexadecimal and plain ASCII are found by
    // counting, and a text segment is short.
    const bool indexed = bytes >= index_from_bytes && segments >= index_from_segments;
    if (indexed) {
        _long_lines[line] = std::move(index);
        _lines[line].set(Line::indexed_bit, true);
    }
    if (last) {
        _committed = committed;
        _open_bytes = bytes;
        _open_segments = segments;
        _open_mark_bytes = indexed ? marked : 0;
    }
    _set_counts(line, chars, cells);
}

std::vector<LogRun> LogStore::line_runs(std::size_t line) const
{
    std::vector<LogRun> out;
    std::string pairs;
    _walk_line(line, Seek::none, 0, [&](const Segment& segment, auto, auto, auto) {
        if (segment.form == Form::hex) {
            pairs.clear();
            append_hex_pairs(segment.bytes(), pairs);
            append_run(out, pairs, segment.tag);
        } else if (segment.form == Form::time) {
            append_run(out, format_time(segment.size), segment.tag);
        } else {
            append_run(out, as_text(segment.bytes()), segment.tag);
        }
        return true;
    });
    return out;
}

std::vector<LogCellRun> LogStore::line_cell_runs(
    std::size_t line, std::uint64_t first, std::uint64_t last) const
{
    std::vector<LogCellRun> out;
    std::uint64_t run_end = 0; // the cell after the last run
    const auto add = [&](std::uint64_t cell, std::string_view text, std::uint64_t cells,
                         LogTag tag) {
        if (text.empty())
            return;
        if (!out.empty() && out.back().tag == tag && run_end == cell)
            out.back().text += text;
        else
            out.push_back({cell, std::string(text), tag});
        run_end = cell + cells;
    };
    _walk_line(line, Seek::cells, first,
        [&](const Segment& segment, std::uint64_t, std::uint64_t cells, Extent extent) {
            if (cells > last)
                return false;
            if (extent.cells_after <= first && first > 0)
                return true;
            const std::uint64_t from = std::max(cells, first);
            const std::uint64_t to = std::min(extent.cells_after, last);
            if (segment.form == Form::hex) {
                std::string shown;
                for (std::uint64_t c = from; c < to; ++c)
                    shown += hex_char(segment.bytes(), c - cells);
                add(from, shown, to - from, segment.tag);
            } else if (segment.form == Form::time) {
                if (from < to)
                    add(from,
                        std::string_view(format_time(segment.size)).substr(from - cells, to - from),
                        to - from, segment.tag);
            } else if (segment.form == Form::plain) {
                if (from < to)
                    add(from,
                        as_text(segment.bytes().subspan(static_cast<std::size_t>(from - cells),
                            static_cast<std::size_t>(to - from))),
                        to - from, segment.tag);
            } else {
                walk_text(segment.bytes(), 0, cells,
                    [&](std::span<const std::uint8_t> character, std::uint64_t, std::uint64_t,
                        std::uint64_t at, std::uint64_t width) {
                        if (at > last)
                            return false;
                        if (character[0] == '\t') {
                            const std::uint64_t lit = std::max(at, first);
                            const std::uint64_t end = std::min(at + width, last);
                            if (lit < end)
                                add(lit, std::string(static_cast<std::size_t>(end - lit), ' '),
                                    end - lit, segment.tag);
                        } else if (width == 0 ? (at > first || at == 0) && at <= last
                                              : at >= first && at < last) {
                            add(at, as_text(character), width, segment.tag);
                        }
                        return true;
                    });
            }
            return true;
        });
    return out;
}

std::vector<LogRun> LogStore::line_cells_text(
    std::size_t line, std::uint64_t first, std::uint64_t last) const
{
    std::vector<LogRun> out;
    for (const LogCellRun& run : line_cell_runs(line, first, last))
        append_run(out, run.text, run.tag);
    return out;
}

std::uint64_t LogStore::cell_of_char(std::size_t line, std::uint64_t chars) const
{
    std::uint64_t cell = line_cells(line);
    _walk_line(line, Seek::chars, chars,
        [&](const Segment& segment, std::uint64_t at, std::uint64_t cells, Extent extent) {
            if (chars >= at + extent.chars)
                return true;
            if (segment.form != Form::text) {
                cell = cells + (chars - at);
                return false;
            }
            walk_text(segment.bytes(), at, cells,
                [&](auto, std::uint64_t c, std::uint64_t units, std::uint64_t column, auto) {
                    if (chars >= c + units)
                        return true;
                    cell = column;
                    return false;
                });
            return false;
        });
    return cell;
}

std::uint64_t LogStore::char_of_cell(std::size_t line, std::uint64_t cell) const
{
    std::uint64_t chars = line_chars(line);
    _walk_line(line, Seek::cells, cell,
        [&](const Segment& segment, std::uint64_t at, std::uint64_t cells, Extent extent) {
            if (cell >= extent.cells_after)
                return true;
            if (segment.form != Form::text) {
                chars = at + (cell - cells);
                return false;
            }
            walk_text(segment.bytes(), at, cells,
                [&](auto, std::uint64_t c, auto, std::uint64_t column, std::uint64_t width) {
                    if (cell >= column + width)
                        return true;
                    chars = c;
                    return false;
                });
            return false;
        });
    return chars;
}

void LogStore::_segment_text(
    const Segment& segment, std::uint64_t from, std::uint64_t to, std::string& out)
{
    const auto bytes = segment.bytes();
    if (segment.form == Form::hex) {
        // Half a pair at either edge digit by digit; the whole pairs between in one go, which
        // makes reading a log of hexadecimal several times faster.
        std::uint64_t c = from;
        for (; c < to && c % 3 != 0; ++c)
            out += hex_char(bytes, c);
        if (const std::uint64_t pairs = (to - c) / 3; pairs > 0) {
            append_hex_pairs(
                bytes.subspan(static_cast<std::size_t>(c / 3), static_cast<std::size_t>(pairs)),
                out);
            out += ' ';
            c += pairs * 3;
        }
        for (; c < to; ++c)
            out += hex_char(bytes, c);
    } else if (segment.form == Form::time) {
        out += std::string_view(format_time(segment.size)).substr(from, to - from);
    } else if (segment.form == Form::plain) {
        out += as_text(
            bytes.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
    } else {
        // The characters that start in [from, to), copied at once.
        const TextPlace first = text_place(bytes, from);
        const TextPlace last = text_place(bytes, to, first);
        out += as_text(bytes.subspan(first.byte, last.byte - first.byte));
    }
}

void LogStore::_append_line_text(std::size_t line, std::uint64_t begin, std::uint64_t end,
    std::string& out, std::size_t max_bytes) const
{
    _walk_line(line, Seek::chars, begin,
        [&](const Segment& segment, std::uint64_t at, std::uint64_t, Extent extent) {
            if (at >= end || out.size() >= max_bytes)
                return false;
            if (at + extent.chars <= begin)
                return true;
            const std::uint64_t from = std::max(at, begin) - at;
            const std::uint64_t to = std::min(at + extent.chars, end) - at;
            if (from == 0 && to == extent.chars && segment.form == Form::text)
                out += as_text(segment.bytes()); // whole: no need to find where characters start
            else
                _segment_text(segment, from, to, out);
            return true;
        });
}

std::string LogStore::text(std::uint64_t begin, std::uint64_t end, std::size_t max_bytes) const
{
    std::string out;
    end = std::min(end, char_count());
    if (begin >= end)
        return out;
    std::size_t line = line_at(begin);
    std::uint64_t start = line_start(line);
    while (line < _lines.size() && start < end && out.size() < max_bytes) {
        const std::uint64_t chars = line_chars(line);
        if (begin < start + chars)
            _append_line_text(line, begin > start ? begin - start : 0, std::min(end - start, chars),
                out, max_bytes);
        if (_lines[line].closed() && begin <= start + chars && end > start + chars)
            out += '\n';
        start += _chars_with_feed(line);
        ++line;
    }
    clip_utf8(out, max_bytes);
    return out;
}

std::vector<LogRun> LogStore::runs() const
{
    std::vector<LogRun> out;
    for (std::size_t line = 0; line < _lines.size(); ++line) {
        for (const LogRun& run : line_runs(line))
            append_run(out, run.text, run.tag);
        if (_lines[line].closed())
            append_run(out, "\n", _lines[line].end_tag());
    }
    return out;
}

LogStore::Stretch LogStore::stretch_at(std::uint64_t position) const
{
    const std::size_t line = line_at(position);
    const std::uint64_t start = line_start(line);
    const std::uint64_t chars = line_chars(line);
    if (position >= start + chars)
        return {start + chars, start + chars + 1, _lines[line].end_tag()};
    std::vector<Stretch> stretches; // neighbours of one colour joined
    _walk_line(line, Seek::chars, position - start,
        [&](const Segment& segment, std::uint64_t at, auto, Extent extent) {
            if (extent.chars == 0)
                return true;
            if (!stretches.empty() && stretches.back().tag == segment.tag)
                stretches.back().end = start + at + extent.chars;
            else
                stretches.push_back({start + at, start + at + extent.chars, segment.tag});
            // Once past it, its stretch is whole; in a long line, long enough.
            return stretches.back().begin <= position
                && stretches.back().end < position + index_every_bytes * 16;
        });
    for (const Stretch& stretch : stretches) {
        if (position < stretch.end)
            return stretch;
    }
    return {start, start + chars, LogTag::info};
}

// ---- Editing ---------------------------------------------------------------------------------

void LogStore::replace_line(std::size_t line, const std::vector<LogRun>& text)
{
    const std::uint64_t start = line_start(line);
    replace_range(start, start + line_chars(line), text);
}

void LogStore::split_line(std::size_t line, const std::vector<LogRun>& head,
    const std::vector<LogRun>& tail, LogTag end_tag)
{
    std::vector<LogRun> text = head;
    text.push_back({"\n", end_tag});
    text.insert(text.end(), tail.begin(), tail.end());
    const std::uint64_t start = line_start(line);
    replace_range(start, start + line_chars(line), text);
}

namespace {

// Appends a piece; a range that goes on where the last one ends grows it instead, so the keys of
// a run of typing, each written right after the one before, stay one piece.
template <typename Piece> void append_piece(std::vector<Piece>& pieces, const Piece& piece)
{
    if (!piece.slice && piece.begin >= piece.end)
        return;
    if (!piece.slice && !pieces.empty()) {
        Piece& last = pieces.back();
        if (!last.slice && last.in_traffic == piece.in_traffic && last.end == piece.begin) {
            last.end = piece.end;
            return;
        }
    }
    pieces.push_back(piece);
}

} // namespace

// New text of the user's, in the edit stream.
void LogStore::_add_copy(std::string_view text, LogTag tag, std::vector<Piece>& out)
{
    if (text.empty())
        return;
    const std::uint64_t begin = _edits.end();
    _put_text(_edits, as_bytes(text), tag);
    append_piece(out, Piece{begin, _edits.end(), 0, 0, false, false});
}

// Positions [from, to) of one segment, found at `spot` of `piece`: the whole segment, a slice of
// its bytes, or for what a slice cannot show (part of a time, half a hexadecimal pair) a copy.
void LogStore::_add_part(const Segment& segment, const Piece& piece, Spot spot, Extent extent,
    std::uint64_t from, std::uint64_t to, std::vector<Piece>& out)
{
    if (from >= to)
        return;
    const std::uint64_t base = piece.slice ? piece.from : 0;
    const auto slice = [&](std::uint64_t byte_from, std::uint64_t byte_to) {
        if (byte_to > byte_from)
            out.push_back(
                {spot.where, spot.where, base + byte_from, base + byte_to, piece.in_traffic, true});
    };
    const auto copy = [&](std::uint64_t copy_from, std::uint64_t copy_to) {
        std::string text;
        _segment_text(segment, copy_from, copy_to, text);
        _add_copy(text, segment.tag, out);
    };
    if (from == 0 && to == extent.chars) {
        if (piece.slice) {
            out.push_back(piece);
        } else {
            std::size_t header = 0;
            _decode((piece.in_traffic ? _traffic : _edits).at(spot.where), header);
            append_piece(out,
                Piece{spot.where, _after(spot.where, header + segment.bytes().size()), 0, 0,
                    piece.in_traffic, false});
        }
        return;
    }
    switch (segment.form) {
    case Form::plain:
        slice(from, to);
        return;
    case Form::time:
        copy(from, to);
        return;
    case Form::hex: {
        // Pair i shows at 3i and 3i + 1, the blank after it at 3i + 2.
        const std::uint64_t first_pair = (from + 2) / 3;
        const std::uint64_t end_pair = (to + 1) / 3;
        if (end_pair <= first_pair) {
            copy(from, to);
            return;
        }
        copy(from, first_pair * 3);
        slice(first_pair, end_pair);
        copy(end_pair * 3 - 1, to);
        return;
    }
    case Form::text:
        break;
    }
    // A cut inside a character beyond the BMP leaves it whole on the far side.
    const std::span<const std::uint8_t> bytes = segment.bytes();
    std::uint64_t byte_from = bytes.size();
    std::uint64_t byte_to = bytes.size();
    std::uint64_t offset = 0;
    walk_text(bytes, 0, 0,
        [&](std::span<const std::uint8_t> character, std::uint64_t c, std::uint64_t units, auto,
            auto) {
            if (c + units > from && byte_from == bytes.size())
                byte_from = offset;
            if (c + units > to) {
                byte_to = offset;
                return false;
            }
            offset += character.size();
            return true;
        });
    slice(byte_from, byte_to);
}

// A line's pieces cut at a position: those before it and those after it. The pieces away from the
// cut are copied as they are, so however long the line, a cut walks a few KiB from an index mark.
void LogStore::_split_pieces(std::size_t line, std::uint64_t chars, std::vector<Piece>* before,
    std::vector<Piece>* after, Cut* cut)
{
    const std::vector<Piece> pieces = _pieces_of(line);
    Cut unused;
    Cut& out = cut ? *cut : unused;
    out.places.assign(pieces.size(), std::numeric_limits<std::size_t>::max());
    const auto add = [&](std::vector<Piece>& to, std::size_t p, const Piece& piece) {
        append_piece(to, piece);
        if (!to.empty())
            out.places[p] = to.size() - 1;
    };
    bool found = false;
    Segment segment{};
    Spot spot{};
    std::uint64_t at = 0;
    Extent extent{0, 0};
    if (chars < line_chars(line)) {
        _walk_pieces(line, Seek::chars, chars,
            [&](const Segment& s, std::uint64_t c, std::uint64_t, Extent e, Spot where) {
                if (c + e.chars <= chars)
                    return true;
                found = true;
                segment = s;
                at = c;
                extent = e;
                spot = where;
                return false;
            });
    }
    out.found = found;
    out.spot = spot;
    if (!found) { // the cut is at the line's end
        if (before) {
            for (std::size_t p = 0; p < pieces.size(); ++p)
                add(*before, p, pieces[p]);
        }
        return;
    }
    const Piece piece = pieces[spot.piece];
    if (before) {
        for (std::size_t p = 0; p < spot.piece; ++p)
            add(*before, p, pieces[p]);
        if (!piece.slice)
            add(*before, spot.piece, Piece{piece.begin, spot.where, 0, 0, piece.in_traffic, false});
        _add_part(segment, piece, spot, extent, 0, chars - at, *before);
    }
    if (after) {
        _add_part(segment, piece, spot, extent, chars - at, extent.chars, *after);
        if (!piece.slice) {
            std::size_t header = 0;
            _decode((piece.in_traffic ? _traffic : _edits).at(spot.where), header);
            add(*after, spot.piece,
                Piece{_after(spot.where, header + segment.bytes().size()), piece.end, 0, 0,
                    piece.in_traffic, false});
        }
        for (std::size_t p = spot.piece + 1; p < pieces.size(); ++p)
            add(*after, p, pieces[p]);
    }
}

// After an edit within one long line: the marks before the edit stay; from the last of them the
// line is walked afresh, through the new text, until it meets a mark of the old line with its
// cells moved by a multiple of eight. From there on every tab ends as far from the old place as
// the characters before it, so the later marks move by as many positions and cells unwalked. A
// line without tabs after the edit is walked to its end.
void LogStore::_reindex_edited(std::size_t line, const LineIndex& old, const Cut& head,
    const Cut& tail, std::uint64_t begin, std::int64_t moved_chars)
{
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    LineIndex index;
    std::size_t next = 0; // the first old mark not taken over
    for (; next < old.marks.size(); ++next) {
        const Mark& mark = old.marks[next];
        const bool before = !head.found || mark.piece < head.spot.piece
            || (mark.piece == head.spot.piece && mark.where < head.spot.where);
        if (!before || mark.chars >= begin || head.places[mark.piece] == none)
            break;
        index.marks.push_back({mark.where, mark.chars, mark.cells, head.places[mark.piece]});
    }
    // The old marks after the edit, where they are in the new line.
    const auto after_edit = [&](const Mark& mark) {
        return tail.found
            && (mark.piece > tail.spot.piece
                || (mark.piece == tail.spot.piece && mark.where > tail.spot.where))
            && tail.places[mark.piece] != none;
    };
    while (next < old.marks.size() && !after_edit(old.marks[next]))
        ++next;

    _long_lines[line] = std::move(index);
    _lines[line].set(Line::indexed_bit, true);
    LineIndex& fresh = _long_lines.at(line);
    const std::size_t kept = fresh.marks.size();
    std::vector<Mark> found;
    std::uint64_t chars = kept > 0 ? fresh.marks[kept - 1].chars : 0;
    std::uint64_t cells = kept > 0 ? fresh.marks[kept - 1].cells : 0;
    std::uint64_t bytes = 0;
    std::uint64_t marked = 0;
    bool settled = false;
    std::int64_t moved_cells = 0;
    _walk_pieces(line, Seek::chars, begin,
        [&](const Segment& segment, std::uint64_t at_chars, std::uint64_t at_cells, Extent extent,
            Spot spot) {
            while (next < old.marks.size()
                && static_cast<std::int64_t>(old.marks[next].chars) + moved_chars
                    < static_cast<std::int64_t>(at_chars))
                ++next;
            if (next < old.marks.size() && after_edit(old.marks[next])) {
                const Mark& mark = old.marks[next];
                if (static_cast<std::int64_t>(mark.chars) + moved_chars
                        == static_cast<std::int64_t>(at_chars)
                    && tail.places[mark.piece] == spot.piece && mark.where == spot.where) {
                    moved_cells =
                        static_cast<std::int64_t>(at_cells) - static_cast<std::int64_t>(mark.cells);
                    if (moved_cells % static_cast<std::int64_t>(tab_cells) == 0) {
                        settled = true;
                        return false;
                    }
                }
            }
            if ((kept == 0 && found.empty()) || bytes - marked >= index_every_bytes) {
                found.push_back({spot.where, at_chars, at_cells, spot.piece});
                marked = bytes;
            }
            bytes += segment.bytes().size() + 1;
            chars = at_chars + extent.chars;
            cells = extent.cells_after;
            return true;
        });
    for (const Mark& mark : found)
        fresh.marks.push_back(mark);
    if (settled) {
        for (; next < old.marks.size(); ++next) {
            const Mark& mark = old.marks[next];
            fresh.marks.push_back({mark.where,
                static_cast<std::uint64_t>(static_cast<std::int64_t>(mark.chars) + moved_chars),
                static_cast<std::uint64_t>(static_cast<std::int64_t>(mark.cells) + moved_cells),
                tail.places[mark.piece]});
        }
        chars = static_cast<std::uint64_t>(static_cast<std::int64_t>(old.chars) + moved_chars);
        cells = static_cast<std::uint64_t>(static_cast<std::int64_t>(old.cells) + moved_cells);
    }
    if (line + 1 == _lines.size()) {
        // Everything is committed: the gathered text went before the edit. Marks for traffic to
        // come start a few KiB on.
        _committed = {chars, cells};
        _open_mark_bytes = _open_bytes;
    }
    _set_counts(line, chars, cells);
}

// Lines from `first` on that the maps know by number: `removed` of them go, `added` new ones
// take their place, and the later ones move along.
void LogStore::_renumber_lines(std::size_t first, std::size_t removed, std::size_t added)
{
    const auto renumbered = [&](auto& map) {
        std::remove_reference_t<decltype(map)> kept;
        for (auto& [line, value] : map) {
            if (line < first)
                kept.emplace_hint(kept.end(), line, std::move(value));
            else if (line >= first + removed)
                kept.emplace_hint(kept.end(), line - removed + added, std::move(value));
        }
        map = std::move(kept);
    };
    renumbered(_moved);
    renumbered(_long_lines);
}

void LogStore::replace_range(
    std::uint64_t begin, std::uint64_t end, const std::vector<LogRun>& text)
{
    end = std::min(end, char_count());
    begin = std::min(begin, end);
    if (begin == end && std::all_of(text.begin(), text.end(), [](const LogRun& run) {
            return run.text.empty();
        }))
        return;
    _flush_gathered();
    const std::size_t first = line_at(begin);
    const std::size_t last = line_at(end);
    const bool open = last + 1 == _lines.size();
    const Line old_first = _lines[first];
    const Line old_last = _lines[last];
    // An edit within one long line keeps most of its index.
    const bool within_indexed_line = first == last && old_first.indexed();
    LineIndex old_index;
    Cut head_cut;
    Cut tail_cut;

    // The new lines' pieces: the head of the first line, the text, the tail of the last line.
    std::vector<std::vector<Piece>> lines(1);
    std::vector<LogTag> feeds; // the line feed that ends each new line but the last
    const std::uint64_t begin_in_line = begin - line_start(first);
    _split_pieces(first, begin_in_line, &lines.back(), nullptr, &head_cut);
    std::uint64_t inserted_chars = 0;
    for (const LogRun& run : text) {
        inserted_chars += utf16_length(run.text);
        std::string_view rest = run.text;
        for (std::size_t feed = rest.find('\n'); feed != std::string_view::npos;
             feed = rest.find('\n')) {
            _add_copy(rest.substr(0, feed), run.tag, lines.back());
            feeds.push_back(run.tag);
            lines.emplace_back();
            rest.remove_prefix(feed + 1);
        }
        _add_copy(rest, run.tag, lines.back());
    }
    std::vector<Piece> tail;
    _split_pieces(last, end - line_start(last), nullptr, &tail, &tail_cut);
    std::vector<std::size_t> tail_places(tail.size(), 0);
    for (std::size_t i = 0; i < tail.size(); ++i) {
        append_piece(lines.back(), tail[i]);
        tail_places[i] = lines.back().empty() ? 0 : lines.back().size() - 1;
    }
    for (std::size_t& place : tail_cut.places) {
        if (place < tail_places.size())
            place = tail_places[place];
    }

    // The first new line keeps the first old line's place in the traffic, which is where the line
    // before it ends; the others start where the last old one's successor does.
    const std::size_t removed = last - first + 1;
    Line fresh;
    fresh.set_where(open ? _traffic.end() : _lines[last + 1].where());
    fresh.set(Line::moved_bit, true);
    fresh.set(Line::edited_bit, true);
    if (within_indexed_line)
        old_index = std::move(_long_lines.at(first));
    _renumber_lines(first, removed, lines.size());
    _lines.splice(first, removed, lines.size(), fresh);
    _lines[first].set_where(old_first.where());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t line = first + i;
        if (i < feeds.size())
            _lines[line].close(feeds[i]);
        else if (old_last.closed())
            _lines[line].close(old_last.end_tag());
        // Traffic arriving later follows the edit of the open line, never inside it.
        _moved[line] = Moved{std::move(lines[i]), _traffic.end()};
    }
    // A key typed into one line of a long log moves the later lines' positions, not recounts them.
    const std::size_t dirty_from = _index_dirty_from;
    _line_changed(first);
    if (within_indexed_line && lines.size() == 1) {
        _reindex_edited(first, old_index, head_cut, tail_cut, begin_in_line,
            static_cast<std::int64_t>(inserted_chars) - static_cast<std::int64_t>(end - begin));
    } else {
        for (std::size_t i = 0; i < lines.size(); ++i)
            _reindex(first + i);
    }
    if (lines.size() == 1 && removed == 1 && dirty_from >= _lines.size()) {
        _char_index.update_group(first, [this](std::size_t l) { return _chars_with_feed(l); });
        _index_dirty_from = dirty_from;
    }
}

std::size_t LogStore::bytes_held() const
{
    std::size_t total = _traffic.bytes_held() + _edits.bytes_held() + _lines.bytes_held();
    for (const auto& [line, index] : _long_lines)
        total += sizeof index + index.marks.bytes_held();
    for (const auto& [line, moved] : _moved)
        total += sizeof moved + 4 * sizeof(void*) + moved.pieces.capacity() * sizeof(Piece);
    return total;
}
