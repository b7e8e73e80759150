// Where each line starts in the log's positions, and the index of a long line: a mark every few
// KiB of its content, so that finding a cell or a position in it walks a few KiB at most.
#include "core/log/log_store.h"
#include "core/log/log_store_walk.h"

#include <algorithm>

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

void LogStore::_set_counts(std::size_t line, std::uint64_t chars, std::uint64_t cells)
{
    constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
    Line& record = _lines[line];
    record.chars = static_cast<std::uint32_t>(std::min(chars, most));
    if (record.indexed()) {
        LineIndex& index = _index_of(line);
        index.chars = chars;
        index.cells = cells;
    } else {
        record.cells = static_cast<std::uint32_t>(std::min(cells, most));
    }
    _line_changed(line);
}

// ---- A line indexed afresh -------------------------------------------------------------------

// One walk over what is committed, noting where a mark would go every few KiB.
LogStore::Recount LogStore::_recount(std::size_t line) const
{
    Recount r;
    _walk_pieces(line, Seek::none, 0,
        [&](const Segment& segment, std::uint64_t at_chars, std::uint64_t at_cells, Extent extent,
            Spot spot) {
            r.chars += extent.chars;
            r.cells = extent.cells_after;
            if (_open.is_gathered(segment))
                return true; // the open line's gathered text, not committed yet
            if (r.index.marks.empty() || r.bytes - r.marked >= index_every_bytes) {
                r.index.marks.push_back({spot.where, at_chars, at_cells, spot.piece});
                r.marked = r.bytes;
            }
            r.committed = {at_chars + extent.chars, extent.cells_after};
            r.bytes += segment.bytes().size() + 1;
            ++r.segments;
            return true;
        });
    return r;
}

void LogStore::_reindex(std::size_t line)
{
    if (_lines[line].indexed()) {
        _long_lines.release(_lines[line].cells);
        _lines[line].set(Line::indexed_bit, false);
    }
    Recount r = _recount(line);
    // A line of a few segments needs no index: hexadecimal and plain ASCII are found by
    // counting, and a text segment is short.
    const bool indexed = r.bytes >= index_from_bytes && r.segments >= index_from_segments;
    if (indexed) {
        _lines[line].cells = static_cast<std::uint32_t>(_long_lines.add(std::move(r.index)));
        _lines[line].set(Line::indexed_bit, true);
    }
    if (line + 1 == _lines.size()) {
        _open.committed = r.committed;
        _open.bytes = r.bytes;
        _open.segments = r.segments;
        _open.mark_bytes = indexed ? r.marked : 0;
    }
    _set_counts(line, r.chars, r.cells);
}

// ---- A long line after an edit within it -----------------------------------------------------

// Whether an old mark lies after the edit, and has a place in the new line.
bool LogStore::IndexedEdit::after(const Mark& mark) const
{
    return tail.found
        && (mark.piece > tail.spot.piece
            || (mark.piece == tail.spot.piece && mark.where > tail.spot.where))
        && tail.places[mark.piece] != std::numeric_limits<std::size_t>::max();
}

// The old marks before the edit, where they are in the new line; `next` becomes the first old
// mark after the edit.
LogStore::LineIndex LogStore::_marks_before(const IndexedEdit& edit, std::size_t& next)
{
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    const Cut& head = edit.head;
    LineIndex index;
    for (next = 0; next < edit.old.marks.size(); ++next) {
        const Mark& mark = edit.old.marks[next];
        const bool before = !head.found || mark.piece < head.spot.piece
            || (mark.piece == head.spot.piece && mark.where < head.spot.where);
        if (!before || mark.chars >= edit.begin || head.places[mark.piece] == none)
            break;
        index.marks.push_back({mark.where, mark.chars, mark.cells, head.places[mark.piece]});
    }
    while (next < edit.old.marks.size() && !edit.after(edit.old.marks[next]))
        ++next;
    return index;
}

// Walks the new line from the last kept mark on, taking marks every few KiB, until it meets an
// old mark after the edit whose cells moved by a multiple of eight: from there on every tab ends
// as far from the old place as the characters before it. Up to the first tab after the edit, every
// old mark moved by as many cells as the first: the walk takes those marks as they are and goes on
// from the last of them, so a key typed far before a tab walks a few KiB, not the text between.
// Past the tab, the cells moved by a multiple of eight. A mark with no tab after it will do
// whatever its cells moved by. Tabs are found by looking for their byte alone, far faster than
// counting cells.
LogStore::Rewalk LogStore::_rewalk(std::size_t line, const IndexedEdit& edit, std::size_t next,
    std::size_t kept, const Mark* last_kept) const
{
    const LinePieces pieces = _line_pieces(line);
    // The segment that holds the first tab from `from` on.
    const auto tab_from = [&](Spot from) -> std::optional<Spot> {
        for (std::size_t p = from.piece; p < pieces.count; ++p) {
            const Piece& piece = pieces[p];
            const SegmentStream& stream = piece.in_traffic ? _traffic : _edits;
            std::size_t header = 0;
            std::uint64_t where = p == from.piece ? from.where : piece.begin;
            while (where < piece.end || piece.slice) {
                where = piece.slice ? piece.begin : stream.next_segment(where);
                if (!piece.slice && where >= piece.end)
                    break;
                Segment segment = decode_segment(stream.at(where), header);
                if (piece.slice) {
                    segment.data += piece.from;
                    segment.size = piece.to - piece.from;
                }
                const auto bytes = segment.bytes();
                if (segment.form == Form::text
                    && std::find(bytes.begin(), bytes.end(), '\t') != bytes.end())
                    return Spot{p, where};
                if (piece.slice)
                    break;
                where = SegmentStream::after(where, header + bytes.size());
            }
        }
        return std::nullopt;
    };
    const auto& old = edit.old.marks;
    const auto place_of = [&](const Mark& mark) {
        return Spot{edit.tail.places[mark.piece], mark.where};
    };
    const auto moved = [&](const Mark& mark) {
        return static_cast<std::int64_t>(mark.chars) + edit.moved_chars;
    };
    Rewalk walk{next, {}, last_kept ? last_kept->chars : 0, last_kept ? last_kept->cells : 0};
    std::optional<std::optional<Spot>> tab; // looked for once, at the first mark met
    std::optional<WalkAt> jump;
    bool take_mark = kept == 0; // a line's first segment starts its index
    std::uint64_t bytes = 0;
    std::uint64_t marked = 0;
    // The old marks after `walk.next` up to the tab's segment, moved by the cells the first moved
    // by; the walk goes on from the last of them.
    const auto jump_towards = [&](const Spot& tab_at) {
        std::size_t last = walk.next;
        while (last + 1 < old.size() && edit.after(old[last + 1])) {
            const Spot at = place_of(old[last + 1]);
            if (at.piece > tab_at.piece || (at.piece == tab_at.piece && at.where > tab_at.where))
                break;
            ++last;
        }
        if (last == walk.next)
            return false;
        for (std::size_t k = walk.next; k < last; ++k) {
            const Mark& mark = old[k];
            walk.found.push_back({mark.where, static_cast<std::uint64_t>(moved(mark)),
                static_cast<std::uint64_t>(
                    static_cast<std::int64_t>(mark.cells) + walk.moved_cells),
                place_of(mark).piece});
        }
        const Mark& mark = old[last];
        jump = WalkAt{place_of(mark).piece, mark.where, static_cast<std::uint64_t>(moved(mark)),
            static_cast<std::uint64_t>(static_cast<std::int64_t>(mark.cells) + walk.moved_cells)};
        walk.next = last;
        return true;
    };
    const auto visit = [&](const Segment& segment, std::uint64_t at_chars, std::uint64_t at_cells,
                           Extent extent, Spot spot) {
        const auto at = static_cast<std::int64_t>(at_chars);
        while (walk.next < old.size() && moved(old[walk.next]) < at)
            ++walk.next;
        if (walk.next < old.size() && edit.after(old[walk.next])) {
            const Mark& mark = old[walk.next];
            if (moved(mark) == at && edit.tail.places[mark.piece] == spot.piece
                && mark.where == spot.where) {
                walk.moved_cells =
                    static_cast<std::int64_t>(at_cells) - static_cast<std::int64_t>(mark.cells);
                const bool whole_stops =
                    walk.moved_cells % static_cast<std::int64_t>(tab_cells) == 0;
                if (!whole_stops && !tab) {
                    tab = tab_from(spot);
                    if (*tab && jump_towards(**tab))
                        return false;
                }
                if (whole_stops || !*tab) {
                    walk.settled = true;
                    return false;
                }
            }
        }
        if (take_mark || bytes - marked >= index_every_bytes) {
            walk.found.push_back({spot.where, at_chars, at_cells, spot.piece});
            marked = bytes;
            take_mark = false;
        }
        bytes += segment.bytes().size() + 1;
        walk.chars = at_chars + extent.chars;
        walk.cells = extent.cells_after;
        return true;
    };
    if (!_walk_pieces_from(line, pieces, _walk_start(line, pieces, Seek::chars, edit.begin), visit)
        && jump) {
        take_mark = true; // the mark jumped to
        _walk_pieces_from(line, pieces, *jump, visit);
    }
    return walk;
}

// The old marks from where the walk settled on, moved by as many positions and cells unwalked.
void LogStore::_take_marks_after(const IndexedEdit& edit, const Rewalk& walk, LineIndex& index)
{
    const auto shifted = [](std::uint64_t value, std::int64_t by) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(value) + by);
    };
    for (std::size_t next = walk.next; next < edit.old.marks.size(); ++next) {
        const Mark& mark = edit.old.marks[next];
        index.marks.push_back({mark.where, shifted(mark.chars, edit.moved_chars),
            shifted(mark.cells, walk.moved_cells), edit.tail.places[mark.piece]});
    }
}

// After an edit within one long line: the marks before the edit stay; from the last of them the
// line is walked afresh, through the new text, until it meets a mark of the old line with its
// cells moved by a multiple of eight. From there on every tab ends as far from the old place as
// the characters before it, so the later marks move by as many positions and cells unwalked. A
// line without tabs after the edit is walked to its end.
void LogStore::_reindex_edited(std::size_t line, const IndexedEdit& edit)
{
    std::size_t next = 0;
    _lines[line].cells = static_cast<std::uint32_t>(_long_lines.add(_marks_before(edit, next)));
    _lines[line].set(Line::indexed_bit, true);
    LineIndex& fresh = _index_of(line);
    const std::size_t kept = fresh.marks.size();
    const Rewalk walk =
        _rewalk(line, edit, next, kept, kept > 0 ? &fresh.marks[kept - 1] : nullptr);
    for (const Mark& mark : walk.found)
        fresh.marks.push_back(mark);
    std::uint64_t chars = walk.chars;
    std::uint64_t cells = walk.cells;
    if (walk.settled) {
        _take_marks_after(edit, walk, fresh);
        chars = static_cast<std::uint64_t>(
            static_cast<std::int64_t>(edit.old.chars) + edit.moved_chars);
        cells = static_cast<std::uint64_t>(
            static_cast<std::int64_t>(edit.old.cells) + walk.moved_cells);
    }
    if (line + 1 == _lines.size()) {
        // Everything is committed: the gathered text went before the edit. Marks for traffic to
        // come start a few KiB on.
        _open.committed = {chars, cells};
        _open.mark_taken();
    }
    _set_counts(line, chars, cells);
}
