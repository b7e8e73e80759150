// The user's edits. Editing never touches what was written: an edited line becomes a list of
// pieces, ranges of whole segments and slices of single segments it had, and its new text, which
// goes to the edit stream.
#include "core/log/log_store.h"
#include "core/log/log_store_walk.h"

#include <algorithm>

namespace {

constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

bool all_empty(const std::vector<LogRun>& text)
{
    return std::all_of(
        text.begin(), text.end(), [](const LogRun& run) { return run.text.empty(); });
}

// The bytes [from, to) of UTF-8 text that hold the characters of positions [from, to). A cut
// inside a character beyond the BMP leaves it whole on the far side.
std::pair<std::uint64_t, std::uint64_t> text_bytes_of(
    std::span<const std::uint8_t> bytes, std::uint64_t from, std::uint64_t to)
{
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
    return {byte_from, byte_to};
}

} // namespace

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

// Appends a piece; a range that goes on where the last one ends grows it instead, so the keys of
// a run of typing, each written right after the one before, stay one piece.
void LogStore::_append_piece(std::vector<Piece>& pieces, const Piece& piece)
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

void LogStore::replace_range(
    std::uint64_t begin, std::uint64_t end, const std::vector<LogRun>& text)
{
    end = std::min(end, char_count());
    begin = std::min(begin, end);
    if (begin == end && all_empty(text))
        return;
    _flush_gathered();
    _replace(begin, end, excerpt_of(text));
}

void LogStore::replace_with(
    std::uint64_t begin, std::uint64_t end, const Excerpt& with, Excerpt* removed)
{
    end = std::min(end, char_count());
    begin = std::min(begin, end);
    if (begin == end && with.empty())
        return;
    _flush_gathered();
    if (removed)
        *removed = excerpt(begin, end);
    _replace(begin, end, with);
}

void LogStore::_replace(std::uint64_t begin, std::uint64_t end, const Excerpt& with)
{
    Edit edit = _start_edit(begin, end);
    // The new lines' pieces: the head of the first line, the excerpt, the tail of the last line.
    _split_pieces(edit.first, edit.begin_in_line, &edit.lines.back(), nullptr, &edit.head_cut);
    _add_excerpt(with, edit);
    _add_tail(end, edit);
    _put_new_lines(edit);
    _reindex_new_lines(edit);
}

// ---- The steps of an edit --------------------------------------------------------------------

LogStore::Edit LogStore::_start_edit(std::uint64_t begin, std::uint64_t end)
{
    Edit edit;
    edit.first = line_at(begin);
    edit.last = line_at(end);
    edit.old_first = _lines[edit.first];
    edit.old_last = _lines[edit.last];
    // An edit within one long line keeps most of its index.
    edit.within_indexed_line = edit.first == edit.last && edit.old_first.indexed();
    edit.begin_in_line = begin - line_start(edit.first);
    edit.removed_chars = end - begin;
    return edit;
}

// The excerpt's first line joins the head of the first old line; its last line, when it has more
// than one, starts the last new line, which the tail of the last old line then ends.
void LogStore::_add_excerpt(const Excerpt& with, Edit& edit)
{
    edit.with = &with;
    edit.inserted_chars = with.chars();
    if (with._lines.empty())
        return;
    for (const Piece& piece : with._moved[with._lines.front().where()].pieces)
        _append_piece(edit.lines.back(), piece);
    if (with._lines.size() == 1)
        return;
    edit.first_feed = with._lines.front().end_tag();
    const Moved& last = with._moved[with._lines.back().where()];
    edit.lines.emplace_back(last.pieces);
    edit.last_place = last.place;
}

std::size_t LogStore::Edit::added() const
{
    const std::size_t between = with && with->_lines.size() > 2 ? with->_lines.size() - 2 : 0;
    return lines.size() + between;
}

// The tail of the last line after the new text; the tail's places become those in the new line.
void LogStore::_add_tail(std::uint64_t end, Edit& edit)
{
    std::vector<Piece> tail;
    _split_pieces(edit.last, end - line_start(edit.last), nullptr, &tail, &edit.tail_cut);
    std::vector<std::size_t> tail_places(tail.size(), 0);
    for (std::size_t i = 0; i < tail.size(); ++i) {
        _append_piece(edit.lines.back(), tail[i]);
        tail_places[i] = edit.lines.back().empty() ? 0 : edit.lines.back().size() - 1;
    }
    for (std::size_t& place : edit.tail_cut.places) {
        if (place < tail_places.size())
            place = tail_places[place];
    }
}

// The new lines take the old ones' place. The first keeps the first old line's place in the
// traffic, which is where the line before it ends; the others start where the last old one's
// successor does.
void LogStore::_put_new_lines(Edit& edit)
{
    const std::uint64_t first_place = _place(edit.first);
    if (edit.within_indexed_line) {
        edit.old_index = _long_lines.take(_lines[edit.first].cells);
        _lines[edit.first].set(Line::indexed_bit, false);
    }
    const std::size_t removed = edit.last - edit.first + 1;
    const std::size_t added = edit.added();
    _release_lines(edit.first, removed);
    Line fresh;
    fresh.set(Line::moved_bit, true);
    fresh.set(Line::edited_bit, true);
    _lines.splice(edit.first, removed, added, fresh);
    _put_moved(edit.first, std::move(edit.lines.front()), first_place);
    for (std::size_t i = 1; i + 1 < added; ++i)
        _put_record(edit.first + i, *edit.with, i);
    if (added > 1) {
        _lines[edit.first].close(edit.first_feed);
        _put_moved(edit.first + added - 1, std::move(edit.lines.back()), edit.last_place);
    }
    if (edit.old_last.closed())
        _lines[edit.first + added - 1].close(edit.old_last.end_tag());
}

// Traffic arriving later follows the edit of the open line, never inside it.
void LogStore::_put_moved(std::size_t line, std::vector<Piece> pieces, std::uint64_t place)
{
    _lines[line].set_where(_moved.add(Moved{std::move(pieces), _traffic.end(), place}));
}

// A line of an excerpt as it was, its numbers made the store's own.
void LogStore::_put_record(std::size_t line, const Excerpt& from, std::size_t at)
{
    Line record = from._lines[at];
    if (record.moved())
        record.set_where(_moved.add(from._moved[record.where()]));
    if (record.indexed())
        record.cells =
            static_cast<std::uint32_t>(_long_lines.add(_copy_index(from._indexes[record.cells])));
    _lines[line] = record;
}

// A key typed into one line of a long log moves the later lines' positions, not recounts them.
void LogStore::_reindex_new_lines(const Edit& edit)
{
    const std::size_t added = edit.added();
    const std::size_t dirty_from = _index_dirty_from;
    _line_changed(edit.first);
    if (edit.within_indexed_line && added == 1) {
        _reindex_edited(edit.first,
            IndexedEdit{edit.old_index, edit.head_cut, edit.tail_cut, edit.begin_in_line,
                static_cast<std::int64_t>(edit.inserted_chars)
                    - static_cast<std::int64_t>(edit.removed_chars)});
    } else {
        // The lines an excerpt brought whole keep their counts and index.
        for (std::size_t i = 0; i < added; ++i) {
            Line& record = _lines[edit.first + i];
            const bool whole = i > 0 && i + 1 < added && (record.bits & Line::uncounted_bit) == 0;
            record.set(Line::uncounted_bit, false);
            if (!whole)
                _reindex(edit.first + i);
        }
    }
    if (added == 1 && edit.first == edit.last && dirty_from >= _lines.size()) {
        _char_index.update_group(edit.first, [this](std::size_t l) { return _chars_with_feed(l); });
        _index_dirty_from = dirty_from;
    }
}

// The lines [first, first + count) go: the records they number are released. Lines after them
// keep their numbers, whatever comes or goes before.
void LogStore::_release_lines(std::size_t first, std::size_t count)
{
    for (std::size_t line = first; line < first + count; ++line) {
        const Line& record = _lines[line];
        if (record.moved())
            _moved.release(record.where());
        if (record.indexed())
            _long_lines.release(record.cells);
    }
}

// ---- Cutting a line's pieces -----------------------------------------------------------------

std::optional<LogStore::CutAt> LogStore::_cut_at(std::size_t line, std::uint64_t chars) const
{
    std::optional<CutAt> found;
    if (chars >= line_chars(line))
        return found; // the cut is at the line's end
    _walk_pieces(line, Seek::chars, chars,
        [&](const Segment& segment, std::uint64_t at, std::uint64_t, Extent extent, Spot spot) {
            if (at + extent.chars <= chars)
                return true;
            found = CutAt{segment, spot, at, extent};
            return false;
        });
    return found;
}

// A line's pieces cut at a position: those before it and those after it. The pieces away from the
// cut are copied as they are, so however long the line, a cut walks a few KiB from an index mark.
void LogStore::_split_pieces(std::size_t line, std::uint64_t chars, std::vector<Piece>* before,
    std::vector<Piece>* after, Cut* cut)
{
    const std::vector<Piece> pieces = _pieces_of(line);
    Cut unused;
    Cut& out = cut ? *cut : unused;
    out.places.assign(pieces.size(), none);
    const std::optional<CutAt> at = _cut_at(line, chars);
    out.found = at.has_value();
    out.spot = at ? at->spot : Spot{};
    if (!at) {
        for (std::size_t p = 0; before && p < pieces.size(); ++p)
            _add_placed(*before, p, pieces[p], out);
        return;
    }
    if (before)
        _add_head(pieces, *at, chars, *before, out);
    if (after)
        _add_tail_pieces(pieces, *at, chars, *after, out);
}

void LogStore::_add_placed(std::vector<Piece>& out, std::size_t p, const Piece& piece, Cut& cut)
{
    _append_piece(out, piece);
    if (!out.empty())
        cut.places[p] = out.size() - 1;
}

// The pieces before the cut, the part of its piece before its segment, and the segment's head.
void LogStore::_add_head(const std::vector<Piece>& pieces, const CutAt& at, std::uint64_t chars,
    std::vector<Piece>& out, Cut& cut)
{
    const Piece& piece = pieces[at.spot.piece];
    for (std::size_t p = 0; p < at.spot.piece; ++p)
        _add_placed(out, p, pieces[p], cut);
    if (!piece.slice)
        _add_placed(out, at.spot.piece,
            Piece{piece.begin, at.spot.where, 0, 0, piece.in_traffic, false}, cut);
    _add_part(at.segment, piece, at.spot, at.extent, 0, chars - at.chars, out);
}

// The segment's tail, the part of its piece after it, and the pieces after the cut.
void LogStore::_add_tail_pieces(const std::vector<Piece>& pieces, const CutAt& at,
    std::uint64_t chars, std::vector<Piece>& out, Cut& cut)
{
    const Piece& piece = pieces[at.spot.piece];
    _add_part(at.segment, piece, at.spot, at.extent, chars - at.chars, at.extent.chars, out);
    if (!piece.slice) {
        const SegmentStream& stream = piece.in_traffic ? _traffic : _edits;
        _add_placed(out, at.spot.piece,
            Piece{segment_end(stream, at.spot.where), piece.end, 0, 0, piece.in_traffic, false},
            cut);
    }
    for (std::size_t p = at.spot.piece + 1; p < pieces.size(); ++p)
        _add_placed(out, p, pieces[p], cut);
}

// ---- Parts of a segment ----------------------------------------------------------------------

// Positions [from, to) of one segment, found at `spot` of `piece`: the whole segment, a slice of
// its bytes, or for what a slice cannot show (part of a time, half a hexadecimal pair) a copy.
void LogStore::_add_part(const Segment& segment, const Piece& piece, Spot spot, Extent extent,
    std::uint64_t from, std::uint64_t to, std::vector<Piece>& out)
{
    if (from >= to)
        return;
    if (from == 0 && to == extent.chars)
        return _add_whole(segment, piece, spot, out);
    switch (segment.form) {
    case Form::plain:
        return _add_slice(piece, spot, from, to, out);
    case Form::time:
        return _add_copy_of(segment, from, to, out);
    case Form::hex:
        return _add_hex_part(segment, piece, spot, from, to, out);
    case Form::text:
        break;
    }
    const auto [byte_from, byte_to] = text_bytes_of(segment.bytes(), from, to);
    _add_slice(piece, spot, byte_from, byte_to, out);
}

void LogStore::_add_whole(
    const Segment& segment, const Piece& piece, Spot spot, std::vector<Piece>& out)
{
    if (piece.slice) {
        out.push_back(piece);
        return;
    }
    std::size_t header = 0;
    decode_segment((piece.in_traffic ? _traffic : _edits).at(spot.where), header);
    _append_piece(out,
        Piece{spot.where, SegmentStream::after(spot.where, header + segment.bytes().size()), 0, 0,
            piece.in_traffic, false});
}

// The bytes [byte_from, byte_to) of the segment, counted from where the piece's slice starts.
void LogStore::_add_slice(const Piece& piece, Spot spot, std::uint64_t byte_from,
    std::uint64_t byte_to, std::vector<Piece>& out)
{
    const std::uint64_t base = piece.slice ? piece.from : 0;
    if (byte_to > byte_from)
        out.push_back(
            {spot.where, spot.where, base + byte_from, base + byte_to, piece.in_traffic, true});
}

// Pair i shows at 3i and 3i + 1, the blank after it at 3i + 2: the whole pairs are a slice, a
// half pair or a blank at either edge a copy.
void LogStore::_add_hex_part(const Segment& segment, const Piece& piece, Spot spot,
    std::uint64_t from, std::uint64_t to, std::vector<Piece>& out)
{
    const std::uint64_t first_pair = (from + 2) / 3;
    const std::uint64_t end_pair = (to + 1) / 3;
    if (end_pair <= first_pair)
        return _add_copy_of(segment, from, to, out);
    _add_copy_of(segment, from, first_pair * 3, out);
    _add_slice(piece, spot, first_pair, end_pair, out);
    _add_copy_of(segment, end_pair * 3 - 1, to, out);
}

void LogStore::_add_copy_of(
    const Segment& segment, std::uint64_t from, std::uint64_t to, std::vector<Piece>& out)
{
    std::string text;
    append_segment_text(segment, from, to, text);
    _add_copy(text, segment.tag, out);
}

// New text of the user's, in the edit stream.
void LogStore::_add_copy(std::string_view text, LogTag tag, std::vector<Piece>& out)
{
    if (text.empty())
        return;
    const std::uint64_t begin = _edits.end();
    put_text(_edits, as_bytes(text), tag);
    _append_piece(out, Piece{begin, _edits.end(), 0, 0, false, false});
}
