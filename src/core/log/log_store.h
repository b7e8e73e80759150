#pragma once

#include "core/log/log_render.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Running totals of a per-line quantity over groups of lines, so that "where does line n start"
// and "which line holds position p" cost one binary search over the groups plus a walk through at
// most one group, and a change at the end of the log recounts only the last group.
class LineGroupIndex {
public:
    static constexpr std::size_t group_lines = 1024;

    // The quantity changed for the lines from `from` on (lines may have come or gone there):
    // recounts those groups with count_of(line).
    template <typename CountOf> void update(std::size_t from, std::size_t lines, CountOf count_of)
    {
        from = from < _counted ? from : _counted;
        const std::size_t first_group = from / group_lines;
        std::uint64_t running = first_group < _starts.size() ? _starts[first_group] : _total;
        _starts.resize(first_group);
        for (std::size_t line = first_group * group_lines; line < lines; ++line) {
            if (line % group_lines == 0)
                _starts.push_back(running);
            running += count_of(line);
        }
        _total = running;
        _counted = lines;
    }
    // Only the lines of one group changed, none came or went, and the totals were up to date
    // before: recounts that group and moves the later ones.
    template <typename CountOf> void update_group(std::size_t line, CountOf count_of)
    {
        const std::size_t group = line / group_lines;
        if (group >= _starts.size())
            return;
        const std::uint64_t old_end = group + 1 < _starts.size() ? _starts[group + 1] : _total;
        std::uint64_t end = _starts[group];
        for (std::size_t l = group * group_lines; l < std::min(_counted, (group + 1) * group_lines);
             ++l)
            end += count_of(l);
        for (std::size_t g = group + 1; g < _starts.size(); ++g)
            _starts[g] = _starts[g] - old_end + end;
        _total = _total - old_end + end;
    }
    std::size_t counted() const { return _counted; }
    void clear()
    {
        _starts = std::vector<std::uint64_t>();
        _total = 0;
        _counted = 0;
    }

    std::uint64_t total() const { return _total; }
    template <typename CountOf> std::uint64_t start_of(std::size_t line, CountOf count_of) const
    {
        const std::size_t group = line / group_lines;
        if (group >= _starts.size())
            return _total;
        std::uint64_t at = _starts[group];
        for (std::size_t l = group * group_lines; l < line; ++l)
            at += count_of(l);
        return at;
    }
    // The line whose span holds position; the last line for positions at or past the end.
    template <typename CountOf>
    std::size_t line_at(std::uint64_t position, std::size_t lines, CountOf count_of) const
    {
        if (lines == 0)
            return 0;
        std::size_t low = 0;
        std::size_t high = _starts.size();
        while (high - low > 1) { // last group whose start is at or before position
            const std::size_t mid = (low + high) / 2;
            (_starts[mid] <= position ? low : high) = mid;
        }
        std::uint64_t at = _starts.empty() ? 0 : _starts[low];
        for (std::size_t line = low * group_lines; line < lines; ++line) {
            at += count_of(line);
            if (position < at)
                return line;
        }
        return lines - 1;
    }

private:
    std::vector<std::uint64_t> _starts; // total before each group
    std::uint64_t _total = 0;
    std::size_t _counted = 0; // lines the totals cover
};

// A sequence of plain records that grows in fixed-size blocks: appending never moves what is
// already there, so a log of any length never pays for copying all of it at once. A block is
// resident only as far as it is filled. Random access costs a shift and a mask.
template <typename T, std::size_t BlockShift = 16> class BlockVector {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    static constexpr std::size_t block_elements = std::size_t{1} << BlockShift;

    BlockVector() = default;
    BlockVector(BlockVector&&) noexcept = default;
    BlockVector& operator=(BlockVector&&) noexcept = default;

    std::size_t size() const { return _size; }
    bool empty() const { return _size == 0; }
    T& operator[](std::size_t i) { return _blocks[i >> BlockShift][i & (block_elements - 1)]; }
    const T& operator[](std::size_t i) const
    {
        return _blocks[i >> BlockShift][i & (block_elements - 1)];
    }
    T& back() { return (*this)[_size - 1]; }
    const T& back() const { return (*this)[_size - 1]; }
    void push_back(const T& value)
    {
        if ((_size >> BlockShift) == _blocks.size()) {
            // Untouched memory: the pages become resident as records fill them.
            auto* block = static_cast<T*>(std::malloc(block_elements * sizeof(T)));
            if (!block)
                throw std::bad_alloc();
            _blocks.emplace_back(block);
        }
        std::memcpy(&(*this)[_size++], &value, sizeof(T));
    }
    // The `removed` elements from `at` on make way for `added` ones, copies of `value`; every
    // later element moves once.
    void splice(std::size_t at, std::size_t removed, std::size_t added, const T& value)
    {
        if (added > removed) {
            const std::size_t old_size = _size;
            for (std::size_t n = added - removed; n > 0; --n)
                push_back(value);
            for (std::size_t i = old_size; i > at + removed; --i)
                (*this)[i - 1 + added - removed] = (*this)[i - 1];
        } else if (removed > added) {
            for (std::size_t i = at + removed; i < _size; ++i)
                (*this)[i - removed + added] = (*this)[i];
            _size -= removed - added;
        }
        for (std::size_t i = at; i < at + added; ++i)
            (*this)[i] = value;
    }
    void clear()
    {
        _blocks = decltype(_blocks)();
        _size = 0;
    }
    std::size_t bytes_held() const
    {
        return _size * sizeof(T) + _blocks.capacity() * sizeof(void*);
    }

private:
    struct Free {
        void operator()(T* block) const noexcept { std::free(block); }
    };
    std::vector<std::unique_ptr<T[], Free>> _blocks; // pointers only: its growth copies little
    std::size_t _size = 0;
};

// Bytes written once into large blocks that never move. A position is block << 24 | offset.
// Records ("segments") never straddle blocks: a segment that does not fit in what is left of a
// block starts the next one, and a zero byte marks the rest of a block unused. A segment larger
// than a block gets a block of its own size.
class SegmentStream {
public:
    static constexpr int offset_bits = 24;
    static constexpr std::size_t block_bytes = std::size_t{1} << offset_bits;

    SegmentStream() = default;
    SegmentStream(SegmentStream&&) = default;
    SegmentStream& operator=(SegmentStream&&) = default;

    std::uint64_t end() const { return _end; }
    // Room for `bytes` contiguous bytes at the end; returns where they go.
    std::uint64_t reserve(std::size_t bytes);
    std::uint8_t* at(std::uint64_t where) const
    {
        return _blocks[static_cast<std::size_t>(where >> offset_bits)].get()
            + (where & (block_bytes - 1));
    }
    // Where the next segment at or after `where` starts: past an unused rest of a block.
    std::uint64_t next_segment(std::uint64_t where) const;
    void clear();
    std::size_t bytes_held() const;

private:
    struct FreeBlock {
        void operator()(std::uint8_t* block) const noexcept;
    };
    std::vector<std::unique_ptr<std::uint8_t[], FreeBlock>> _blocks;
    std::vector<std::size_t> _block_sizes;
    std::uint64_t _end = 0;
};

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
// thread owns it and is the only one to touch it.
//
// Each line is a 16-byte record: where its content starts, its length in UTF-16 code units, its
// width in cells, whether a line feed closed it and that line feed's colour. The records grow in
// fixed blocks. The content is a run of segments in large byte blocks: a one-byte header (the
// form, the colour and a short length) and the bytes: decoded UTF-8 text, raw bytes of a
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
    static constexpr std::uint32_t tab_cells = 8;
    static constexpr std::size_t text_segment_bytes = 4096;
    static constexpr std::size_t index_from_bytes = 16384;
    static constexpr std::size_t index_every_bytes = 4096;
    static constexpr std::size_t index_from_segments = 4;

    LogStore();

    // Appends at the end of the log; a line feed closes the open line in the colour it came in.
    // Text in the timestamp colour that reads "HH:MM:SS.mmm " is kept as a number.
    void write_text(std::string_view utf8, LogTag tag) override;
    void write_hex(std::span<const std::uint8_t> bytes, LogTag tag) override;
    void write_line_piece(
        std::string_view piece, LogTag tag, std::string_view prefix, bool closes) override;
    void clear();

    std::size_t line_count() const { return _lines.size(); }
    bool line_closed(std::size_t line) const { return _lines[line].closed(); }
    LogTag line_end_tag(std::size_t line) const { return _lines[line].end_tag(); }
    bool line_edited(std::size_t line) const { return _lines[line].edited(); }
    std::uint64_t line_chars(std::size_t line) const
    {
        return _lines[line].indexed() ? _long_lines.at(line).chars : _lines[line].chars;
    }
    std::uint64_t line_cells(std::size_t line) const
    {
        return _lines[line].indexed() ? _long_lines.at(line).cells : _lines[line].cells;
    }

    std::uint64_t char_count() const;
    std::uint64_t line_start(std::size_t line) const;
    // The line holding a position; the last line for the end of the log.
    std::size_t line_at(std::uint64_t position) const;

    // A line's text without its line feed, as runs of one colour each.
    std::vector<LogRun> line_runs(std::size_t line) const;
    // What the cells [first, last) of a line show, tabs as blanks: one row on screen. A
    // character belongs to the row its first cell is in (a wide one may reach past `last`); a
    // zero-width one goes with the character before it.
    std::vector<LogCellRun> line_cell_runs(
        std::size_t line, std::uint64_t first, std::uint64_t last) const;
    // The same text without the cells.
    std::vector<LogRun> line_cells_text(
        std::size_t line, std::uint64_t first, std::uint64_t last) const;
    // Within a line: the cell a position starts at, and the position a cell falls in (a cell
    // past the end gives the line's end; a cell inside a wide character gives its start).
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

    // Memory the store holds, in bytes: what it has filled, where the rest of a block is not
    // resident (the pages of a block are touched as they fill).
    std::size_t bytes_held() const;

private:
    enum class Form : std::uint8_t {
        text, // UTF-8 as shown
        plain, // UTF-8 of ASCII without tabs: one byte, one position, one cell
        hex, // raw bytes shown as pairs
        time, // milliseconds of the day, shown as "HH:MM:SS.mmm "
    };
    struct Segment {
        Form form;
        LogTag tag;
        const std::uint8_t* data;
        std::uint64_t size; // bytes of data; the milliseconds for a time
        std::span<const std::uint8_t> bytes() const
        {
            return {data, form == Form::time ? 0 : static_cast<std::size_t>(size)};
        }
    };
    struct Extent {
        std::uint64_t chars;
        std::uint64_t cells_after;
    };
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
    // Where a walk is: the piece, and the segment's place in its stream.
    struct Spot {
        std::size_t piece;
        std::uint64_t where;
    };
    enum class Seek : std::uint8_t { none, chars, cells };

    static Extent _extent(const Segment& segment, std::uint64_t cells);
    static Segment _decode(const std::uint8_t* at, std::size_t& header_bytes);
    // The text of positions [from, to) of a segment.
    static void _segment_text(
        const Segment& segment, std::uint64_t from, std::uint64_t to, std::string& out);
    // The pieces of a line's content, the open line's traffic included, without what is
    // gathered. A line never edited has one piece, its range of the traffic.
    std::vector<Piece> _pieces_of(std::size_t line) const;
    // Calls visit(segment, chars before, cells before, extent) for each segment of a line in
    // order, until it returns false; with a seek, it starts at the last index mark at or before
    // the target instead of the line's start.
    template <typename Visit>
    void _walk_line(std::size_t line, Seek seek, std::uint64_t target, Visit visit) const;
    // The same, telling visit(segment, chars, cells, extent, spot) where each segment is.
    template <typename Visit>
    void _walk_pieces(std::size_t line, Seek seek, std::uint64_t target, Visit visit) const;
    static std::uint64_t _after(std::uint64_t where, std::uint64_t length);

    static std::size_t _segment_bytes(Form form, std::size_t length);
    // Writes a segment's header and bytes at `at`; returns where the next one goes.
    static std::uint8_t* _encode_segment(std::uint8_t* at, Form form, LogTag tag,
        std::span<const std::uint8_t> bytes, std::uint64_t size);
    std::uint64_t _put_segment(SegmentStream& stream, Form form, LogTag tag,
        std::span<const std::uint8_t> bytes, std::uint64_t size);
    void _put_text(SegmentStream& stream, std::span<const std::uint8_t> bytes, LogTag tag);
    std::optional<std::uint32_t> _time_of(std::string_view text);
    void _append(std::span<const std::uint8_t> bytes, LogTag tag, Form form);
    void _commit(Form form, LogTag tag, std::span<const std::uint8_t> bytes, std::uint64_t size);
    void _flush_gathered();
    void _grow_open_line(const Extent& extent);
    void _close_line(LogTag tag);
    void _reindex(std::size_t line);
    void _set_counts(std::size_t line, std::uint64_t chars, std::uint64_t cells);
    void _line_changed(std::size_t line) const;
    void _sync_index() const;
    std::uint64_t _chars_with_feed(std::size_t line) const;
    // Where _split_pieces cut a line: the segment, and for each old piece the place in the
    // output of the piece that holds its segments on that side (none: npos).
    struct Cut {
        bool found = false;
        Spot spot{};
        std::vector<std::size_t> places;
    };
    void _split_pieces(std::size_t line, std::uint64_t chars, std::vector<Piece>* before,
        std::vector<Piece>* after, Cut* cut = nullptr);
    void _reindex_edited(std::size_t line, const LineIndex& old, const Cut& head, const Cut& tail,
        std::uint64_t begin, std::int64_t moved_chars);
    void _add_part(const Segment& segment, const Piece& piece, Spot spot, Extent extent,
        std::uint64_t from, std::uint64_t to, std::vector<Piece>& out);
    void _add_copy(std::string_view text, LogTag tag, std::vector<Piece>& out);
    void _renumber_lines(std::size_t first, std::size_t removed, std::size_t added);
    void _append_line_text(std::size_t line, std::uint64_t begin, std::uint64_t end,
        std::string& out, std::size_t max_bytes) const;

    SegmentStream _traffic;
    SegmentStream _edits;
    BlockVector<Line> _lines;
    // An edited line's content: its pieces, and for the open line, the traffic from
    // `traffic_from` on after them (closing the line makes that a piece of its own).
    struct Moved {
        std::vector<Piece> pieces;
        std::uint64_t traffic_from = 0;
    };
    std::map<std::size_t, Moved> _moved;
    std::map<std::size_t, LineIndex> _long_lines;

    // Text on its way into the open line's last segment.
    std::array<std::uint8_t, text_segment_bytes> _gathered{};
    std::size_t _gathered_size = 0;
    LogTag _gathered_tag = LogTag::info;
    Form _gathered_form = Form::plain;
    // The open line's committed segments: their extent, their bytes (a header byte each), and
    // the bytes when its index last took a mark.
    Extent _committed{0, 0};
    std::uint64_t _open_bytes = 0;
    std::uint64_t _open_segments = 0;
    std::uint64_t _open_mark_bytes = 0;

    std::array<char, 13> _last_time_text{};
    std::optional<std::uint32_t> _last_time_ms;

    mutable LineGroupIndex _char_index;
    mutable std::size_t _index_dirty_from = 0;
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
