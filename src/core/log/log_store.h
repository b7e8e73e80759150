#pragma once

#include "core/log/line_group_index.h"
#include "core/log/log_blocks.h"
#include "core/log/log_open_line.h"
#include "core/log/log_render.h"
#include "core/log/log_segments.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One stretch of text the painter places cell by cell: it starts at `cell` of its line and its
// characters follow one another (tabs already turned into blanks). Each character takes
// cell_width() cells.
struct LogCellRun {
    std::uint64_t cell;
    std::string text; // UTF-8
    LogTag tag;

    bool operator==(const LogCellRun&) const = default;
};

// The traffic log's content, kept compactly for a log that has no size limit. Qt-free; the UI
// thread owns it and is the only one to touch it. Its parts: the containers (log_blocks.h), the
// segment records (log_segments.h), the open line's bookkeeping (log_open_line.h); here the
// writer, in log_store_read.cpp the reader, in log_store_index.cpp the positions of lines and
// the index of long lines, in log_store_edit.cpp the user's edits, in log_store_excerpt.cpp the
// excerpts an edit takes out and puts in, which Undo and Redo keep.
//
// Each line is a 16-byte record: where its content starts, its length in UTF-16 code units, its
// width in cells, whether a line feed closed it and that line feed's colour. The records grow in
// fixed blocks. The content is a run of segments in large byte blocks: a one-byte header (the
// form, the colour and a short length) and the bytes: decoded UTF-8 text (U+FFFD, which stands
// for every ill-formed byte of traffic, as the one byte replacement_mark), raw bytes of a
// hexadecimal chunk ("XX XX" only when read), or a time of day kept as a number of milliseconds
// in four bytes and shown as "HH:MM:SS.mmm ". A chunk of one byte in hexadecimal display costs
// its line about 23 bytes in all. The last line is always open, possibly empty; short text
// written to it gathers in a small buffer so that a device sending one byte at a time still makes
// one segment per line.
//
// Positions ("chars") count UTF-16 code units, as Qt's text interfaces do; a closed line's line
// feed counts one. Cells count cell_width() per character, tabs reaching the next multiple of
// eight from the start of the line.
//
// A long line (past 16 KiB of content in several segments) gets an index: every 4 KiB of content,
// the position and cell that content starts at, so finding a cell or a position in it walks at most
// a few KiB however long the line grows. Text segments hold at most 4 KiB.
//
// Editing never touches what was written: an edited line becomes a list of pieces, ranges of
// whole segments and slices of single segments it had, and its new text, which goes to a second
// stream. A key typed into a long line so costs a few pieces, not a copy of the line. Traffic
// keeps appending to the open line; an edit of the open line leaves the traffic from then on
// after the edit's pieces.
class LogStore : public LogSink {
public:
    static constexpr std::size_t block_bytes = SegmentStream::block_bytes;
    static constexpr std::uint32_t tab_cells = log_tab_cells;
    static constexpr std::size_t text_segment_bytes = log_text_segment_bytes;
    static constexpr std::size_t index_from_bytes = 16384;
    static constexpr std::size_t index_every_bytes = 4096;
    static constexpr std::size_t index_from_segments = 4;

    LogStore();

    // Appends at the end of the log; a line feed closes the open line in the colour it came in.
    // Text in the timestamp colour that reads "HH:MM:SS.mmm " is kept as a number.
    void write_text(std::string_view utf8, LogTag tag) override;
    void write_hex(std::span<const std::uint8_t> bytes, LogTag tag) override;
    void write_line_piece(std::string_view piece, LogTag tag, std::string_view prefix, bool closes,
        const PieceCount* counted) override;
    void clear();

    std::size_t line_count() const { return _lines.size(); }
    bool line_closed(std::size_t line) const { return _lines[line].closed(); }
    LogTag line_end_tag(std::size_t line) const { return _lines[line].end_tag(); }
    bool line_edited(std::size_t line) const { return _lines[line].edited(); }
    std::uint64_t line_chars(std::size_t line) const
    {
        return _lines[line].indexed() ? _index_of(line).chars : _lines[line].chars;
    }
    std::uint64_t line_cells(std::size_t line) const
    {
        return _lines[line].indexed() ? _index_of(line).cells : _lines[line].cells;
    }

    std::uint64_t char_count() const;
    std::uint64_t line_start(std::size_t line) const;
    // The line holding a position; the last line for the end of the log.
    std::size_t line_at(std::uint64_t position) const;

    // A line's text without its line feed, as runs of one colour each.
    std::vector<LogRun> line_runs(std::size_t line) const;
    // What the cells [first, last) of a line show, tabs as blanks: one row on screen. A
    // character belongs to the row its first cell is in (a wide one may reach past `last`); a
    // zero-width one goes with the character before it. Of a character and the zero-width ones
    // that go with it, whatever their colours, only the first `cluster_units` UTF-16 units are
    // given (the painter draws no more): the rest are stepped over with the help of the long
    // line's index, so a row costs about its cells, not what rides on them. `all_units` gives
    // everything.
    static constexpr std::size_t cluster_units_shown = 32;
    static constexpr std::size_t all_units = std::numeric_limits<std::size_t>::max();
    std::vector<LogCellRun> line_cell_runs(std::size_t line, std::uint64_t first,
        std::uint64_t last, std::size_t cluster_units = cluster_units_shown) const;
    // The text the cells hold, whole, without the cells.
    std::vector<LogRun> line_cells_text(
        std::size_t line, std::uint64_t first, std::uint64_t last) const;
    // Within a line: the cell a position starts at, and the position a cell falls in, the first
    // character a row starting there shows: cell 0 gives the line's start, zero-width characters
    // that lead it included; at any other cell a zero-width character goes with the one before
    // it; a cell past the end gives the line's end; a cell inside a wide character gives its
    // start.
    std::uint64_t cell_of_char(std::size_t line, std::uint64_t chars) const;
    std::uint64_t char_of_cell(std::size_t line, std::uint64_t cell) const;

    // The text of positions [begin, end), line feeds included, cut at max_bytes of UTF-8.
    std::string text(std::uint64_t begin, std::uint64_t end,
        std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) const;
    // The whole log as runs of one colour each, line feeds included.
    std::vector<LogRun> runs() const;
    // The stretch of one colour around a position, within its line (the line feed is a stretch of
    // its own): begin, end and colour. In a long line it may be cut short, no earlier than the
    // index mark before the position and some 64 KiB after it, so it never walks the whole line.
    struct Stretch {
        std::uint64_t begin;
        std::uint64_t end;
        LogTag tag;
    };
    Stretch stretch_at(std::uint64_t position) const;

    // The user's edits: a line's whole new text (no line feeds), and a line split in two, the
    // first part closed by a line feed in end_tag.
    void replace_line(std::size_t line, const std::vector<LogRun>& text);
    void split_line(std::size_t line, const std::vector<LogRun>& head,
        const std::vector<LogRun>& tail, LogTag end_tag);
    // Any edit: the positions [begin, end), line feeds included, become the given text, which may
    // hold line feeds (each ends a line in the colour of its run); the last new line ends as the
    // last line touched ended. Bytes written before stay where they are: traffic after an edit of
    // the open line follows the edit.
    void replace_range(std::uint64_t begin, std::uint64_t end, const std::vector<LogRun>& text);

    // A stretch of the log as the store holds it, to be put back by an edit as it was (see
    // Excerpt). Taking one costs its lines and the walks to cut the two at its ends, never a
    // copy of its text.
    class Excerpt;
    Excerpt excerpt(std::uint64_t begin, std::uint64_t end);
    // Text put into the store's edit stream, as an excerpt to put in.
    Excerpt excerpt_of(const std::vector<LogRun>& text);
    // The positions [begin, end) become the excerpt's lines; what they held goes to `removed`
    // when asked for. Putting back a million lines costs copying their records, not their text.
    void replace_with(
        std::uint64_t begin, std::uint64_t end, const Excerpt& with, Excerpt* removed = nullptr);
    // An excerpt's text, line feeds included, cut at max_bytes of UTF-8.
    std::string text_of(const Excerpt& excerpt,
        std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) const;

    // Memory the store holds, in bytes: what it has filled, where the rest of a block is not
    // resident (the pages of a block are touched as they fill).
    std::size_t bytes_held() const;

private:
    using Form = SegmentForm;
    using Segment = LogSegment;
    using Extent = SegmentExtent;
    // A line edited keeps in `where` the number of its Moved record, which holds its place; an
    // indexed line keeps in `cells` the number of its index, which holds its totals. Neither
    // number changes as lines come and go before it.
    struct Line {
        std::uint64_t bits = 0; // where the content starts, then flags from bit 48
        std::uint32_t chars = 0; // saturated; an indexed line keeps its totals in its index
        std::uint32_t cells = 0;

        static constexpr std::uint64_t where_mask = (std::uint64_t{1} << 48) - 1;
        static constexpr std::uint64_t closed_bit = std::uint64_t{1} << 48;
        static constexpr std::uint64_t edited_bit = std::uint64_t{1} << 49;
        static constexpr std::uint64_t moved_bit = std::uint64_t{1} << 50; // in the edit stream
        static constexpr std::uint64_t indexed_bit = std::uint64_t{1} << 51;
        static constexpr int tag_shift = 52;
        // In an excerpt: the counts and index are to be made again when the line is put in.
        static constexpr std::uint64_t uncounted_bit = std::uint64_t{1} << 54;

        std::uint64_t where() const { return bits & where_mask; }
        bool closed() const { return (bits & closed_bit) != 0; }
        bool edited() const { return (bits & edited_bit) != 0; }
        bool moved() const { return (bits & moved_bit) != 0; }
        bool indexed() const { return (bits & indexed_bit) != 0; }
        LogTag end_tag() const { return static_cast<LogTag>((bits >> tag_shift) & 0x3); }
        void set(std::uint64_t bit, bool on) { bits = on ? bits | bit : bits & ~bit; }
        void set_where(std::uint64_t where) { bits = (bits & ~where_mask) | where; }
        void close(LogTag tag)
        {
            bits = (bits & ~(std::uint64_t{3} << tag_shift)) | closed_bit
                | (static_cast<std::uint64_t>(tag) << tag_shift);
        }
    };
    // A checkpoint in a long line: a segment of the line's piece `piece` starts at `where`, after
    // `chars` and `cells`.
    struct Mark {
        std::uint64_t where;
        std::uint64_t chars;
        std::uint64_t cells;
        std::uint64_t piece;
    };
    struct LineIndex {
        BlockVector<Mark, 10> marks;
        std::uint64_t chars = 0; // the line's totals
        std::uint64_t cells = 0;
    };
    // A stretch of a line's content: the whole segments in [begin, end) of a stream, or for a
    // slice, the bytes [from, to) of the one segment at begin (cut between characters, and
    // between the pairs of a hexadecimal chunk).
    struct Piece {
        std::uint64_t begin;
        std::uint64_t end;
        std::uint64_t from;
        std::uint64_t to;
        bool in_traffic;
        bool slice;
    };
    // An edited line's content: its pieces, and for the open line, the traffic from
    // `traffic_from` on after them (closing the line makes that a piece of its own).
    struct Moved {
        std::vector<Piece> pieces;
        std::uint64_t traffic_from = 0;
        // Where the line stands in the traffic: a line never edited before it ends here.
        std::uint64_t place = 0;
    };
    // Where a walk is: the piece, and the segment's place in its stream.
    struct Spot {
        std::size_t piece;
        std::uint64_t where;
    };
    enum class Seek : std::uint8_t { none, chars, cells };

    std::uint64_t _place(std::size_t line) const
    {
        return _lines[line].moved() ? _moved[_lines[line].where()].place : _lines[line].where();
    }
    Moved& _moved_of(std::size_t line) { return _moved[_lines[line].where()]; }
    const Moved& _moved_of(std::size_t line) const { return _moved[_lines[line].where()]; }
    LineIndex& _index_of(std::size_t line) { return _long_lines[_lines[line].cells]; }
    const LineIndex& _index_of(std::size_t line) const { return _long_lines[_lines[line].cells]; }
    static LineIndex _copy_index(const LineIndex& index);
    // Appends a piece; a range that goes on where the last one ends grows it instead.
    static void _append_piece(std::vector<Piece>& pieces, const Piece& piece);

    // ---- Writing (log_store.cpp)
    std::optional<std::uint32_t> _time_of(std::string_view text);
    void _append(std::span<const std::uint8_t> bytes, LogTag tag, Form form,
        const PieceCount* counted = nullptr);
    void _append_hex(std::span<const std::uint8_t> bytes, LogTag tag);
    void _append_time(std::uint32_t ms, LogTag tag);
    void _append_large(std::span<const std::uint8_t> bytes, LogTag tag, Form form);
    // A segment at the end of the open line, whose extent the caller counted as it grew the line.
    void _commit(Form form, LogTag tag, std::span<const std::uint8_t> bytes, std::uint64_t size,
        const Extent& extent);
    void _flush_gathered();
    void _grow_open_line(const Extent& extent);
    void _close_line(LogTag tag);

    // ---- Walking a line's segments (log_store_walk.h, log_store_read.cpp)
    // The pieces of a line's content, the open line's traffic included, without what is
    // gathered. A line never edited has one piece, its range of the traffic.
    std::vector<Piece> _pieces_of(std::size_t line) const;
    // The same pieces without copying them, as a walk goes through them.
    struct LinePieces {
        const Moved* moved;
        Piece whole; // a line never edited
        Piece live; // the traffic after an edit of the open line
        std::size_t listed;
        std::size_t count;
        const Piece& operator[](std::size_t p) const
        {
            return !moved ? whole : p < listed ? moved->pieces[p] : live;
        }
    };
    LinePieces _line_pieces(std::size_t line) const;
    // Where a walk is: the piece, the place in its stream, the position and cell so far.
    struct WalkAt {
        std::size_t piece = 0;
        std::uint64_t where = 0;
        std::uint64_t chars = 0;
        std::uint64_t cells = 0;
    };
    WalkAt _walk_start(
        std::size_t line, const LinePieces& pieces, Seek seek, std::uint64_t target) const;
    // The last index mark at or before cell `cell` that lies past position `chars`, if any.
    std::optional<WalkAt> _mark_ahead(
        std::size_t line, std::uint64_t cell, std::uint64_t chars) const;
    // Calls visit(segment, chars before, cells before, extent) for each segment of a line in
    // order, until it returns false; with a seek, it starts at the last index mark at or before
    // the target instead of the line's start (a seek to cell 0 starts at the line's start).
    template <typename Visit>
    void _walk_line(std::size_t line, Seek seek, std::uint64_t target, Visit visit) const;
    // The same, telling visit(segment, chars, cells, extent, spot) where each segment is.
    template <typename Visit>
    void _walk_pieces(std::size_t line, Seek seek, std::uint64_t target, Visit visit) const;
    // The same from a given place; false when visit stopped the walk.
    template <typename Visit>
    bool _walk_pieces_from(
        std::size_t line, const LinePieces& pieces, WalkAt at, Visit& visit) const;
    // One piece's segments from `at` on; false when visit stopped the walk.
    template <typename Visit> bool _walk_piece(const Piece& piece, WalkAt& at, Visit& visit) const;
    template <typename Visit>
    static bool _visit_segment(const Segment& segment, Spot spot, WalkAt& at, Visit& visit);

    // ---- Reading (log_store_read.cpp)
    void _append_line_text(std::size_t line, std::uint64_t begin, std::uint64_t end,
        std::string& out, std::size_t max_bytes) const;

    // ---- Positions of lines and the index of long lines (log_store_index.cpp)
    void _set_counts(std::size_t line, std::uint64_t chars, std::uint64_t cells);
    void _line_changed(std::size_t line) const;
    void _sync_index() const;
    std::uint64_t _chars_with_feed(std::size_t line) const;
    // What one walk over a line's committed segments finds: its marks every few KiB, its totals
    // and what its committed segments add up to.
    struct Recount {
        LineIndex index;
        std::uint64_t chars = 0;
        std::uint64_t cells = 0;
        std::uint64_t bytes = 0;
        std::uint64_t segments = 0;
        std::uint64_t marked = 0;
        Extent committed{0, 0};
    };
    Recount _recount(std::size_t line) const;
    void _reindex(std::size_t line);
    // Where _split_pieces cut a line: the segment, and for each old piece the place in the
    // output of the piece that holds its segments on that side (none: npos).
    struct Cut {
        bool found = false;
        Spot spot{};
        std::vector<std::size_t> places;
    };
    // An edit within one long line: the old index, where the edit cut the line, where it starts
    // and how many positions it added (or, below zero, took away).
    struct IndexedEdit {
        const LineIndex& old;
        const Cut& head;
        const Cut& tail;
        std::uint64_t begin;
        std::int64_t moved_chars;
        bool after(const Mark& mark) const;
    };
    // The walk from the edit on, until it meets an old mark it can take the rest from.
    struct Rewalk {
        std::size_t next; // the first old mark not passed
        std::vector<Mark> found;
        std::uint64_t chars = 0;
        std::uint64_t cells = 0;
        bool settled = false;
        std::int64_t moved_cells = 0;
    };
    void _reindex_edited(std::size_t line, const IndexedEdit& edit);
    static LineIndex _marks_before(const IndexedEdit& edit, std::size_t& next);
    Rewalk _rewalk(std::size_t line, const IndexedEdit& edit, std::size_t next, std::size_t kept,
        const Mark* last_kept) const;
    static void _take_marks_after(const IndexedEdit& edit, const Rewalk& walk, LineIndex& index);

    // ---- Editing (log_store_edit.cpp)
    // One replace_range on its way: the old lines it touches and the new lines' pieces.
    struct Edit {
        std::size_t first = 0;
        std::size_t last = 0;
        Line old_first;
        Line old_last;
        bool within_indexed_line = false;
        std::uint64_t begin_in_line = 0;
        std::uint64_t removed_chars = 0;
        std::uint64_t inserted_chars = 0;
        LineIndex old_index;
        Cut head_cut;
        Cut tail_cut;
        // The first new line and, when the excerpt put in has more than one, the last: each
        // joins a part of an old line and an end line of the excerpt. The excerpt's lines
        // between them go in as they are.
        std::vector<std::vector<Piece>> lines = std::vector<std::vector<Piece>>(1);
        const Excerpt* with = nullptr;
        LogTag first_feed = LogTag::info; // ends the first new line when there are more
        std::uint64_t last_place = 0; // the place of the last new line
        std::size_t added() const;
    };
    void _replace(std::uint64_t begin, std::uint64_t end, const Excerpt& with);
    Edit _start_edit(std::uint64_t begin, std::uint64_t end);
    void _add_excerpt(const Excerpt& with, Edit& edit);
    void _add_tail(std::uint64_t end, Edit& edit);
    void _put_new_lines(Edit& edit);
    void _put_moved(std::size_t line, std::vector<Piece> pieces, std::uint64_t place);
    void _put_record(std::size_t line, const Excerpt& from, std::size_t at);
    void _reindex_new_lines(const Edit& edit);
    void _release_lines(std::size_t first, std::size_t count);

    // ---- Excerpts (log_store_excerpt.cpp)
    void _add_record(Excerpt& out, std::size_t line) const;
    // The pieces of the positions before `chars` of a list of pieces, walked from its start.
    std::vector<Piece> _pieces_before(const std::vector<Piece>& pieces, std::uint64_t chars);
    std::vector<Piece> _excerpt_pieces(const Excerpt& excerpt, std::size_t line) const;

    // The segment a cut at position `chars` of a line falls in.
    struct CutAt {
        Segment segment;
        Spot spot;
        std::uint64_t chars; // where the segment starts
        Extent extent;
    };
    std::optional<CutAt> _cut_at(std::size_t line, std::uint64_t chars) const;
    std::optional<CutAt> _cut_in(const std::vector<Piece>& pieces, std::uint64_t chars) const;
    void _split_pieces(std::size_t line, std::uint64_t chars, std::vector<Piece>* before,
        std::vector<Piece>* after, Cut* cut = nullptr);
    static void _add_placed(std::vector<Piece>& out, std::size_t p, const Piece& piece, Cut& cut);
    void _add_head(const std::vector<Piece>& pieces, const CutAt& at, std::uint64_t chars,
        std::vector<Piece>& out, Cut& cut);
    void _add_tail_pieces(const std::vector<Piece>& pieces, const CutAt& at, std::uint64_t chars,
        std::vector<Piece>& out, Cut& cut);
    // Positions [from, to) of one segment, found at `spot` of `piece`.
    void _add_part(const Segment& segment, const Piece& piece, Spot spot, Extent extent,
        std::uint64_t from, std::uint64_t to, std::vector<Piece>& out);
    void _add_whole(const Segment& segment, const Piece& piece, Spot spot, std::vector<Piece>& out);
    static void _add_slice(const Piece& piece, Spot spot, std::uint64_t byte_from,
        std::uint64_t byte_to, std::vector<Piece>& out);
    void _add_hex_part(const Segment& segment, const Piece& piece, Spot spot, std::uint64_t from,
        std::uint64_t to, std::vector<Piece>& out);
    void _add_copy_of(
        const Segment& segment, std::uint64_t from, std::uint64_t to, std::vector<Piece>& out);
    void _add_copy(std::string_view text, LogTag tag, std::vector<Piece>& out);

    SegmentStream _traffic;
    SegmentStream _edits;
    BlockVector<Line> _lines;
    SlotVector<Moved> _moved;
    SlotVector<LineIndex> _long_lines;
    OpenLine _open;

    // Events of one burst share their time: the last text read and what it showed.
    std::array<char, timestamp_chars> _last_time_text{};
    std::optional<std::uint32_t> _last_time_ms;

    mutable LineGroupIndex _char_index;
    mutable std::size_t _index_dirty_from = 0;
};

// A stretch of the log taken out by an edit or put in by one, kept to be put back as it was: its
// lines as the store keeps them, pointing at the bytes the store holds, never a copy of their
// text. The first and the last line are lists of pieces (cut from the lines the stretch began and
// ended in); the last has no line feed. Only the store that made it may use it, and only until
// that store is cleared. Move-only.
class LogStore::Excerpt {
public:
    // Positions, line feeds included.
    std::uint64_t chars() const { return _chars; }
    bool empty() const { return _chars == 0; }
    std::size_t bytes_held() const;
    // Puts `after` at the end of this one: the last line here and the first there become one.
    void append(Excerpt&& after);

private:
    friend class LogStore;
    // A line of pieces, at the end.
    void _add_line(std::vector<Piece> pieces, std::optional<LogTag> feed, std::uint64_t place);
    // A record and what its numbers name, at the end, renumbered to this excerpt's own.
    void _add_record(Line record, const Moved* moved, LineIndex* index);

    std::vector<Line> _lines; // numbers name _moved and _indexes here
    std::vector<Moved> _moved;
    std::vector<LineIndex> _indexes;
    std::uint64_t _chars = 0;
};

// Which screen row each line of a store starts at, when rows are `columns` wide and long lines
// wrap at any column. A change of width recounts every line from its stored width alone, a few
// nanoseconds a line; appends recount only the last group of lines.
class LogRowIndex {
public:
    std::uint64_t columns() const { return _columns; }
    // A new width: every line is recounted.
    void set_columns(const LogStore& store, std::uint64_t columns)
    {
        _columns = columns > 0 ? columns : 1;
        _index.clear();
        update(store, 0);
    }
    // Lines from `from` on changed, came or went.
    void update(const LogStore& store, std::size_t from)
    {
        _index.update(from, store.line_count(), rows_of(store));
    }
    // Only `line` changed, and no line came or went since the last update.
    void update_line(const LogStore& store, std::size_t line)
    {
        if (_index.counted() != store.line_count())
            return update(store, line);
        _index.update_group(line, rows_of(store));
    }
    void clear() { _index.clear(); }

    std::uint64_t rows(const LogStore& store, std::size_t line) const
    {
        return rows_of(store)(line);
    }
    std::uint64_t total_rows() const { return _index.total(); }
    std::uint64_t first_row(const LogStore& store, std::size_t line) const
    {
        return _index.start_of(line, rows_of(store));
    }
    std::size_t line_at_row(const LogStore& store, std::uint64_t row) const
    {
        return _index.line_at(row, store.line_count(), rows_of(store));
    }

private:
    struct RowsOf {
        const LogStore& store;
        std::uint64_t columns;
        std::uint64_t operator()(std::size_t line) const
        {
            const std::uint64_t cells = store.line_cells(line);
            return cells == 0 ? 1 : (cells + columns - 1) / columns;
        }
    };
    RowsOf rows_of(const LogStore& store) const { return {store, _columns}; }

    std::uint64_t _columns = 1;
    LineGroupIndex _index;
};
