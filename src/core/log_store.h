#pragma once

#include "core/log_render.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The traffic log's content, kept compactly for a log that has no size limit. Qt-free; the UI
// thread owns it and is the only one to touch it.
//
// Bytes are written once into large blocks: the decoded UTF-8 of text and timestamps, and the raw
// bytes of hexadecimal chunks, which become "XX XX" only when read. Each piece of a line (one
// colour, one form) is a 16-byte record pointing into a block; each line is a 24-byte record: its
// first piece, its length in UTF-16 code units, its width in columns, whether a line feed closed
// it and that line feed's colour. The last line is always open, possibly empty.
//
// Positions ("chars") count UTF-16 code units, as Qt's text interfaces do; a closed line's line
// feed counts one. Columns ("cells") count one per character, tabs reaching the next multiple of
// eight from the start of the line; a fixed-pitch font shows each column at one width.
//
// Editing never touches the blocks written so far: an edited line gets its own pieces in a side
// table (slices of those it had, and the new text), covering the pieces it had, while traffic
// keeps appending pieces to the open line.
class LogStore : public LogSink {
public:
    static constexpr std::size_t block_bytes = std::size_t{16} << 20;
    static constexpr std::uint32_t tab_cells = 8;

    LogStore();

    // Appends at the end of the log; a line feed closes the open line in the colour it came in.
    void write_text(std::string_view utf8, LogTag tag) override;
    void write_hex(std::span<const std::uint8_t> bytes, LogTag tag) override;
    void clear();

    std::size_t line_count() const { return _lines.size(); }
    bool line_closed(std::size_t line) const { return _lines[line].closed(); }
    LogTag line_end_tag(std::size_t line) const { return _lines[line].end_tag(); }
    bool line_edited(std::size_t line) const { return _lines[line].edited(); }
    std::uint64_t line_chars(std::size_t line) const { return _lines[line].chars; }
    std::uint64_t line_cells(std::size_t line) const { return _lines[line].cells; }

    std::uint64_t char_count() const;
    std::uint64_t line_start(std::size_t line) const;
    // The line holding a position; the last line for the end of the log.
    std::size_t line_at(std::uint64_t position) const;

    // A line's text without its line feed, as runs of one colour each.
    std::vector<LogRun> line_runs(std::size_t line) const;
    // What the columns [first, last) of a line show, tabs as blanks: one row on screen.
    std::vector<LogRun> line_cells_text(
        std::size_t line, std::uint64_t first, std::uint64_t last) const;
    // Within a line: the column a position starts at, and the position a column falls in (a
    // column past the end gives the line's end).
    std::uint64_t cell_of_char(std::size_t line, std::uint64_t chars) const;
    std::uint64_t char_of_cell(std::size_t line, std::uint64_t cell) const;

    // The text of positions [begin, end), line feeds included, cut at max_bytes of UTF-8.
    std::string text(std::uint64_t begin, std::uint64_t end,
        std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) const;
    // The whole log as runs of one colour each, line feeds included.
    std::vector<LogRun> runs() const;
    // The stretch of one colour around a position, within its line (the line feed is a stretch of
    // its own): begin, end and colour.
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
    // hold line feeds (each ends a line in the colour of its run). What the edited lines keep
    // still points at the bytes held already; only the new text takes memory.
    void replace_range(std::uint64_t begin, std::uint64_t end, const std::vector<LogRun>& text);

    // Memory the store has taken for itself, in bytes.
    std::size_t bytes_held() const;

private:
    enum class Form : std::uint8_t {
        text, // UTF-8 as shown
        plain, // UTF-8 of ASCII without tabs: one byte, one position, one column
        hex, // raw bytes shown as pairs
    };
    struct Piece {
        std::uint64_t where; // block << 40 | offset
        std::uint32_t size;
        LogTag tag;
        Form form;
    };
    struct Line {
        std::uint64_t bits; // first piece, then flags in the top byte
        std::uint64_t chars = 0;
        std::uint64_t cells = 0;

        static constexpr std::uint64_t piece_mask = (std::uint64_t{1} << 56) - 1;
        static constexpr std::uint64_t closed_bit = std::uint64_t{1} << 56;
        static constexpr std::uint64_t edited_bit = std::uint64_t{1} << 57;
        static constexpr int tag_shift = 58;

        explicit Line(std::size_t first_piece) : bits(first_piece) {}
        std::size_t first_piece() const { return static_cast<std::size_t>(bits & piece_mask); }
        bool closed() const { return (bits & closed_bit) != 0; }
        bool edited() const { return (bits & edited_bit) != 0; }
        LogTag end_tag() const { return static_cast<LogTag>((bits >> tag_shift) & 0x3); }
        void close(LogTag tag)
        {
            bits = (bits & (piece_mask | edited_bit)) | closed_bit
                | (static_cast<std::uint64_t>(tag) << tag_shift);
        }
        void set_edited() { bits |= edited_bit; }
    };
    // An edited line's own pieces; they stand for the first `covered` pieces of the line.
    struct Override {
        std::vector<Piece> pieces;
        std::size_t covered = 0;
    };
    // The pieces that make up a line, in order: an override's, then the line's own after them.
    struct LinePieces {
        std::span<const Piece> first;
        std::span<const Piece> second;
    };

    struct Extent {
        std::uint64_t chars;
        std::uint64_t cells_after;
    };

    LinePieces _pieces_of(std::size_t line) const;
    static Extent _extent(std::span<const std::uint8_t> bytes, Form form, std::uint64_t cells);
    // Calls visit(piece, bytes, chars before, cells before, extent) for each piece of a line in
    // order, until it returns false.
    template <typename Visit> void _walk_line(std::size_t line, Visit visit) const;
    std::span<const std::uint8_t> _bytes(const Piece& piece) const;
    Piece _store(std::span<const std::uint8_t> bytes, LogTag tag, Form form);
    void _append_piece(std::span<const std::uint8_t> bytes, LogTag tag, Form form);
    void _close_line(LogTag tag);
    void _line_changed(std::size_t line) const;
    void _sync_index() const;
    std::uint64_t _chars_with_feed(std::size_t line) const;
    std::vector<Piece> _pieces_for(const std::vector<LogRun>& text);
    void _measure_line(std::size_t line);
    void _append_line_text(std::size_t line, std::uint64_t begin, std::uint64_t end,
        std::string& out, std::size_t max_bytes) const;
    std::vector<Piece> _slice_line(std::size_t line, std::uint64_t begin, std::uint64_t end);

    struct FreeBlock {
        void operator()(std::uint8_t* block) const noexcept;
    };
    std::vector<std::unique_ptr<std::uint8_t[], FreeBlock>> _blocks;
    std::vector<std::size_t> _block_sizes;
    std::size_t _block_used = 0; // in the last block
    std::vector<Piece> _pieces;
    std::vector<Line> _lines;
    std::size_t _merge_from = 0; // the first piece later text may still grow
    std::unordered_map<std::size_t, Override> _overrides;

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
