/*
 * Keeps a coloured log as bytes appended to large blocks, with small piece and line records saying
 * which bytes show where. Writes go through _append_piece, which updates the open line's totals
 * and then grows the last piece or stores a new one; a line feed becomes a flag on its line, not a
 * byte. Reads find a line through a position index that is refreshed on demand, then follow its
 * pieces with _walk_line. Edits build an override entry that _pieces_of puts ahead of the pieces
 * arriving later. A change to a line's length must reach _line_changed, or the index answers from
 * stale counts.
 */
#include "core/log_store.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// A piece's address packs the block number above bit 40 and the offset below it: block 2, offset 5
// is (2 << 40) | 5. Adding a small count to such an address moves the offset within the same
// block, which the slicing code relies on.
constexpr int block_shift = 40;
constexpr std::uint64_t offset_mask = (std::uint64_t{1} << block_shift) - 1;
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// A block of memory for bytes to come, not touched yet, so not resident yet. It asks for huge
// pages: a flood then costs the UI thread one page fault per 2 MiB instead of one per 4 KiB,
// which in a virtual machine is the larger part of taking the bytes in.
std::uint8_t* new_block(std::size_t size)
{
    // aligned_alloc wants a size that is a multiple of the alignment; _store keeps to that by
    // rounding its sizes to whole huge pages.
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
    // Covers ASCII and also continuation bytes (0x80 to 0xBF), which should not open a sequence;
    // counting them as one keeps a walk moving forward.
    if (lead < 0xC0)
        return 1;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    return 4;
}

bool is_plain(std::span<const std::uint8_t> bytes)
{
    // Tabs are left out because their width depends on the column they start at. Without them a
    // byte's index is also its position and its column, so plain pieces can be sliced by
    // arithmetic.
    return std::all_of(
        bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80 && b != '\t'; });
}

// Two digits per byte and a blank between neighbours: 3 bytes show as "XX XX XX", 8 characters.
// Zero needs its own case, since 0 * 3 - 1 would wrap round to a huge unsigned value.
std::uint64_t hex_chars(std::size_t bytes)
{
    return bytes == 0 ? 0 : bytes * 3 - 1;
}

// The character shown at one position of a hexadecimal piece, without building the whole text.
// Position 4 is byte 1 (4 / 3), remainder 1, so its low digit.
char hex_char(std::span<const std::uint8_t> bytes, std::uint64_t at)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    const std::uint8_t b = bytes[static_cast<std::size_t>(at / 3)];
    switch (at % 3) {
    case 0:
        return digits[b >> 4];
    case 1:
        return digits[b & 0x0F];
    default:
        return ' ';
    }
}

// Walks the characters of a text piece: for each, its bytes, its position (in UTF-16 units) and
// its columns, starting from the given position and column. visit returns false to stop.
template <typename Visit>
void walk_text(
    std::span<const std::uint8_t> bytes, std::uint64_t chars, std::uint64_t cells, Visit visit)
{
    // The length is capped at the bytes left, so a sequence cut short at the end of the piece is
    // not read past it.
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = std::min(sequence_bytes(bytes[i]), bytes.size() - i);
        // A four-byte sequence lies beyond the BMP and takes a surrogate pair in UTF-16: two
        // positions, yet still one column.
        const std::uint64_t units = length == 4 ? 2 : 1;
        // A tab starting at column 10 is 8 - 2 = 6 wide, and one starting at column 8 takes the
        // full 8. The starting column passed in must therefore be the piece's real one wherever
        // the widths are used.
        const std::uint64_t width =
            bytes[i] == '\t' ? LogStore::tab_cells - cells % LogStore::tab_cells : 1;
        if (!visit(bytes.subspan(i, length), chars, units, cells, width))
            return;
        chars += units;
        cells += width;
        i += length;
    }
}

// Joins neighbours of one colour, so the way text was cut into pieces does not show in the runs
// handed out.
void append_run(std::vector<LogRun>& out, std::string_view text, LogTag tag)
{
    if (text.empty())
        return;
    if (!out.empty() && out.back().tag == tag)
        out.back().text += text;
    else
        out.push_back({std::string(text), tag});
}

std::string_view as_text(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Cuts UTF-8 text to at most max_bytes without splitting a character.
void clip_utf8(std::string& text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return;
    // text[end] is the first byte to be dropped. If it is a continuation byte, the cut falls
    // inside a character, so the end steps back to that character's lead byte: a two-byte
    // character clipped to 1 byte leaves nothing.
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
}

} // namespace

// The blocks come from aligned_alloc, so they must go back through free; the default delete[] of
// unique_ptr would not match.
void LogStore::FreeBlock::operator()(std::uint8_t* block) const noexcept
{
    std::free(block);
}

// Starts from the same state clear() leaves, including the one open line that the rest of the code
// counts on.
LogStore::LogStore()
{
    clear();
}

void LogStore::clear()
{
    // Assigning new vectors, not clearing them, gives their memory back.
    _blocks = decltype(_blocks)();
    _block_sizes = decltype(_block_sizes)();
    _block_used = 0;
    _pieces = decltype(_pieces)();
    _lines = decltype(_lines)();
    // There must be a line at all times: the append path takes _lines.back() without checking, and
    // line_at needs a last line to fall back on.
    _lines.emplace_back(0);
    _merge_from = 0;
    _overrides = decltype(_overrides)();
    _char_index.clear();
    _index_dirty_from = 0;
}

// The span points straight into the block. It stays valid as more blocks are added, since growing
// _blocks moves the pointers and not the memory they own; clear() ends it.
std::span<const std::uint8_t> LogStore::_bytes(const Piece& piece) const
{
    const auto block = static_cast<std::size_t>(piece.where >> block_shift);
    const auto offset = static_cast<std::size_t>(piece.where & offset_mask);
    return {_blocks[block].get() + offset, piece.size};
}

// Copies bytes to the end of the newest block and returns a record of them. The record is not put
// in _pieces here: appends do that themselves, while edits keep theirs in an override.
LogStore::Piece LogStore::_store(std::span<const std::uint8_t> bytes, LogTag tag, Form form)
{
    // The empty test must come first, as back() has nothing to return before the first block
    // exists. When the bytes do not fit, what is left of the current block stays unused, and a
    // fresh block is opened: 16 MiB as a rule, or 18 MiB for a piece of 17 MiB, rounded up to
    // whole huge pages.
    if (_blocks.empty() || _block_sizes.back() - _block_used < bytes.size()) {
        // Pieces never straddle blocks; a piece larger than a block gets a block of its own size.
        const std::size_t size = std::max(
            block_bytes, (bytes.size() + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes);
        _blocks.emplace_back(new_block(size));
        _block_sizes.push_back(size);
        _block_used = 0;
    }
    const std::uint64_t where = (static_cast<std::uint64_t>(_blocks.size() - 1) << block_shift)
        | static_cast<std::uint64_t>(_block_used);
    if (!bytes.empty())
        std::memcpy(_blocks.back().get() + _block_used, bytes.data(), bytes.size());
    _block_used += bytes.size();
    return {where, static_cast<std::uint32_t>(bytes.size()), tag, form};
}

// Adds bytes without line feeds to the open line. Its totals are brought up to date first, then
// the bytes join the last piece or form a new one.
void LogStore::_append_piece(std::span<const std::uint8_t> bytes, LogTag tag, Form form)
{
    // A piece's size is 32 bits: larger writes go in slices, cut between characters.
    constexpr std::size_t max_piece = std::size_t{1} << 30;
    while (bytes.size() > max_piece) {
        // bytes[cut] would open the next slice; while it is a continuation byte the cut moves
        // back, so both slices hold whole characters.
        std::size_t cut = max_piece;
        while (form != Form::hex && cut > 0 && (bytes[cut] & 0xC0) == 0x80)
            --cut;
        _append_piece(bytes.first(cut), tag, form);
        bytes = bytes.subspan(cut);
    }
    Line& open = _lines.back();
    // Measured from the column the line has reached, so that a tab in the new bytes gets its true
    // width.
    const Extent extent = _extent(bytes, form, open.cells);
    open.chars += extent.chars;
    open.cells = extent.cells_after;
    _line_changed(_lines.size() - 1);

    // Text that follows text of the same colour right behind it in the block grows that piece:
    // a device that sends one byte at a time still costs one record per line.
    if (form != Form::hex && _pieces.size() > _merge_from) {
        Piece& last = _pieces.back();
        // The last piece must end exactly where the next byte will be written. Text stored for an
        // edit in the meantime moves that point, and the next append then starts a piece of its
        // own.
        const bool contiguous = (last.where >> block_shift) == _blocks.size() - 1
            && (last.where & offset_mask) + last.size == _block_used;
        if (last.form != Form::hex && last.tag == tag && contiguous
            && _block_sizes.back() - _block_used >= bytes.size()
            && std::size_t{last.size} + bytes.size() <= max_piece) {
            std::memcpy(_blocks.back().get() + _block_used, bytes.data(), bytes.size());
            _block_used += bytes.size();
            last.size += static_cast<std::uint32_t>(bytes.size());
            // Plain bytes may join a text piece, but one tab or non-ASCII character makes the
            // joined piece text, since its positions can no longer be taken from byte offsets.
            if (form == Form::text)
                last.form = Form::text;
            return;
        }
    }
    _pieces.push_back(_store(bytes, tag, form));
}

// Ends the open line and starts an empty one at the next piece to come. Moving _merge_from along
// keeps the new line's text from growing a piece of the line just closed.
void LogStore::_close_line(LogTag tag)
{
    _lines.back().close(tag);
    // The line's length with its feed has grown by one. Marking it also covers the line added
    // next, because everything from the marked line on is recounted.
    _line_changed(_lines.size() - 1);
    _lines.emplace_back(_pieces.size());
    _merge_from = _pieces.size();
}

void LogStore::write_text(std::string_view utf8, LogTag tag)
{
    // For "a\nb" this stores "a", closes the line, then stores "b" in the new open line. Without a
    // feed substr takes all that is left; an empty part, as between two feeds, makes no piece.
    while (!utf8.empty()) {
        const std::size_t feed = utf8.find('\n');
        const auto part = as_bytes(utf8.substr(0, feed));
        if (!part.empty())
            _append_piece(part, tag, is_plain(part) ? Form::plain : Form::text);
        if (feed == std::string_view::npos)
            return;
        _close_line(tag);
        utf8.remove_prefix(feed + 1);
    }
}

void LogStore::write_hex(std::span<const std::uint8_t> bytes, LogTag tag)
{
    if (!bytes.empty())
        _append_piece(bytes, tag, Form::hex);
}

// Keeps only the earliest changed line, as every start after it shifts too. It is const because
// the index is a mutable cache, not part of the content.
void LogStore::_line_changed(std::size_t line) const
{
    _index_dirty_from = std::min(_index_dirty_from, line);
}

std::uint64_t LogStore::_chars_with_feed(std::size_t line) const
{
    return _lines[line].chars + (_lines[line].closed() ? 1 : 0);
}

// Brings the index up to date just before it is read, so many writes between two reads cost a
// single recount. A mark at or past the line count means nothing has changed.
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

// A line's own pieces run up to the first piece of the next line, or to the end of _pieces for the
// last one, so first pieces must never decrease from line to line. If a line of 3 pieces is edited
// and 2 more arrive, the override stands for the first 3 and the 2 follow it.
LogStore::LinePieces LogStore::_pieces_of(std::size_t line) const
{
    const std::size_t begin = _lines[line].first_piece();
    const std::size_t end =
        line + 1 < _lines.size() ? _lines[line + 1].first_piece() : _pieces.size();
    std::span<const Piece> own(_pieces.data() + begin, end - begin);
    if (!_lines[line].edited())
        return {own, {}};
    const Override& edit = _overrides.at(line);
    return {edit.pieces, own.subspan(std::min(edit.covered, own.size()))};
}

// Measures a piece that starts at the given column. Plain and hexadecimal pieces need only their
// size; text has to be walked, for its tabs and multi-byte characters.
LogStore::Extent LogStore::_extent(
    std::span<const std::uint8_t> bytes, Form form, std::uint64_t cells)
{
    if (form == Form::hex)
        return {hex_chars(bytes.size()), cells + hex_chars(bytes.size())};
    if (form == Form::plain)
        return {bytes.size(), cells + bytes.size()};
    Extent extent{0, cells};
    walk_text(bytes, 0, cells,
        [&](auto, std::uint64_t, std::uint64_t units, std::uint64_t, std::uint64_t width) {
            extent.chars += units;
            extent.cells_after += width;
            return true;
        });
    return extent;
}

// The running totals count from the start of the line, not of the log. Each piece is measured from
// the column where the one before it ended, so the pieces must be visited in order even when only
// a later one matters.
template <typename Visit> void LogStore::_walk_line(std::size_t line, Visit visit) const
{
    std::uint64_t chars = 0;
    std::uint64_t cells = 0;
    const LinePieces parts = _pieces_of(line);
    for (std::span<const Piece> part : {parts.first, parts.second}) {
        for (const Piece& piece : part) {
            const auto bytes = _bytes(piece);
            const Extent extent = _extent(bytes, piece.form, cells);
            if (!visit(piece, bytes, chars, cells, extent))
                return;
            chars += extent.chars;
            cells = extent.cells_after;
        }
    }
}

std::vector<LogRun> LogStore::line_runs(std::size_t line) const
{
    std::vector<LogRun> out;
    std::string pairs;
    _walk_line(line, [&](const Piece& piece, auto bytes, auto, auto, auto) {
        if (piece.form == Form::hex) {
            pairs.clear();
            append_hex_pairs(bytes, pairs);
            append_run(out, pairs, piece.tag);
        } else {
            append_run(out, as_text(bytes), piece.tag);
        }
        return true;
    });
    return out;
}

std::vector<LogRun> LogStore::line_cells_text(
    std::size_t line, std::uint64_t first, std::uint64_t last) const
{
    std::vector<LogRun> out;
    std::string shown;
    _walk_line(line,
        [&](const Piece& piece, std::span<const std::uint8_t> bytes, std::uint64_t,
            std::uint64_t cells, Extent extent) {
            // Pieces come in column order, so the first one at or past the end of the window
            // finishes the walk; those that end before the window are passed over.
            if (cells >= last)
                return false;
            if (extent.cells_after <= first)
                return true;
            shown.clear();
            const std::uint64_t from = std::max(cells, first);
            const std::uint64_t to = std::min(extent.cells_after, last);
            if (piece.form == Form::hex) {
                // Each hexadecimal character takes one column, so the distance from the piece's
                // first column is the character's index.
                for (std::uint64_t c = from; c < to; ++c)
                    shown += hex_char(bytes, c - cells);
            } else if (piece.form == Form::plain) {
                shown = as_text(bytes.subspan(
                    static_cast<std::size_t>(from - cells), static_cast<std::size_t>(to - from)));
            } else {
                walk_text(bytes, 0, cells,
                    [&](std::span<const std::uint8_t> character, std::uint64_t, std::uint64_t,
                        std::uint64_t at, std::uint64_t width) {
                        if (at >= to)
                            return false;
                        if (at + width <= from)
                            return true;
                        // Only the part of a tab inside the window becomes blanks: a tab over
                        // columns 3 to 7 in a window from column 5 gives min(8, to) - 5 = 3 of
                        // them.
                        if (character[0] == '\t')
                            shown.append(static_cast<std::size_t>(
                                             std::min(at + width, to) - std::max(at, from)),
                                ' ');
                        else
                            shown += as_text(character);
                        return true;
                    });
            }
            append_run(out, shown, piece.tag);
            return true;
        });
    return out;
}

std::uint64_t LogStore::cell_of_char(std::size_t line, std::uint64_t chars) const
{
    // Stays as the answer when no piece holds the position, which is the case at the end of the
    // line.
    std::uint64_t cell = _lines[line].cells;
    _walk_line(line,
        [&](const Piece& piece, std::span<const std::uint8_t> bytes, std::uint64_t at,
            std::uint64_t cells, Extent extent) {
            if (chars >= at + extent.chars)
                return true;
            if (piece.form != Form::text) {
                cell = cells + (chars - at);
                return false;
            }
            walk_text(bytes, at, cells,
                [&](auto, std::uint64_t c, std::uint64_t units, std::uint64_t column, auto) {
                    // A position on the second half of a surrogate pair still falls inside its
                    // character, and so gives the column where that character starts.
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
    // The end of the line is the answer for columns past the text.
    std::uint64_t chars = _lines[line].chars;
    _walk_line(line,
        [&](const Piece& piece, std::span<const std::uint8_t> bytes, std::uint64_t at,
            std::uint64_t cells, Extent extent) {
            if (cell >= extent.cells_after)
                return true;
            if (piece.form != Form::text) {
                chars = at + (cell - cells);
                return false;
            }
            walk_text(bytes, at, cells,
                [&](auto, std::uint64_t c, auto, std::uint64_t column, std::uint64_t width) {
                    // Any column a tab covers gives the tab's own position: with a tab over
                    // columns 3 to 7, column 5 gives the same result as column 3.
                    if (cell >= column + width)
                        return true;
                    chars = c;
                    return false;
                });
            return false;
        });
    return chars;
}

// Adds the part [begin, end) of one line, counted from the line's start and without its feed. The
// byte limit is looked at only between pieces, so out may run over it; text() trims the excess.
void LogStore::_append_line_text(std::size_t line, std::uint64_t begin, std::uint64_t end,
    std::string& out, std::size_t max_bytes) const
{
    _walk_line(line,
        [&](const Piece& piece, std::span<const std::uint8_t> bytes, std::uint64_t at,
            std::uint64_t, Extent extent) {
            if (at >= end || out.size() >= max_bytes)
                return false;
            if (at + extent.chars <= begin)
                return true;
            const std::uint64_t from = std::max(at, begin);
            const std::uint64_t to = std::min(at + extent.chars, end);
            if (piece.form == Form::hex) {
                for (std::uint64_t c = from; c < to; ++c)
                    out += hex_char(bytes, c - at);
            } else if (piece.form == Form::plain) {
                out += as_text(bytes.subspan(
                    static_cast<std::size_t>(from - at), static_cast<std::size_t>(to - from)));
            } else {
                // The widths are not used here, so the walk may start at column 0. A character is
                // taken when its first unit lies in the range: a range starting on the second half
                // of a pair leaves it out, one ending there takes it whole.
                walk_text(bytes, at, 0, [&](auto character, std::uint64_t c, auto, auto, auto) {
                    if (c >= to)
                        return false;
                    if (c >= from)
                        out += as_text(character);
                    return true;
                });
            }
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
    // The index is asked only for the first line; after that the start moves on by each line's
    // length, so a long range does not search the index again for every line.
    while (line < _lines.size() && start < end && out.size() < max_bytes) {
        const std::uint64_t chars = _lines[line].chars;
        if (begin < start + chars)
            _append_line_text(line, begin > start ? begin - start : 0, std::min(end - start, chars),
                out, max_bytes);
        // The feed sits at position start + chars and is added when the range holds it. For
        // "ab\ncd", positions [1, 4) give "b", the feed at 2, then "c".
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
        // The feed carries the colour it arrived in, and joins the run before it when the colours
        // match.
        if (_lines[line].closed())
            append_run(out, "\n", _lines[line].end_tag());
    }
    return out;
}

LogStore::Stretch LogStore::stretch_at(std::uint64_t position) const
{
    const std::size_t line = line_at(position);
    const std::uint64_t start = line_start(line);
    const std::uint64_t chars = _lines[line].chars;
    // In a closed line the position just after its text is the line feed, which is a stretch of
    // its own.
    if (position >= start + chars)
        return {start + chars, start + chars + 1, _lines[line].end_tag()};
    std::vector<Stretch> stretches; // neighbours of one colour joined
    // Joins pieces of one colour until a stretch begins after the position, since only then is the
    // one before it known to be complete. With rx at 0-5 and 5-9, then tx at 9-12, position 6
    // gives [0, 9).
    _walk_line(line, [&](const Piece& piece, auto, std::uint64_t at, auto, Extent extent) {
        if (extent.chars == 0)
            return true;
        if (!stretches.empty() && stretches.back().tag == piece.tag)
            stretches.back().end = start + at + extent.chars;
        else
            stretches.push_back({start + at, start + at + extent.chars, piece.tag});
        return stretches.back().begin <= position; // once past it, its stretch is whole
    });
    for (const Stretch& stretch : stretches) {
        if (position < stretch.end)
            return stretch;
    }
    // Reached only if the pieces show fewer characters than the line's stored length.
    return {start, start + chars, LogTag::info};
}

// Stores the runs and returns their records for an override. Feeds are not looked for here, so the
// text must not hold any.
std::vector<LogStore::Piece> LogStore::_pieces_for(const std::vector<LogRun>& text)
{
    std::vector<Piece> pieces;
    for (const LogRun& run : text) {
        const auto bytes = as_bytes(run.text);
        if (!bytes.empty())
            pieces.push_back(_store(bytes, run.tag, is_plain(bytes) ? Form::plain : Form::text));
    }
    return pieces;
}

// Works out a line's totals again from its pieces. The override entry and the edited flag must be
// in place first, since _walk_line sees an edit only through them.
void LogStore::_measure_line(std::size_t line)
{
    std::uint64_t chars = 0;
    std::uint64_t cells = 0;
    _walk_line(line, [&](auto, auto, auto, auto, Extent extent) {
        chars += extent.chars;
        cells = extent.cells_after;
        return true;
    });
    _lines[line].chars = chars;
    _lines[line].cells = cells;
    _line_changed(line);
}

void LogStore::replace_line(std::size_t line, const std::vector<LogRun>& text)
{
    const std::size_t first = _lines[line].first_piece();
    const std::size_t own_end =
        line + 1 < _lines.size() ? _lines[line + 1].first_piece() : _pieces.size();
    // Covers every piece the line owns by now, including traffic that arrived after an earlier
    // edit. Storing the new text adds nothing to _pieces, so own_end still holds; an earlier
    // override is dropped, though its bytes stay in their block.
    _overrides[line] = Override{_pieces_for(text), own_end - first};
    _lines[line].set_edited();
    if (line + 1 == _lines.size())
        _merge_from = _pieces.size(); // text arriving later follows the edit, never inside it
    _measure_line(line);
}

void LogStore::split_line(std::size_t line, const std::vector<LogRun>& head,
    const std::vector<LogRun>& tail, LogTag end_tag)
{
    // A copy, because closing the head below overwrites the flag and colour that the tail has to
    // take over.
    const Line old = _lines[line];
    const std::size_t own_end =
        line + 1 < _lines.size() ? _lines[line + 1].first_piece() : _pieces.size();
    replace_line(line, head);
    _lines[line].close(end_tag);

    // Starting at own_end, the new line owns none of the old pieces, which the head's override
    // covers. If it is the open line, later traffic lands in it, after the tail.
    Line next(own_end);
    if (old.closed())
        next.close(old.end_tag());
    next.set_edited();
    _lines.insert(_lines.begin() + static_cast<std::ptrdiff_t>(line) + 1, next);
    // Overrides are keyed by line number, so those behind the split move up by one to stay with
    // their lines; the table is rebuilt rather than changed while it is being walked.
    std::unordered_map<std::size_t, Override> moved;
    for (auto& [at, edit] : _overrides)
        moved.emplace(at > line ? at + 1 : at, std::move(edit));
    _overrides = std::move(moved);
    _overrides[line + 1] = Override{_pieces_for(tail), 0};
    _measure_line(line + 1);
    _line_changed(line);
}

namespace {

// Appends a piece, growing the last one when its bytes follow right behind it in the same colour:
// a run of keys typed one by one stays one piece.
template <typename Piece> void append_piece(std::vector<Piece>& pieces, const Piece& piece)
{
    using Form = decltype(piece.form);
    if (!pieces.empty()) {
        Piece& last = pieces.back();
        // Equal addresses also mean the same block, because the end of a block never reaches
        // offset 1 << 40, where the next block's addresses begin. The size check keeps the sum
        // within the record's 32 bits.
        if (last.form != Form::hex && piece.form != Form::hex && last.tag == piece.tag
            && last.where + last.size == piece.where
            && std::uint64_t{last.size} + piece.size <= std::numeric_limits<std::uint32_t>::max()) {
            last.size += piece.size;
            if (piece.form == Form::text)
                last.form = Form::text;
            return;
        }
    }
    pieces.push_back(piece);
}

} // namespace

// The pieces that show positions [begin, end) of a line: slices of the pieces it has, and the
// characters of a hexadecimal pair cut in two as text of their own.
std::vector<LogStore::Piece> LogStore::_slice_line(
    std::size_t line, std::uint64_t begin, std::uint64_t end)
{
    std::vector<Piece> out;
    // Half a pair cannot be expressed as raw bytes, so its visible characters are stored as new
    // plain text. This is the only case in which slicing takes block space.
    auto add_hex_chars = [&](std::span<const std::uint8_t> bytes, std::uint64_t from,
                             std::uint64_t to, LogTag tag) {
        std::string shown;
        for (std::uint64_t c = from; c < to; ++c)
            shown += hex_char(bytes, c);
        if (!shown.empty())
            out.push_back(_store(as_bytes(shown), tag, Form::plain));
    };
    _walk_line(line,
        [&](const Piece& piece, std::span<const std::uint8_t> bytes, std::uint64_t at,
            std::uint64_t, Extent extent) {
            if (at >= end)
                return false;
            if (at + extent.chars <= begin)
                return true;
            const std::uint64_t from = std::max(at, begin) - at;
            const std::uint64_t to = std::min(at + extent.chars, end) - at;
            // A piece wholly inside the range is reused as it is, with no bytes copied.
            if (from == 0 && to == extent.chars) {
                out.push_back(piece);
            } else if (piece.form == Form::hex) {
                // Pair i shows at 3i and 3i + 1, the blank after it at 3i + 2.
                const std::uint64_t first_pair = (from + 2) / 3;
                // Only pairs with both digits in the range stay raw. For "AA BB CC" cut to [1, 7),
                // first_pair is 1 and end_pair is 8 / 3 = 2: "A " becomes text, BB stays a raw
                // piece, and " C" becomes text.
                const std::uint64_t end_pair = (to + 1) / 3;
                // No whole pair is left: [1, 4) of "AA BB" gives 1 for both, and "A B" is stored
                // as text.
                if (end_pair <= first_pair) {
                    add_hex_chars(bytes, from, to, piece.tag);
                    return true;
                }
                add_hex_chars(bytes, from, first_pair * 3, piece.tag);
                // A raw piece holds one byte per pair, so the pair's number is also its byte
                // offset.
                out.push_back({piece.where + first_pair,
                    static_cast<std::uint32_t>(end_pair - first_pair), piece.tag, Form::hex});
                add_hex_chars(bytes, end_pair * 3 - 1, to, piece.tag);
            } else {
                // In a plain piece positions are byte offsets already; only text needs the walk
                // below to translate them.
                std::uint64_t byte_from = from;
                std::uint64_t byte_to = to;
                if (piece.form == Form::text) {
                    // A cut inside a character beyond the BMP leaves it whole on the far side.
                    byte_from = byte_to = bytes.size();
                    std::uint64_t offset = 0;
                    walk_text(bytes, 0, 0,
                        [&](std::span<const std::uint8_t> character, std::uint64_t c,
                            std::uint64_t units, auto, auto) {
                            // bytes.size() doubles as "not found yet", so only the first character
                            // reaching past the cut sets the start. In "aéb", [1, 2) gives bytes 1
                            // to 3, the two bytes of "é".
                            if (c + units > from && byte_from == bytes.size())
                                byte_from = offset;
                            if (c + units > to) {
                                byte_to = offset;
                                return false;
                            }
                            offset += character.size();
                            return true;
                        });
                }
                if (byte_to > byte_from)
                    out.push_back({piece.where + byte_from,
                        static_cast<std::uint32_t>(byte_to - byte_from), piece.tag, piece.form});
            }
            return true;
        });
    return out;
}

void LogStore::replace_range(
    std::uint64_t begin, std::uint64_t end, const std::vector<LogRun>& text)
{
    // Expects begin <= end. The slices are taken before any line changes, as they read the old
    // layout. When the range takes in a line feed, end falls on the next line, and head and tail
    // meet: removing [2, 3) from "ab\ncd" leaves the single line "abcd".
    const std::size_t first = line_at(begin);
    const std::size_t last = line_at(end);
    std::vector<Piece> head = _slice_line(first, 0, begin - line_start(first));
    const std::vector<Piece> tail = _slice_line(last, end - line_start(last), _lines[last].chars);

    // The new lines' pieces, each line but the last with the colour of its line feed.
    std::vector<std::vector<Piece>> lines;
    lines.push_back(std::move(head));
    std::vector<LogTag> feeds;
    for (const LogRun& run : text) {
        std::string_view rest = run.text;
        while (!rest.empty()) {
            // Without a feed this becomes the size of the rest, which then marks the last part of
            // the run. Each feed adds one colour and one new line, so there is always one more
            // line than feeds.
            const std::size_t feed = std::min(rest.find('\n'), rest.size());
            const auto part = as_bytes(rest.substr(0, feed));
            if (!part.empty())
                append_piece(
                    lines.back(), _store(part, run.tag, is_plain(part) ? Form::plain : Form::text));
            if (feed == rest.size())
                break;
            feeds.push_back(run.tag);
            lines.emplace_back();
            rest.remove_prefix(feed + 1);
        }
    }
    for (const Piece& piece : tail)
        append_piece(lines.back(), piece);

    // The first new line covers the pieces of all the old ones. The others own none: should the
    // last old line be the open one, traffic arriving later goes on in the last new line, after
    // the edit.
    const Line old_last = _lines[last];
    const bool at_end = last + 1 == _lines.size();
    const std::size_t own_begin = _lines[first].first_piece();
    const std::size_t own_end = at_end ? _pieces.size() : _lines[last + 1].first_piece();
    std::vector<Line> fresh;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Line line(i == 0 ? own_begin : own_end);
        line.set_edited();
        // The last new line takes over how the old last line ended: closed in the same colour, or
        // still open.
        if (i < feeds.size())
            line.close(feeds[i]);
        else if (old_last.closed())
            line.close(old_last.end_tag());
        fresh.push_back(line);
    }
    const std::size_t removed = last - first + 1;
    const auto at = static_cast<std::ptrdiff_t>(first);
    // Makes room for the new lines or removes the surplus in one step: 2 lines becoming 5 insert 3
    // copies, 5 becoming 2 erase 3. The copy below then overwrites the whole stretch, so what was
    // inserted does not matter.
    if (fresh.size() > removed)
        _lines.insert(_lines.begin() + at + static_cast<std::ptrdiff_t>(removed),
            fresh.size() - removed, fresh.back());
    else
        _lines.erase(_lines.begin() + at + static_cast<std::ptrdiff_t>(fresh.size()),
            _lines.begin() + at + static_cast<std::ptrdiff_t>(removed));
    std::copy(fresh.begin(), fresh.end(), _lines.begin() + at);

    if (fresh.size() != removed) {
        std::unordered_map<std::size_t, Override> moved;
        for (auto& [line, edit] : _overrides) {
            if (line < first)
                moved.emplace(line, std::move(edit));
            else if (line > last)
                moved.emplace(line - removed + fresh.size(), std::move(edit));
        }
        _overrides = std::move(moved);
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Only the first new line has old pieces to cover. A line that owns none gets 0, so that
        // pieces arriving later show after its override instead of being hidden by it.
        _overrides[first + i] = Override{std::move(lines[i]), i == 0 ? own_end - own_begin : 0};
        _measure_line(first + i);
    }
    if (at_end)
        _merge_from = _pieces.size(); // text arriving later follows the edit, never inside it
    _line_changed(first);
}

// Counts what is reserved, not what is filled: whole blocks and vector capacities. The position
// index and the hash table's own buckets are not included.
std::size_t LogStore::bytes_held() const
{
    std::size_t total = _pieces.capacity() * sizeof(Piece) + _lines.capacity() * sizeof(Line);
    for (std::size_t size : _block_sizes)
        total += size;
    for (const auto& [line, edit] : _overrides)
        total += sizeof edit + edit.pieces.capacity() * sizeof(Piece);
    return total;
}
