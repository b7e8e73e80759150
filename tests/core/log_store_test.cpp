/*
 * Checks a log store against simpler models of the same content: a plain list of runs, a UTF-16
 * copy of the text, a walk along a line, or rows worked out by hand. Content arrives through a
 * line state that turns traffic events into timestamps, text and hex pairs, or is written to the
 * store directly. Three units run side by side and must not be mixed: UTF-8 bytes for storage,
 * UTF-16 units for positions, and cells for columns on screen. Further checks cover edits between
 * events, the index of screen rows, and the memory held per line.
 */
#include "core/log_store.h"

#include "core/cell_width.h"
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace {

const char* const t1 = "10:00:00.100 ";

// UTF-16 of valid UTF-8, as Qt counts positions.
std::u16string utf16(std::string_view utf8)
{
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<std::uint8_t>(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F and 0x07 for lengths 2, 3
        // and 4. For C3 A9 that leaves 3, and 3 << 6 | 0x29 is U+00E9.
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k)
            code = (code << 6) | (static_cast<std::uint8_t>(utf8[i + k]) & 0x3F);
        // Beyond 16 bits a character takes two units, and so two positions. U+1F600 leaves 0xF600
        // after the subtraction; its upper part 0x3D and lower part 0x200 give D83D DE00.
        if (code >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
        i += length;
    }
    return out;
}

std::string joined(const std::vector<LogRun>& runs)
{
    std::string text;
    for (const LogRun& run : runs)
        text += run.text;
    return text;
}

// The bytes of a flood: a counter mixed so that a lost or swapped chunk shows.
std::uint8_t flood_byte(std::uint64_t i)
{
    return static_cast<std::uint8_t>((i * 2654435761u) >> 13);
}

int hex_value(char c)
{
    return c <= '9' ? c - '0' : c - 'A' + 10;
}

} // namespace

TEST(LogStoreTest, ReadsBackEveryByteOfAFloodInOrder)
{
    constexpr std::size_t flood_bytes = std::size_t{64} << 20;
    constexpr std::size_t chunk_bytes = 4096;
    LogStore store;
    LogLineState state;
    std::vector<std::uint8_t> chunk(chunk_bytes);
    for (std::size_t at = 0; at < flood_bytes; at += chunk_bytes) {
        for (std::size_t i = 0; i < chunk_bytes; ++i)
            chunk[i] = flood_byte(at + i);
        state.render_event(Direction::rx, chunk, t1, DisplayFormat::hex, store);
    }
    ASSERT_EQ(store.line_count(), flood_bytes / chunk_bytes + 1); // and the open, empty line
    // One and a half bytes per traffic byte. Rendered pairs take nearly three, so a store that
    // kept them as text would fail here.
    EXPECT_LE(store.bytes_held(), flood_bytes + flood_bytes / 2);

    std::uint64_t next = 0;
    for (std::size_t line = 0; line + 1 < store.line_count(); ++line) {
        const std::vector<LogRun> runs = store.line_runs(line);
        ASSERT_EQ(runs.size(), 2u);
        ASSERT_EQ(runs[0], (LogRun{t1, LogTag::timestamp}));
        const std::string& pairs = runs[1].text;
        ASSERT_EQ(pairs.size(), chunk_bytes * 3 - 1);
        for (std::size_t i = 0; i < pairs.size(); i += 3, ++next) {
            const int value = hex_value(pairs[i]) * 16 + hex_value(pairs[i + 1]);
            ASSERT_EQ(value, flood_byte(next)) << "byte " << next;
        }
        ASSERT_EQ(store.line_end_tag(line), LogTag::rx);
    }
    EXPECT_EQ(next, flood_bytes);
}

// Whatever the events, the store reads back exactly what the line state wrote, by runs and by
// any range of positions.
TEST(LogStoreTest, HoldsWhatTheLineStateWrote)
{
    std::mt19937 random(7);
    const std::string alphabet[] = {
        "a", "Z", "\r", "\n", "\t", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82", " ", "0"};
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // A line state remembers the open line from one event to the next, so each target needs
        // its own. Both get the same events, and the plain vector of runs is the reference.
        LogLineState for_store;
        LogLineState for_runs;
        LogStore store;
        std::vector<LogRun> expected;
        for (int event = 0; event < 60; ++event) {
            std::string bytes;
            const int length = static_cast<int>(random() % 12);
            for (int i = 0; i < length; ++i)
                bytes += alphabet[random() % std::size(alphabet)];
            const auto direction = static_cast<Direction>(random() % 3);
            const auto format = random() % 2 ? DisplayFormat::hex : DisplayFormat::text;
            for_store.render_event(direction, as_bytes(bytes), t1, format, store);
            for_runs.render_event(direction, as_bytes(bytes), t1, format, expected);
        }
        EXPECT_EQ(store.runs(), expected);
        const std::string all = joined(expected);
        const std::u16string all16 = utf16(all);
        ASSERT_EQ(store.char_count(), all16.size());
        EXPECT_EQ(store.text(0, store.char_count()), all);
        for (int probe = 0; probe < 50; ++probe) {
            const std::size_t a = random() % (all16.size() + 1);
            const std::size_t b = random() % (all16.size() + 1);
            const std::size_t begin = std::min(a, b);
            const std::size_t end = std::max(a, b);
            // A position on a low surrogate, DC00 to DFFF, lies inside a character, where UTF-8
            // text cannot be cut. Just the text comparison is skipped then; the line and stretch
            // checks below still run.
            const bool splits_pair = [&] {
                for (std::size_t p : {begin, end})
                    if (p > 0 && p < all16.size() && all16[p] >= 0xDC00 && all16[p] < 0xE000)
                        return true;
                return false;
            }();
            if (!splits_pair) {
                EXPECT_EQ(utf16(store.text(begin, end)), all16.substr(begin, end - begin));
            }
            const std::size_t line = store.line_at(begin);
            const std::uint64_t start = store.line_start(line);
            EXPECT_LE(start, begin);
            // Equality is allowed: the position behind a line's last character, where its newline
            // stands, still belongs to that line. line_chars() leaves the newline out.
            EXPECT_LE(begin, start + store.line_chars(line));
            EXPECT_EQ(
                all16.substr(start, store.line_chars(line)), utf16(joined(store.line_runs(line))));
            if (begin < all16.size()) {
                const LogStore::Stretch stretch = store.stretch_at(begin);
                EXPECT_LE(stretch.begin, begin);
                EXPECT_LT(begin, stretch.end);
            }
        }
    }
}

TEST(LogStoreTest, ColumnsFollowTabsWideCharactersAndHexPairs)
{
    struct Case {
        const char* name;
        std::string text; // written as rx text
        std::vector<std::uint8_t> hex; // then written as hex
        std::uint64_t first, last; // columns asked for
        std::string shown;
        std::uint64_t cells;
    };
    // Columns run from first up to, but not including, last. In the third case the tab fills cells
    // 2 to 7, so asking from 4 gives its remaining four blanks and then c. The pairs read 01 AB
    // FF, which columns 2 to 6 cut to " AB F". Text and a following first pair touch without a
    // space, as in ok0F.
    const Case cases[] = {
        {"plain", "abcdef", {}, 2, 4, "cd", 6},
        {"tab to the next stop", "ab\tc", {}, 0, 9, "ab      c", 9},
        {"half a tab", "ab\tc", {}, 4, 9, "    c", 9},
        {"an emoji takes two cells", "\xC3\xA9\xF0\x9F\x98\x80z", {}, 1, 3, "\xF0\x9F\x98\x80", 4},
        {"hex pairs", "", {0x01, 0xAB, 0xFF}, 2, 7, " AB F", 8},
        {"hex after text", "ok", {0x0F}, 1, 4, "k0F", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogStore store;
        store.write_text(c.text, LogTag::rx);
        store.write_hex(c.hex, LogTag::rx);
        EXPECT_EQ(store.line_cells(0), c.cells);
        EXPECT_EQ(joined(store.line_cells_text(0, c.first, c.last)), c.shown);
        // Every position lands on the column it starts at, and back.
        for (std::uint64_t pos = 0; pos <= store.line_chars(0); ++pos) {
            const std::uint64_t cell = store.cell_of_char(0, pos);
            // The way back is tried where one position holds a whole character. The first half of
            // the emoji reads back as the whole of it, two units, and is left out, as is the end
            // of the line.
            if (pos < store.line_chars(0) && utf16(store.text(pos, pos + 1)).size() == 1) {
                EXPECT_EQ(store.char_of_cell(0, cell), pos) << pos;
            }
        }
    }
}

// A line takes its cells divided by the columns, rounded up, and an empty line takes one row. At
// 10 columns the lengths 10, 11, 20 and 21 need 1, 2, 2 and 3 rows, so these lines start at rows
// 0, 1, 3 and 5, and the open line at 8.
TEST(LogStoreTest, RowIndexFollowsWidthsAndAppends)
{
    struct Case {
        const char* name;
        std::vector<std::size_t> line_lengths; // the last line stays open
        std::uint64_t columns;
        std::vector<std::uint64_t> first_rows;
    };
    const Case cases[] = {
        {"short lines", {3, 0, 5}, 10, {0, 1, 2, 3}},
        {"exact fit is one row", {10, 11, 20, 21}, 10, {0, 1, 3, 5, 8}},
        {"one column", {3, 1}, 1, {0, 3, 4}},
        {"many lines past a group", std::vector<std::size_t>(3000, 25), 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogStore store;
        LogRowIndex rows;
        rows.set_columns(store, 80);
        for (std::size_t length : c.line_lengths) {
            const std::size_t before = store.line_count();
            store.write_text(std::string(length, 'x') + "\n", LogTag::rx);
            // The write fills and closes the line that was open, number before - 1, and opens
            // another. The index has to be renewed from the filled line, not from the new one.
            rows.update(store, before - 1);
        }
        rows.set_columns(store, c.columns); // a resize
        std::vector<std::uint64_t> expected = c.first_rows;
        if (expected.empty()) {
            // Lines of 25 cells take three rows each at 10 columns. The bound includes one more
            // entry, for the open line behind them.
            for (std::size_t i = 0; i <= c.line_lengths.size(); ++i)
                expected.push_back(i * 3);
        }
        ASSERT_EQ(store.line_count(), expected.size());
        for (std::size_t line = 0; line < expected.size(); ++line) {
            EXPECT_EQ(rows.first_row(store, line), expected[line]) << line;
            EXPECT_EQ(rows.line_at_row(store, expected[line]), line) << line;
            EXPECT_EQ(rows.line_at_row(store, expected[line] + rows.rows(store, line) - 1), line);
        }
        EXPECT_EQ(rows.total_rows(), expected.back() + 1);
    }
}

TEST(LogStoreTest, EditsLeaveLaterTrafficAlone)
{
    LogStore store;
    LogLineState state;
    state.render_event(Direction::rx, as_bytes("first"), t1, DisplayFormat::hex, store);
    state.render_event(Direction::rx, as_bytes("open"), t1, DisplayFormat::text, store);

    // The user types into the closed first line and splits the open line in two.
    store.replace_line(0, {{"edited ", LogTag::info}, {"66", LogTag::rx}});
    store.split_line(
        1, {{t1, LogTag::timestamp}, {"op", LogTag::rx}}, {{"en", LogTag::rx}}, LogTag::rx);
    // Traffic goes on: it continues the open line, below the edits.
    state.render_event(Direction::rx, as_bytes("ed\nnext"), t1, DisplayFormat::text, store);
    state.render_event(Direction::tx, as_bytes("\x01"), t1, DisplayFormat::hex, store);

    const std::string expected = std::string("edited 66\n") + t1 + "op\nened\n" + t1 + "next01\n";
    EXPECT_EQ(store.text(0, store.char_count()), expected);
    ASSERT_EQ(store.line_count(), 5u);
    EXPECT_EQ(
        store.line_runs(0), (std::vector<LogRun>{{"edited ", LogTag::info}, {"66", LogTag::rx}}));
    EXPECT_EQ(store.line_runs(3),
        (std::vector<LogRun>{{t1, LogTag::timestamp}, {"next", LogTag::rx}, {"01", LogTag::tx}}));
    EXPECT_EQ(store.line_start(3), expected.find(t1, 12));
    EXPECT_EQ(store.line_at(expected.find("ened")), 2u);
}

TEST(LogStoreTest, CutsTextAtTheLimitBetweenCharacters)
{
    LogStore store;
    // The literal is split because c and d are hex digits and would be read as part of the escape
    // before them.
    store.write_text("ab\xC3\xA9"
                     "cd\n",
        LogTag::rx);
    // The limit counts UTF-8 bytes, while the range counts UTF-16 positions. The accented letter
    // takes the third and fourth byte, so a limit of 3 drops it whole.
    EXPECT_EQ(store.text(0, store.char_count(), 3), "ab");
    EXPECT_EQ(store.text(0, store.char_count(), 4), "ab\xC3\xA9");
    EXPECT_EQ(store.text(1, 6),
        "b\xC3\xA9"
        "cd\n");
}

// A long line, written in chunks of any size, finds any cell and any position as a walk from its
// start would: through its index of marks, across text, tabs, wide and zero-width characters.
TEST(LogStoreTest, LongLinesFindCellsAndPositionsLikeAWalkFromTheStart)
{
    struct Character {
        std::string utf8;
        std::uint64_t position; // UTF-16
        std::uint64_t cell;
        std::uint64_t width;
    };
    // What a walk from the start of the line gives: each character's position, cell and width.
    const auto walk = [](const std::string& text) {
        std::vector<Character> out;
        std::uint64_t position = 0;
        std::uint64_t cell = 0;
        for (std::size_t i = 0; i < text.size();) {
            const auto lead = static_cast<std::uint8_t>(text[i]);
            const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            const std::string utf8 = text.substr(i, length);
            const std::u16string units = utf16(utf8);
            const char32_t code = units.size() == 2
                ? 0x10000 + ((char32_t(units[0]) - 0xD800) << 10) + (units[1] - 0xDC00)
                : units[0];
            // A tab reaches to the next multiple of 8: 5 cells from cell 3, a full 8 from cell 8.
            // Its width thus depends on what precedes it on the line.
            const std::uint64_t width =
                code == '\t' ? 8 - cell % 8 : std::uint64_t(cell_width(code));
            out.push_back({utf8, position, cell, width});
            position += units.size();
            cell += width;
            i += length;
        }
        return out;
    };
    // Bytes, positions and cells drift apart at different rates here: the third piece is 3 bytes,
    // 1 position and 2 cells, the fourth 4, 2 and 2, and the accent after e is 2, 1 and 0. A
    // mix-up of units soon shows.
    const std::string pieces[] = {"abc", "\t", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "e\xCC\x81",
        "0123456789", "\xC2\xB0", "x"};
    std::mt19937 random(11);
    std::string text;
    while (text.size() < 300'000)
        text += pieces[random() % std::size(pieces)];

    struct Case {
        const char* name;
        std::function<void(LogStore&)> write;
    };
    const Case cases[] = {
        {"open line, chunks of 1 to 5000 bytes",
            [&](LogStore& store) {
                for (std::size_t at = 0; at < text.size();) {
                    std::size_t size = std::min<std::size_t>(1 + random() % 5000, text.size() - at);
                    while (at + size < text.size() && is_utf8_continuation(text[at + size]))
                        ++size;
                    store.write_text(std::string_view(text).substr(at, size), LogTag::rx);
                    at += size;
                }
            }},
        {"closed line in one write",
            [&](LogStore& store) { store.write_text(text + "\nnext", LogTag::tx); }},
        {"an edited closed line",
            [&](LogStore& store) {
                store.write_text("short\nnext", LogTag::rx);
                store.replace_line(0, {{text, LogTag::info}});
            }},
        {"the open line edited, traffic after it",
            [&](LogStore& store) {
                store.write_text("short", LogTag::rx);
                // An edit builds the first part of this line and ordinary writes the rest, so
                // cells and positions in the later part must count on from the edited text.
                store.replace_line(0, {{text.substr(0, 100'000), LogTag::info}});
                store.write_text(text.substr(100'000), LogTag::rx);
            }},
    };
    const std::vector<Character> expected = walk(text);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogStore store;
        c.write(store);
        ASSERT_EQ(joined(store.line_runs(0)), text);
        ASSERT_EQ(store.line_cells(0), expected.back().cell + expected.back().width);
        ASSERT_EQ(store.line_chars(0), utf16(text).size());
        for (int probe = 0; probe < 300; ++probe) {
            const std::size_t index = random() % expected.size();
            const Character& at = expected[index];
            ASSERT_EQ(store.cell_of_char(0, at.position), at.cell) << at.position;
            // A zero-width character covers no cell, so no cell leads to it. For a wide one the
            // last of its cells is asked for and must give the position where it starts.
            if (at.width > 0) {
                ASSERT_EQ(store.char_of_cell(0, at.cell + at.width - 1), at.position) << at.cell;
            }
            ASSERT_EQ(store.text(at.position, at.position + 1), at.utf8.substr(0, at.utf8.size()));
            // One row of 40 cells from this character on: what a walk shows there.
            const std::uint64_t first = at.cell;
            const std::uint64_t last = first + 40;
            std::string shown;
            // The bound includes last, because a zero-width character behind the final visible one
            // has that cell. Such a character belongs to the one before it: at first its base lies
            // left of the row and it is left out, at last its base is shown and it stays. A wide
            // character that starts in the final column is shown whole.
            for (std::size_t k = index; k < expected.size() && expected[k].cell <= last; ++k) {
                const Character& ch = expected[k];
                if (ch.utf8 == "\t") {
                    const std::uint64_t from = std::max(ch.cell, first);
                    const std::uint64_t to = std::min(ch.cell + ch.width, last);
                    if (from < to)
                        shown.append(static_cast<std::size_t>(to - from), ' ');
                } else if (ch.width == 0 ? ch.cell > first && ch.cell <= last
                                         : ch.cell >= first && ch.cell < last) {
                    shown += ch.utf8;
                }
            }
            ASSERT_EQ(joined(store.line_cells_text(0, first, last)), shown) << first;
        }
    }
}

// Whatever the size of a chunk, its line stays small: a few bytes of record, the time as a
// number, and the bytes themselves.
TEST(LogStoreTest, KeepsEachLineSmall)
{
    struct Case {
        const char* name;
        DisplayFormat format;
        std::size_t chunk_bytes;
        std::size_t chunks;
        double most_per_line; // bytes the store holds per line, at most
        double most_per_byte; // bytes the store holds per traffic byte, at most
    };
    // The two limits agree: 32 bytes per line are 4 per traffic byte in chunks of 8, and 96 are
    // 1.5 in chunks of 64. Rendered, a 64-byte line has 13 + 191 = 204 characters, far more than
    // its 96.
    const Case cases[] = {
        {"hexadecimal, 1-byte chunks", DisplayFormat::hex, 1, 1'000'000, 32, 32},
        {"hexadecimal, 8-byte chunks", DisplayFormat::hex, 8, 1'000'000, 32, 4},
        {"hexadecimal, 64-byte chunks", DisplayFormat::hex, 64, 250'000, 96, 1.5},
        {"text, 24-byte lines", DisplayFormat::text, 24, 1'000'000, 48, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogStore store;
        LogLineState state;
        std::vector<std::uint8_t> chunk(c.chunk_bytes, 'a');
        // A hex event closes its line by itself, a text line needs the newline. This gives one
        // line per chunk in both formats, as the line count below expects.
        if (c.format == DisplayFormat::text)
            chunk.back() = '\n';
        for (std::size_t i = 0; i < c.chunks; ++i) {
            chunk[0] = static_cast<std::uint8_t>('a' + i % 26);
            state.render_event(Direction::rx, chunk, t1, c.format, store);
        }
        ASSERT_EQ(store.line_count(), c.chunks + 1);
        const auto held = static_cast<double>(store.bytes_held());
        EXPECT_LE(held / static_cast<double>(c.chunks), c.most_per_line);
        EXPECT_LE(held / static_cast<double>(c.chunks * c.chunk_bytes), c.most_per_byte);
        EXPECT_EQ(store.line_runs(c.chunks / 2).front(), (LogRun{t1, LogTag::timestamp}));
    }
}

// A time of day is kept as a number and reads back as it was written; anything else in the
// timestamp colour stays text.
TEST(LogStoreTest, TimesReadBackAsWritten)
{
    // After three times of day come near misses: 60 seconds, hour 24, a one-digit hour padded to
    // the same 13 characters, a missing space, and letters. However they are held, they must come
    // back character for character.
    const std::string prefixes[] = {"00:00:00.000 ", "23:59:59.999 ", "09:05:07.042 ",
        "23:59:60.123 ", "24:00:00.000 ", "1:00:00.000  ", "10:00:00.100", "ab:cd:ef.ghi "};
    LogStore store;
    std::string expected;
    for (const std::string& prefix : prefixes) {
        store.write_text(prefix, LogTag::timestamp);
        store.write_hex(std::vector<std::uint8_t>{0xAB}, LogTag::rx);
        store.write_text("\n", LogTag::rx);
        expected += prefix + "AB\n";
    }
    EXPECT_EQ(store.text(0, store.char_count()), expected);
    for (std::size_t line = 0; line < std::size(prefixes); ++line) {
        SCOPED_TRACE(prefixes[line]);
        EXPECT_EQ(store.line_runs(line),
            (std::vector<LogRun>{{prefixes[line], LogTag::timestamp}, {"AB", LogTag::rx}}));
        // The cut starts and stops inside the timestamp: "09:05:07.042 " gives "05:07.".
        EXPECT_EQ(joined(store.line_cells_text(line, 3, 9)), (prefixes[line] + "AB").substr(3, 6));
    }
}
