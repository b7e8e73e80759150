#include "core/log/log_store.h"

#include <algorithm>
#include <cstring>
#include <utility>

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
    _moved.clear();
    _long_lines.clear();
    _open.reset();
    _char_index.clear();
    _index_dirty_from = 0;
}

std::size_t LogStore::bytes_held() const
{
    std::size_t total = _traffic.bytes_held() + _edits.bytes_held() + _lines.bytes_held();
    total += _long_lines.bytes_held() + _moved.bytes_held();
    for (const LineIndex& index : _long_lines.all())
        total += index.marks.bytes_held();
    for (const Moved& moved : _moved.all())
        total += moved.pieces.capacity() * sizeof(Piece);
    return total;
}

// ---- Writing ---------------------------------------------------------------------------------

namespace {

// What a piece shows from cell `start`: as counted while it was decoded, where that holds there
// (a tab reaches the same stop from any cell a whole number of stops away), else counted now.
SegmentExtent piece_extent(const LogSegment& piece, std::uint64_t start, const PieceCount* counted)
{
    if (counted && (!counted->tabs || counted->from_cell % log_tab_cells == start % log_tab_cells))
        return {counted->chars, counted->cells_after - counted->from_cell + start};
    return segment_extent(piece, start);
}

} // namespace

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

void LogStore::write_line_piece(std::string_view piece, LogTag tag, std::string_view prefix,
    bool closes, const PieceCount* counted)
{
    // A whole short line into an empty open line, as a device's text (or random bytes shown as
    // text) floods in: its time and its text go in side by side and the line closes, with none of
    // the steps that a line built up piece by piece needs, and the text is walked once to count
    // it. What it stores is what those steps would store.
    const auto bytes = as_bytes(piece);
    const std::size_t open = _lines.size() - 1;
    const Line& line = _lines[open];
    const bool untouched = line.bits == line.where() && line.chars == 0 && _open.empty();
    if (closes && untouched && !bytes.empty() && bytes.size() < OpenLine::gather_bytes) {
        const auto ms = prefix.empty() ? std::nullopt : _time_of(prefix);
        if (prefix.empty() || ms) {
            const Form form = is_plain(bytes) ? Form::plain : Form::text;
            const std::size_t time_bytes = ms ? segment_bytes(Form::time, 0) : 0;
            const std::uint64_t start = ms ? timestamp_chars : 0;
            const Extent extent =
                piece_extent({form, tag, bytes.data(), bytes.size()}, start, counted);
            const std::uint64_t where =
                _traffic.reserve(time_bytes + segment_bytes(form, bytes.size()));
            std::uint8_t* at = _traffic.at(where);
            if (ms)
                at = encode_segment(at, Form::time, tag, {}, *ms);
            encode_segment(at, form, tag, bytes, bytes.size());
            _set_counts(open, start + extent.chars, extent.cells_after);
            _close_line(tag);
            return;
        }
    }
    if (!prefix.empty())
        write_text(prefix, LogTag::timestamp);
    if (!bytes.empty())
        _append(bytes, tag, is_plain(bytes) ? Form::plain : Form::text, counted);
    if (closes)
        _close_line(tag);
}

void LogStore::write_hex(std::span<const std::uint8_t> bytes, LogTag tag)
{
    if (!bytes.empty())
        _append(bytes, tag, Form::hex);
}

void LogStore::_grow_open_line(const Extent& extent)
{
    const std::size_t open = _lines.size() - 1;
    _set_counts(open, line_chars(open) + extent.chars, extent.cells_after);
}

// A segment at the end of the open line, in the traffic stream.
void LogStore::_commit(Form form, LogTag tag, std::span<const std::uint8_t> bytes,
    std::uint64_t size, const Extent& extent)
{
    const std::uint64_t where = put_segment(_traffic, form, tag, bytes, size);
    const std::size_t open = _lines.size() - 1;
    if (_lines[open].indexed() && _open.mark_due(index_every_bytes)) {
        // An edited open line's traffic is the piece after those the edit left.
        const std::uint64_t piece = _lines[open].moved() ? _moved_of(open).pieces.size() : 0;
        _index_of(open).marks.push_back(
            {where, _open.committed.chars, _open.committed.cells_after, piece});
        _open.mark_taken();
    }
    _open.count_committed(extent, bytes.size());
    if (!_lines[open].indexed() && _open.bytes >= index_from_bytes
        && _open.segments >= index_from_segments)
        _reindex(open);
}

void LogStore::_flush_gathered()
{
    if (_open.gathered_size == 0)
        return;
    // Counted as it gathered: the text is not walked again.
    const std::size_t size = std::exchange(_open.gathered_size, 0);
    _commit(_open.gathered_form, _open.gathered_tag, std::span(_open.gathered.data(), size), size,
        _open.gathered_extent);
}

// Events of one burst share their time: the last one read is kept.
std::optional<std::uint32_t> LogStore::_time_of(std::string_view text)
{
    if (text.size() != _last_time_text.size())
        return std::nullopt;
    if (_last_time_ms && std::equal(text.begin(), text.end(), _last_time_text.begin()))
        return _last_time_ms;
    _last_time_ms = parse_timestamp(text);
    std::copy(text.begin(), text.end(), _last_time_text.begin());
    return _last_time_ms;
}

void LogStore::_append(
    std::span<const std::uint8_t> bytes, LogTag tag, Form form, const PieceCount* counted)
{
    if (form == Form::hex)
        return _append_hex(bytes, tag);
    if (const auto ms = tag == LogTag::timestamp ? _time_of(as_text(bytes)) : std::nullopt)
        return _append_time(*ms, tag);
    if (_open.must_flush_for(bytes.size(), tag))
        _flush_gathered();
    if (bytes.size() >= OpenLine::gather_bytes)
        return _append_large(bytes, tag, form);
    const std::size_t open = _lines.size() - 1;
    const Extent extent =
        piece_extent({form, tag, bytes.data(), bytes.size()}, line_cells(open), counted);
    _grow_open_line(extent);
    // Short text gathers, so a device that sends a byte at a time still makes few segments.
    _open.gather(bytes, tag, form, extent);
}

void LogStore::_append_hex(std::span<const std::uint8_t> bytes, LogTag tag)
{
    _flush_gathered();
    const std::uint64_t chars = hex_chars(bytes.size());
    const Extent extent{chars, line_cells(_lines.size() - 1) + chars};
    _grow_open_line(extent);
    _commit(Form::hex, tag, bytes, bytes.size(), extent);
}

void LogStore::_append_time(std::uint32_t ms, LogTag tag)
{
    _flush_gathered();
    const Extent extent{timestamp_chars, line_cells(_lines.size() - 1) + timestamp_chars};
    _grow_open_line(extent);
    _commit(Form::time, tag, {}, ms, extent);
}

// Large text goes straight in, cut into segments the index can point at.
void LogStore::_append_large(std::span<const std::uint8_t> bytes, LogTag tag, Form form)
{
    _flush_gathered();
    const std::size_t open = _lines.size() - 1;
    while (!bytes.empty()) {
        std::size_t cut =
            form == Form::plain ? bytes.size() : std::min(bytes.size(), text_segment_bytes);
        while (cut < bytes.size() && cut > 1 && is_utf8_continuation(bytes[cut]))
            --cut;
        const auto part = bytes.first(cut);
        const Extent extent = segment_extent({form, tag, part.data(), cut}, line_cells(open));
        _grow_open_line(extent);
        _commit(form, tag, part, cut, extent);
        bytes = bytes.subspan(cut);
    }
}

void LogStore::_close_line(LogTag tag)
{
    _flush_gathered();
    if (_lines.back().moved()) {
        // The traffic after an edit of the line ends here: a piece like any other.
        Moved& moved = _moved_of(_lines.size() - 1);
        moved.pieces.push_back({moved.traffic_from, _traffic.end(), 0, 0, true, false});
    }
    _lines.back().close(tag);
    _line_changed(_lines.size() - 1);
    Line next;
    next.set_where(_traffic.end());
    _lines.push_back(next);
    _open.reset();
}
