// Reading the store: a line's pieces and where a walk through them starts, and what the view,
// the clipboard and search read.
#include "core/log/log_store.h"
#include "core/log/log_store_walk.h"

#include <algorithm>

namespace {

// What one row shows, gathered into runs: neighbours of one colour that touch join. Of a
// character and the zero-width ones after it (a cluster), only the first `cluster_units` UTF-16
// units are kept.
class CellRuns {
public:
    CellRuns(std::uint64_t first, std::uint64_t last, std::size_t cluster_units)
        : _first(first), _last(last), _cluster_units(cluster_units)
    {
    }

    // The cells [first, last) of a segment that starts at `cells`.
    void add_segment(const LogSegment& segment, std::uint64_t cells, const SegmentExtent& extent)
    {
        const std::uint64_t from = std::max(cells, _first);
        const std::uint64_t to = std::min(extent.cells_after, _last);
        if (segment.form != SegmentForm::text && extent.cells_after > cells)
            _cluster = {extent.cells_after, 1, false}; // its last character, of one unit
        switch (segment.form) {
        case SegmentForm::hex:
            return _add_hex(segment, cells, from, to);
        case SegmentForm::time:
            return _add_time(segment, cells, from, to);
        case SegmentForm::plain:
            return _add_plain(segment, cells, from, to);
        case SegmentForm::text:
            return _add_text(segment, cells);
        }
    }
    // Whether no zero-width character at `cell` would be kept: the cluster there is full, or
    // they go with the row before.
    bool keeps_nothing_at(std::uint64_t cell) const
    {
        return (_cluster.full && _cluster.cell == cell) || (cell == _first && _first > 0);
    }
    std::vector<LogCellRun> take() { return std::move(_runs); }

private:
    void _add(std::uint64_t cell, std::string_view text, std::uint64_t cells, LogTag tag)
    {
        if (text.empty())
            return;
        if (!_runs.empty() && _runs.back().tag == tag && _run_end == cell)
            _runs.back().text += text;
        else
            _runs.push_back({cell, std::string(text), tag});
        _run_end = cell + cells;
    }
    void _add_hex(
        const LogSegment& segment, std::uint64_t cells, std::uint64_t from, std::uint64_t to)
    {
        std::string shown;
        for (std::uint64_t c = from; c < to; ++c)
            shown += hex_char(segment.bytes(), c - cells);
        _add(from, shown, to - from, segment.tag);
    }
    void _add_time(
        const LogSegment& segment, std::uint64_t cells, std::uint64_t from, std::uint64_t to)
    {
        if (from >= to)
            return;
        const std::string shown = format_timestamp(static_cast<std::uint32_t>(segment.size));
        _add(from, std::string_view(shown).substr(from - cells, to - from), to - from, segment.tag);
    }
    void _add_plain(
        const LogSegment& segment, std::uint64_t cells, std::uint64_t from, std::uint64_t to)
    {
        if (from >= to)
            return;
        const auto shown = segment.bytes().subspan(
            static_cast<std::size_t>(from - cells), static_cast<std::size_t>(to - from));
        _add(from, as_text(shown), to - from, segment.tag);
    }
    // Character by character: a tab shows as the blanks of its cells in the row, a zero-width
    // character goes with the one before it while its cluster has room, and those that lead the
    // line with the first row only (a segment from the line's start is walked from there for any
    // row it reaches).
    void _add_text(const LogSegment& segment, std::uint64_t cells)
    {
        walk_text(segment.bytes(), 0, cells,
            [&](std::span<const std::uint8_t> character, std::uint64_t, std::uint64_t units,
                std::uint64_t at, std::uint64_t width) {
                if (at > _last)
                    return false;
                if (width == 0) {
                    if (_room_for(at, units) && (at > _first || _first == 0))
                        _add(at, shown_character(character), width, segment.tag);
                    return true;
                }
                _cluster = {at + width, units, false};
                if (character[0] == '\t')
                    _add_tab(at, width, segment.tag);
                else if (at >= _first && at < _last)
                    _add(at, shown_character(character), width, segment.tag);
                return true;
            });
    }
    // Counts a zero-width character at `at` into its cluster; false once the cluster is full,
    // which it stays: only the first units of a cluster are kept, as the painter draws them.
    bool _room_for(std::uint64_t at, std::uint64_t units)
    {
        if (_cluster.cell != at)
            _cluster = {at, 0, false}; // zero-width characters that lead the line
        if (!_cluster.full && _cluster.units + units <= _cluster_units) {
            _cluster.units += units;
            return true;
        }
        _cluster.full = true;
        return false;
    }
    void _add_tab(std::uint64_t at, std::uint64_t width, LogTag tag)
    {
        const std::uint64_t lit = std::max(at, _first);
        const std::uint64_t end = std::min(at + width, _last);
        if (lit < end)
            _add(lit, std::string(static_cast<std::size_t>(end - lit), ' '), end - lit, tag);
    }

    struct Cluster {
        std::uint64_t cell; // where its zero-width characters are: the cell after its base
        std::uint64_t units;
        bool full;
    };

    std::uint64_t _first;
    std::uint64_t _last;
    std::size_t _cluster_units;
    Cluster _cluster{0, 0, false};
    std::vector<LogCellRun> _runs;
    std::uint64_t _run_end = 0; // the cell after the last run
};

} // namespace

// ---- A line's pieces -------------------------------------------------------------------------

std::vector<LogStore::Piece> LogStore::_pieces_of(std::size_t line) const
{
    const LinePieces pieces = _line_pieces(line);
    std::vector<Piece> out;
    out.reserve(pieces.count);
    for (std::size_t p = 0; p < pieces.count; ++p)
        out.push_back(pieces[p]);
    return out;
}

LogStore::LinePieces LogStore::_line_pieces(std::size_t line) const
{
    const bool last = line + 1 == _lines.size();
    const Moved* moved = _lines[line].moved() ? &_moved_of(line) : nullptr;
    // A line never edited is one range of the traffic; an edited open line ends in the traffic
    // since the edit.
    const Piece whole{
        _lines[line].where(), last ? _traffic.end() : _place(line + 1), 0, 0, true, false};
    const Piece live{moved ? moved->traffic_from : 0, _traffic.end(), 0, 0, true, false};
    const std::size_t listed = moved ? moved->pieces.size() : 1;
    return {moved, whole, live, listed, listed + (moved && last ? 1 : 0)};
}

LogStore::WalkAt LogStore::_walk_start(
    std::size_t line, const LinePieces& pieces, Seek seek, std::uint64_t target) const
{
    WalkAt at;
    at.where = pieces.count > 0 ? pieces[0].begin : 0;
    // Zero-width characters share the cell of what comes before them, and those that lead the
    // line share cell 0 with what follows: marks at cell 0 may come after some of them, so a seek
    // to cell 0 starts at the line's start. A mark at any other cell leaves before it only
    // characters whose cells end there, and zero-width ones that go with the row before.
    if (seek == Seek::none || !_lines[line].indexed() || (seek == Seek::cells && target == 0))
        return at;
    // The last mark at or before the target.
    const auto& marks = _index_of(line).marks;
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
    if (low == 0)
        return at;
    const Mark& mark = marks[low - 1];
    return {static_cast<std::size_t>(mark.piece), mark.where, mark.chars, mark.cells};
}

std::optional<LogStore::WalkAt> LogStore::_mark_ahead(
    std::size_t line, std::uint64_t cell, std::uint64_t chars) const
{
    if (!_lines[line].indexed())
        return std::nullopt;
    const auto& marks = _index_of(line).marks;
    std::size_t low = 0;
    std::size_t high = marks.size();
    while (low < high) {
        const std::size_t mid = (low + high) / 2;
        if (marks[mid].cells <= cell)
            low = mid + 1;
        else
            high = mid;
    }
    if (low == 0 || marks[low - 1].chars <= chars)
        return std::nullopt;
    const Mark& mark = marks[low - 1];
    return WalkAt{static_cast<std::size_t>(mark.piece), mark.where, mark.chars, mark.cells};
}

// ---- One line --------------------------------------------------------------------------------

std::vector<LogRun> LogStore::line_runs(std::size_t line) const
{
    std::vector<LogRun> out;
    std::string pairs;
    std::string shown;
    _walk_line(line, Seek::none, 0, [&](const Segment& segment, auto, auto, auto) {
        if (segment.form == Form::hex) {
            pairs.clear();
            append_hex_pairs(segment.bytes(), pairs);
            append_run(out, pairs, segment.tag);
        } else if (segment.form == Form::time) {
            append_run(
                out, format_timestamp(static_cast<std::uint32_t>(segment.size)), segment.tag);
        } else if (segment.form == Form::plain) {
            append_run(out, as_text(segment.bytes()), segment.tag);
        } else {
            shown.clear();
            append_unmarked(as_text(segment.bytes()), shown);
            append_run(out, shown, segment.tag);
        }
        return true;
    });
    return out;
}

// Where the zero-width characters at a cell are past keeping, the walk goes on from the last index
// mark at that cell: everything before it lies at that cell, and is zero-width.
std::vector<LogCellRun> LogStore::line_cell_runs(
    std::size_t line, std::uint64_t first, std::uint64_t last, std::size_t cluster_units) const
{
    CellRuns out(first, last, cluster_units);
    const LinePieces pieces = _line_pieces(line);
    std::optional<WalkAt> jump;
    auto visit = [&](const Segment& segment, std::uint64_t chars, std::uint64_t cells,
                     Extent extent, Spot) {
        if (cells > last)
            return false;
        if (out.keeps_nothing_at(cells) && (jump = _mark_ahead(line, cells, chars)))
            return false;
        if (extent.cells_after > first || first == 0)
            out.add_segment(segment, cells, extent);
        return true;
    };
    WalkAt at = _walk_start(line, pieces, Seek::cells, first);
    // Each jump goes forward past a mark, so there are at most as many as the line has marks.
    while (!_walk_pieces_from(line, pieces, at, visit) && jump) {
        at = *jump;
        jump.reset();
    }
    return out.take();
}

std::vector<LogRun> LogStore::line_cells_text(
    std::size_t line, std::uint64_t first, std::uint64_t last) const
{
    std::vector<LogRun> out;
    for (const LogCellRun& run : line_cell_runs(line, first, last, all_units))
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
    if (cell == 0)
        return 0; // zero-width characters that lead the line come first in its first row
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
                append_unmarked(as_text(segment.bytes()), out); // whole: no character to find
            else
                append_segment_text(segment, from, to, out);
            return true;
        });
}

// ---- Across lines ----------------------------------------------------------------------------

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
