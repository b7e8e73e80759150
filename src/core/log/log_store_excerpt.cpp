// Excerpts: stretches of the log an edit takes out or puts in, kept as the store keeps its lines
// (records and pieces pointing at the bytes already held), so that undoing the deletion of a
// million lines puts a million records back instead of writing their text again.
#include "core/log/log_store.h"
#include "core/log/log_store_walk.h"

#include <algorithm>

// ---- Taking an excerpt -----------------------------------------------------------------------

LogStore::Excerpt LogStore::excerpt(std::uint64_t begin, std::uint64_t end)
{
    Excerpt out;
    end = std::min(end, char_count());
    begin = std::min(begin, end);
    if (begin == end)
        return out;
    // Pieces name places in the streams, so the open line's gathered text has to be committed
    // before anything is cut.
    _flush_gathered();
    const std::size_t first = line_at(begin);
    const std::size_t last = line_at(end);
    const std::uint64_t from = begin - line_start(first);
    const std::uint64_t to = end - line_start(last);
    std::vector<Piece> head;
    _split_pieces(first, from, nullptr, &head);
    if (first == last) {
        // `head` already starts at `from`, so the cut counts from there: with `from` 3 and `to` 8,
        // the first 5 positions of `head` are kept.
        out._add_line(_pieces_before(head, to - from), std::nullopt, 0);
    } else {
        // The rest of the first line, with its feed. Only a never-edited line before it would need
        // its place, and there is none, so 0 will do.
        out._add_line(std::move(head), _lines[first].end_tag(), 0);
        out._lines.reserve(last - first + 1);
        for (std::size_t line = first + 1; line < last; ++line)
            _add_record(out, line);
        // Empty when the stretch ends at a line's start: taking "ab\n" gives a closed line and an
        // open, empty one, so the last line is never closed.
        std::vector<Piece> tail;
        _split_pieces(last, to, &tail, nullptr);
        // The line before may be one never edited, which ends where this one stands.
        out._add_line(std::move(tail), std::nullopt, _place(last));
    }
    out._chars = end - begin;
    return out;
}

// A whole line between the ends: its record, and a copy of what its numbers name.
void LogStore::_add_record(Excerpt& out, std::size_t line) const
{
    const Line& record = _lines[line];
    LineIndex index;
    if (record.indexed())
        index = _copy_index(_index_of(line));
    out._add_record(record, record.moved() ? &_moved_of(line) : nullptr, &index);
}

// The excerpt needs marks of its own, as the store releases a line's index when it counts that
// line afresh.
LogStore::LineIndex LogStore::_copy_index(const LineIndex& index)
{
    LineIndex copy;
    for (std::size_t i = 0; i < index.marks.size(); ++i)
        copy.marks.push_back(index.marks[i]);
    copy.chars = index.chars;
    copy.cells = index.cells;
    return copy;
}

// Pieces gather in `line` across runs until a feed closes it, so a line may hold several colours;
// the feed takes the tag of the run it stands in.
LogStore::Excerpt LogStore::excerpt_of(const std::vector<LogRun>& text)
{
    Excerpt out;
    std::vector<Piece> line;
    for (const LogRun& run : text) {
        out._chars += utf16_length(run.text);
        std::string_view rest = run.text;
        for (std::size_t feed = rest.find('\n'); feed != std::string_view::npos;
             feed = rest.find('\n')) {
            _add_copy(rest.substr(0, feed), run.tag, line);
            out._add_line(std::exchange(line, {}), run.tag, 0);
            rest.remove_prefix(feed + 1);
        }
        _add_copy(rest, run.tag, line);
    }
    // Added even when empty, so the excerpt ends in an open line that append() can join to.
    out._add_line(std::move(line), std::nullopt, 0);
    return out;
}

// ---- Cutting a list of pieces ----------------------------------------------------------------

std::optional<LogStore::CutAt> LogStore::_cut_in(
    const std::vector<Piece>& pieces, std::uint64_t chars) const
{
    // The first segment reaching past `chars`. With segments of 4 and 6 characters, a cut at 4
    // finds the second, starting at 4; a cut at 10 finds none, and the caller keeps the whole
    // list.
    std::optional<CutAt> found;
    auto visit = [&](const Segment& segment, std::uint64_t at, std::uint64_t, Extent extent,
                     Spot spot) {
        if (at + extent.chars <= chars)
            return true;
        found = CutAt{segment, spot, at, extent};
        return false;
    };
    WalkAt at;
    for (; at.piece < pieces.size(); ++at.piece) {
        // Only the place in the stream starts over with each piece; the characters counted so far
        // carry on in `at`.
        at.where = pieces[at.piece].begin;
        if (!_walk_piece(pieces[at.piece], at, visit))
            break;
    }
    return found;
}

// Walked from the start: what is cut off costs what the excerpt holds, no more.
std::vector<LogStore::Piece> LogStore::_pieces_before(
    const std::vector<Piece>& pieces, std::uint64_t chars)
{
    const std::optional<CutAt> at = _cut_in(pieces, chars);
    if (!at)
        return pieces;
    std::vector<Piece> out;
    Cut cut;
    // The highest value marks a piece as having no place in the new list.
    cut.places.assign(pieces.size(), std::numeric_limits<std::size_t>::max());
    _add_head(pieces, *at, chars, out, cut);
    return out;
}

// ---- An excerpt's text -----------------------------------------------------------------------

std::vector<LogStore::Piece> LogStore::_excerpt_pieces(
    const Excerpt& excerpt, std::size_t line) const
{
    const Line& record = excerpt._lines[line];
    if (record.moved())
        return excerpt._moved[record.where()].pieces;
    // A line never edited lies between the ends, so a line follows it.
    const Line& next = excerpt._lines[line + 1];
    // An edited line's where() is its slot in `_moved`, not a place in the traffic, so the end has
    // to come from its `place`.
    const std::uint64_t end = next.moved() ? excerpt._moved[next.where()].place : next.where();
    return {Piece{record.where(), end, 0, 0, true, false}};
}

// The limit is checked after whole segments, so the text may run over it, and a feed may still
// follow; the clip at the end takes off both.
std::string LogStore::text_of(const Excerpt& excerpt, std::size_t max_bytes) const
{
    std::string out;
    auto visit = [&](const Segment& segment, std::uint64_t, std::uint64_t, Extent extent, Spot) {
        append_segment_text(segment, 0, extent.chars, out);
        return out.size() < max_bytes;
    };
    for (std::size_t line = 0; line < excerpt._lines.size() && out.size() < max_bytes; ++line) {
        const std::vector<Piece> pieces = _excerpt_pieces(excerpt, line);
        WalkAt at;
        for (; at.piece < pieces.size(); ++at.piece) {
            at.where = pieces[at.piece].begin;
            if (!_walk_piece(pieces[at.piece], at, visit))
                break;
        }
        if (excerpt._lines[line].closed())
            out += '\n';
    }
    clip_utf8(out, max_bytes);
    return out;
}

// ---- The excerpt itself ----------------------------------------------------------------------

void LogStore::Excerpt::_add_line(
    std::vector<Piece> pieces, std::optional<LogTag> feed, std::uint64_t place)
{
    Line record;
    record.set(Line::moved_bit, true);
    record.set(Line::edited_bit, true);
    record.set(Line::uncounted_bit, true);
    // The slot is the size before the push below; the other way round, the record would name the
    // slot after its own.
    record.set_where(_moved.size());
    if (feed)
        record.close(*feed);
    _moved.push_back(Moved{std::move(pieces), 0, place});
    _lines.push_back(record);
}

// The record arrives with slot numbers of the list it came from, and they are rewritten for this
// excerpt. An indexed line keeps its index's slot in `cells`. The pointers are read only if the
// record's bits call for them; the index is moved out.
void LogStore::Excerpt::_add_record(Line record, const Moved* moved, LineIndex* index)
{
    if (record.moved()) {
        record.set_where(_moved.size());
        _moved.push_back(*moved);
    }
    if (record.indexed()) {
        record.cells = static_cast<std::uint32_t>(_indexes.size());
        _indexes.push_back(std::move(*index));
    }
    _lines.push_back(record);
}

// Joins the last line here with the first of `after`: "ab" and "cd\nef" become "abcd\n" and "ef".
// The last line here must still be open, and both must have pieces.
void LogStore::Excerpt::append(Excerpt&& after)
{
    if (after._lines.empty())
        return;
    if (_lines.empty()) {
        *this = std::move(after);
        return;
    }
    // Both ends are lines of pieces; joined, they make a line to be counted afresh.
    Line& joined = _lines.back();
    const Line& head = after._lines.front();
    for (const Piece& piece : after._moved[head.where()].pieces)
        _append_piece(_moved[joined.where()].pieces, piece);
    if (head.closed())
        joined.close(head.end_tag());
    joined.set(Line::uncounted_bit, true);
    // An index made for either half would not fit the joined line.
    joined.set(Line::indexed_bit, false);
    for (std::size_t line = 1; line < after._lines.size(); ++line) {
        const Line& record = after._lines[line];
        _add_record(record, record.moved() ? &after._moved[record.where()] : nullptr,
            record.indexed() ? &after._indexes[record.cells] : nullptr);
    }
    _chars += after._chars;
    // Its indexes have been moved out, so its records must not stay behind.
    after = Excerpt();
}

// Counts what the vectors have allocated, not just what they use. The text the pieces point at is
// held elsewhere and not counted.
std::size_t LogStore::Excerpt::bytes_held() const
{
    std::size_t total = sizeof *this + _lines.capacity() * sizeof(Line)
        + _moved.capacity() * sizeof(Moved) + _indexes.capacity() * sizeof(LineIndex);
    for (const Moved& moved : _moved)
        total += moved.pieces.capacity() * sizeof(Piece);
    for (const LineIndex& index : _indexes)
        total += index.marks.bytes_held();
    return total;
}
