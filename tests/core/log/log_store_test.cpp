#include "core/log/log_store.h"

#include "core/text/cell_width.h"
#include "core/text/utf8.h"
#include "support/instrumented.h"
#include "support/utf16.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

namespace {

const char* const t1 = "10:00:00.100 ";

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

std::string repeated(const std::string& piece, std::size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t k = 0; k < times; ++k)
        out += piece;
    return out;
}

// Where a walk from the start of a line without tabs finds each character: its position (UTF-16)
// and its cells.
struct Placed {
    std::uint64_t position;
    std::uint64_t cell;
    std::uint64_t width;
};

std::vector<Placed> placed_characters(const std::string& text)
{
    std::vector<Placed> out;
    std::uint64_t position = 0;
    std::uint64_t cell = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::u16string units = utf16(text.substr(i, length));
        const char32_t code = units.size() == 2
            ? 0x10000 + ((char32_t(units[0]) - 0xD800) << 10) + (units[1] - 0xDC00)
            : units[0];
        const auto width = static_cast<std::uint64_t>(cell_width(code));
        out.push_back({position, cell, width});
        position += units.size();
        cell += width;
        i += length;
    }
    return out;
}

} // namespace

TEST(LogStoreTest, ReadsBackEveryByteOfAFloodInOrder)
{
    constexpr std::size_t flood_bytes = std::size_t{instrumented ? 16 : 64} << 20;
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

// A text segment's positions and cells, counted many bytes at a time, are what the walk over its
// characters counts, wherever a character that is not a byte, a unit and a cell falls in a block
// and from whatever cell the segment starts.
TEST(LogStoreTest, TextExtentCountsWhatTheWalkCounts)
{
    const std::string alphabet[] = {"a", "~", "\t", std::string(1, replacement_mark), "\xC3\xA9",
        "\xCC\x81", "\xE4\xB8\xAD", "\xE2\x80\x8B", "\xF0\x9F\x98\x80", "\x01"};
    std::mt19937 random(12);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const std::size_t length = random() % 70;
        while (text.size() < length)
            text += round % 3 == 0
                ? alphabet[random() % std::size(alphabet)]
                : alphabet[random() % 3 == 0 ? random() % std::size(alphabet) : random() % 4];
        const std::uint64_t start = random() % 10;
        SegmentExtent walked{0, start};
        walk_text(as_bytes(text), 0, start,
            [&](std::span<const std::uint8_t>, std::uint64_t, std::uint64_t units, std::uint64_t,
                std::uint64_t width) {
                walked.chars += units;
                walked.cells_after += width;
                return true;
            });
        const SegmentExtent counted = text_extent(as_bytes(text), start);
        ASSERT_EQ(counted.chars, walked.chars) << round;
        ASSERT_EQ(counted.cells_after, walked.cells_after) << round;
    }
}

// Writes to a store only as text and pairs: whole lines are built up piece by piece.
class PieceByPiece : public LogSink {
public:
    explicit PieceByPiece(LogStore& store) : _store(store) {}
    void write_text(std::string_view utf8, LogTag tag) override { _store.write_text(utf8, tag); }
    void write_hex(std::span<const std::uint8_t> bytes, LogTag tag) override
    {
        _store.write_hex(bytes, tag);
    }

private:
    LogStore& _store;
};

// Whatever the events, the store reads back exactly what the line state wrote, by runs and by
// any range of positions; a line taken whole keeps what the same line built piece by piece keeps.
TEST(LogStoreTest, HoldsWhatTheLineStateWrote)
{
    std::mt19937 random(7);
    const std::vector<std::string> alphabets[] = {
        {"a", "Z", "\r", "\n", "\t", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82", " ", "0",
            "\xE4\xB8\xAD", "\xCC\x81"}, // a wide character, a combining mark
        {"a", "Z", "\r", "\n", " ", "0", "\r\n", "0123456789abcdef"}, // lines a device prints
    };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const std::vector<std::string>& alphabet = alphabets[round % 2];
        const char* const times[] = {
            t1, "10:00:00.101 ", "23:59:60.999 ", ""}; // a leap second; none
        LogLineState for_store;
        LogLineState for_pieces;
        LogLineState for_runs;
        LogStore store;
        LogStore pieces_store;
        PieceByPiece pieces(pieces_store);
        std::vector<LogRun> expected;
        for (int event = 0; event < 60; ++event) {
            std::string bytes;
            const int length = static_cast<int>(random() % (round % 4 < 2 ? 12 : 40));
            for (int i = 0; i < length; ++i)
                bytes += alphabet[random() % alphabet.size()];
            const auto direction = static_cast<Direction>(random() % 3);
            const auto format = random() % 2 ? DisplayFormat::hex : DisplayFormat::text;
            const char* const time = times[random() % std::size(times)];
            for_store.render_event(direction, as_bytes(bytes), time, format, store);
            for_pieces.render_event(direction, as_bytes(bytes), time, format, pieces);
            for_runs.render_event(direction, as_bytes(bytes), time, format, expected);
        }
        EXPECT_EQ(store.runs(), expected);
        ASSERT_EQ(store.line_count(), pieces_store.line_count());
        for (std::size_t line = 0; line < store.line_count(); ++line) {
            SCOPED_TRACE(line);
            EXPECT_EQ(store.line_chars(line), pieces_store.line_chars(line));
            EXPECT_EQ(store.line_cells(line), pieces_store.line_cells(line));
            EXPECT_EQ(store.line_closed(line), pieces_store.line_closed(line));
            EXPECT_EQ(store.line_end_tag(line), pieces_store.line_end_tag(line));
        }
        EXPECT_EQ(store.bytes_held(), pieces_store.bytes_held());
        const std::string all = joined(expected);
        const std::u16string all16 = utf16(all);
        ASSERT_EQ(store.char_count(), all16.size());
        EXPECT_EQ(store.text(0, store.char_count()), all);
        for (int probe = 0; probe < 50; ++probe) {
            const std::size_t a = random() % (all16.size() + 1);
            const std::size_t b = random() % (all16.size() + 1);
            const std::size_t begin = std::min(a, b);
            const std::size_t end = std::max(a, b);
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
            if (pos < store.line_chars(0) && utf16(store.text(pos, pos + 1)).size() == 1) {
                EXPECT_EQ(store.char_of_cell(0, cell), pos) << pos;
            }
        }
    }
}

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
            rows.update(store, before - 1);
        }
        rows.set_columns(store, c.columns); // a resize
        std::vector<std::uint64_t> expected = c.first_rows;
        if (expected.empty()) {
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

// An edit within one line of a long log moves the positions and rows of every line after it, in
// later groups of lines too, as counting afresh would.
TEST(LogStoreTest, EditsWithinALineMoveTheLinesAfterIt)
{
    struct Case {
        const char* name;
        std::size_t line;
        std::uint64_t from; // within the line
        std::uint64_t to;
        std::string text;
    };
    const Case cases[] = {
        {"a key typed early", 5, 3, 3, "a"},
        {"a line made longer than a row", 1500, 0, 0, std::string(30, 'w')},
        {"a character deleted", 1023, 2, 3, ""},
        {"a line emptied", 2047, 0, 25, ""},
        {"the open line", 3000, 1, 2, "xyz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogStore store;
        LogRowIndex rows;
        rows.set_columns(store, 10);
        for (int line = 0; line < 3000; ++line)
            store.write_text(std::string(25, 'x') + "\n", LogTag::rx);
        store.write_text("open", LogTag::rx);
        rows.update(store, 0);
        ASSERT_EQ(store.char_count(), 3000u * 26 + 4); // the positions are counted before the edit

        const std::uint64_t start = store.line_start(c.line);
        store.replace_range(start + c.from, start + c.to, {{c.text, LogTag::tx}});
        rows.update_line(store, c.line);

        LogRowIndex recounted;
        recounted.set_columns(store, 10);
        std::uint64_t at = 0;
        for (std::size_t line = 0; line < store.line_count(); ++line) {
            ASSERT_EQ(store.line_start(line), at) << line;
            ASSERT_EQ(store.line_at(at), line) << line;
            ASSERT_EQ(rows.first_row(store, line), recounted.first_row(store, line)) << line;
            at += store.line_chars(line) + (store.line_closed(line) ? 1 : 0);
        }
        EXPECT_EQ(store.char_count(), at);
        EXPECT_EQ(rows.total_rows(), recounted.total_rows());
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

TEST(LogStoreTest, ReplacesRangesAndTrafficGoesOnAfterThem)
{
    struct Case {
        const char* name;
        std::uint64_t begin;
        std::uint64_t end;
        std::vector<LogRun> text;
        std::vector<LogRun> expected; // once traffic has gone on
    };
    const LogTag rx = LogTag::rx;
    const LogTag tx = LogTag::tx;
    const LogTag info = LogTag::info;
    // "zero\n01 23 45\ntwo\nTHREE\nopen": the pairs at 5 to 13, "two" at 14, "open" at 24 to 28.
    const Case cases[] = {
        {"a line feed removed", 4, 5, {},
            {{"zero", rx}, {"01 23 45", tx}, {"\ntwo\nTHREE\nopen+more\nnext", rx}}},
        {"inside hexadecimal pairs", 6, 10, {{"x", info}},
            {{"zero\n", rx}, {"0", tx}, {"x", info}, {" 45", tx},
                {"\ntwo\nTHREE\nopen+more\nnext", rx}}},
        {"two lines become three", 2, 7, {{"o\nn\ne", info}},
            {{"ze", rx}, {"o\nn\ne", info}, {" 23 45", tx}, {"\ntwo\nTHREE\nopen+more\nnext", rx}}},
        {"lines up to the open one joined", 16, 26, {{"w", rx}},
            {{"zero\n", rx}, {"01 23 45", tx}, {"\ntwwen+more\nnext", rx}}},
        {"the open line split in three", 26, 26, {{"\np\n", info}},
            {{"zero\n", rx}, {"01 23 45", tx}, {"\ntwo\nTHREE\nop", rx}, {"\np\n", info},
                {"en+more\nnext", rx}}},
        {"everything removed", 0, 28, {}, {{"+more\nnext", rx}}},
        {"nothing changed", 9, 9, {},
            {{"zero\n", rx}, {"01 23 45", tx}, {"\ntwo\nTHREE\nopen+more\nnext", rx}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogStore store;
        store.write_text("zero\n", rx);
        const std::uint8_t pairs[] = {0x01, 0x23, 0x45};
        store.write_hex(pairs, tx);
        store.write_text("\ntwo\nthree\nop", rx);
        store.replace_line(3, {{"THREE", rx}}); // an earlier edit keeps its line
        store.write_text("en", rx);
        store.replace_range(c.begin, c.end, c.text);
        store.write_text("+more\nnext", rx);

        EXPECT_EQ(store.runs(), c.expected);
        const std::string all = joined(c.expected);
        ASSERT_EQ(store.text(0, store.char_count()), all);
        std::size_t line = 0;
        for (std::size_t at = 0;; ++line) {
            const std::size_t feed = all.find('\n', at);
            const std::size_t end = feed == std::string::npos ? all.size() : feed;
            ASSERT_LT(line, store.line_count());
            EXPECT_EQ(store.line_start(line), at);
            EXPECT_EQ(store.line_chars(line), end - at);
            EXPECT_EQ(store.line_cells(line), end - at);
            EXPECT_EQ(store.line_closed(line), feed != std::string::npos);
            EXPECT_EQ(store.line_at(at), line);
            if (feed == std::string::npos)
                break;
            at = feed + 1;
        }
        EXPECT_EQ(store.line_count(), line + 1);
    }
}

TEST(LogStoreTest, EditsOfALongLineTakeNoCopyOfIt)
{
    LogStore store;
    store.write_text(std::string(std::size_t{8} << 20, 'x'), LogTag::rx);
    const std::size_t held = store.bytes_held();
    for (std::uint64_t i = 0; i < 100; ++i) {
        store.replace_range(1000 + i, 1000 + i, {{"a", LogTag::tx}}); // typed, key by key
        store.replace_range(5000, 5001, {}); // deleted
    }
    // The edits' stream takes memory a 2 MiB huge page at a time; one copy of the line is 8 MiB.
    EXPECT_LT(store.bytes_held() - held, (std::size_t{2} << 20) + (std::size_t{1} << 20));
    EXPECT_EQ(store.line_chars(0), std::uint64_t{8} << 20);
    EXPECT_EQ(store.text(998, 1102), "xx" + std::string(100, 'a') + "xx");
    const std::vector<LogRun> runs = store.line_runs(0);
    ASSERT_EQ(runs.size(), 3u); // the keys typed one by one became one run
    EXPECT_EQ(runs[1], (LogRun{std::string(100, 'a'), LogTag::tx}));
}

// Traffic and edits at random against the same text kept plainly: one UTF-16 unit and its colour
// at a time. With long pieces, lines grow past the size that gets an index, and every line's cells
// are checked too.
TEST(LogStoreTest, RandomEditsAndTrafficMatchAPlainText)
{
    struct Model {
        std::u16string units;
        std::vector<LogTag> tags;
        void replace(std::size_t begin, std::size_t end, std::string_view utf8, LogTag tag)
        {
            const std::u16string text = utf16(utf8);
            units.replace(begin, end - begin, text);
            tags.erase(tags.begin() + static_cast<std::ptrdiff_t>(begin),
                tags.begin() + static_cast<std::ptrdiff_t>(end));
            tags.insert(tags.begin() + static_cast<std::ptrdiff_t>(begin), text.size(), tag);
        }
        // Not between the halves of a character beyond the BMP.
        std::size_t boundary(std::size_t at) const
        {
            return at > 0 && at < units.size() && units[at] >= 0xDC00 && units[at] <= 0xDFFF
                ? at - 1
                : at;
        }
    };
    // Cells of one line of the model, up to `units` of its UTF-16 units.
    const auto cells_of = [](std::u16string_view line, std::size_t units) {
        std::uint64_t cells = 0;
        for (std::size_t i = 0; i < units; ++i) {
            char32_t code = line[i];
            if (code >= 0xD800 && code < 0xDC00 && i + 1 < line.size())
                code = 0x10000 + ((code - 0xD800) << 10) + (line[++i] - 0xDC00);
            cells += code == '\t' ? 8 - cells % 8 : std::uint64_t(cell_width(code));
        }
        return cells;
    };
    std::string long_piece;
    while (long_piece.size() < 1500)
        long_piece += "ab\xC3\xA9\t\xE4\xB8\xAD";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        int steps;
        std::size_t reach; // the longest stretch an edit replaces; 0: any
    };
    const Case cases[] = {
        {"short lines",
            {"a", "bc", "\n", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\t", "xyz\n",
                "\n\n"},
            20000, 0},
        {"long lines",
            {"a", "\t", "\xC3\xA9", "\xF0\x9F\x98\x80", long_piece, long_piece, long_piece,
                long_piece, long_piece, long_piece, long_piece, long_piece, long_piece, long_piece,
                "xyz\n"},
            2000, 64},
    };
    const LogTag tags[] = {LogTag::rx, LogTag::tx, LogTag::info, LogTag::timestamp};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(20261216);
        auto pick = [&](std::size_t count) {
            return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
        };
        auto some_text = [&] {
            std::string text;
            for (std::size_t n = pick(4); n > 0; --n)
                text += c.pieces[pick(c.pieces.size())];
            return text;
        };

        LogStore store;
        Model model;
        for (int step = 0; step < c.steps; ++step) {
            const LogTag tag = tags[pick(std::size(tags))];
            switch (pick(3)) {
            case 0: {
                const std::string text = some_text();
                if (text.find('\n') == std::string::npos && pick(2) == 0) {
                    // A whole line as traffic brings it, its time first.
                    store.write_line_piece(text, tag, t1, true, nullptr);
                    model.replace(model.units.size(), model.units.size(), t1, LogTag::timestamp);
                    model.replace(model.units.size(), model.units.size(), text + "\n", tag);
                    break;
                }
                store.write_text(text, tag);
                model.replace(model.units.size(), model.units.size(), text, tag);
                break;
            }
            case 1: {
                std::vector<std::uint8_t> bytes(pick(5));
                for (std::uint8_t& b : bytes)
                    b = static_cast<std::uint8_t>(pick(256));
                store.write_hex(bytes, tag);
                std::string pairs;
                append_hex_pairs(bytes, pairs);
                model.replace(model.units.size(), model.units.size(), pairs, tag);
                break;
            }
            default: {
                std::size_t begin = model.boundary(pick(model.units.size() + 1));
                std::size_t end = model.boundary(pick(model.units.size() + 1));
                if (begin > end)
                    std::swap(begin, end);
                if (pick(2) == 0)
                    end = std::min(model.boundary(begin + pick(4)), model.units.size());
                if (c.reach > 0)
                    end = std::min(model.boundary(begin + pick(c.reach)), model.units.size());
                end = std::max(begin, end);
                const std::string text = pick(3) == 0 ? std::string() : some_text();
                store.replace_range(begin, end, {{text, tag}});
                model.replace(begin, end, text, tag);
                break;
            }
            }
            if (step % 50 != 0)
                continue;
            SCOPED_TRACE(step);
            std::u16string units;
            std::vector<LogTag> shown_tags;
            for (const LogRun& run : store.runs()) {
                const std::u16string text = utf16(run.text);
                units += text;
                shown_tags.insert(shown_tags.end(), text.size(), run.tag);
            }
            ASSERT_TRUE(units == model.units);
            // A line feed's colour lives in the line, not in its text: compare the rest.
            for (std::size_t i = 0; i < units.size(); ++i) {
                if (units[i] != u'\n') {
                    ASSERT_EQ(shown_tags[i], model.tags[i]) << i;
                }
            }
            ASSERT_EQ(store.char_count(), model.units.size());
            std::uint64_t at = 0;
            for (std::size_t line = 0; line < store.line_count(); ++line) {
                ASSERT_EQ(store.line_start(line), at);
                ASSERT_EQ(store.line_at(at), line);
                at += store.line_chars(line) + (store.line_closed(line) ? 1 : 0);
            }
            ASSERT_EQ(at, model.units.size());
            std::size_t line_begin = 0;
            for (std::size_t line = 0; line < store.line_count(); ++line) {
                const std::u16string_view shown =
                    std::u16string_view(model.units)
                        .substr(line_begin, static_cast<std::size_t>(store.line_chars(line)));
                ASSERT_EQ(store.line_cells(line), cells_of(shown, shown.size())) << line;
                const std::size_t probe = std::min(
                    shown.size(), model.boundary(line_begin + pick(shown.size() + 1)) - line_begin);
                ASSERT_EQ(store.cell_of_char(line, probe), cells_of(shown, probe)) << line;
                line_begin += shown.size() + 1;
            }
        }
    }
}

TEST(LogStoreTest, CutsTextAtTheLimitBetweenCharacters)
{
    LogStore store;
    store.write_text("ab\xC3\xA9"
                     "cd\n",
        LogTag::rx);
    EXPECT_EQ(store.text(0, store.char_count(), 3), "ab");
    EXPECT_EQ(store.text(0, store.char_count(), 4), "ab\xC3\xA9");
    EXPECT_EQ(store.text(1, 6),
        "b\xC3\xA9"
        "cd\n");
}

// A long line, written in chunks of any size and cut into pieces by edits, finds any cell and any
// position as a walk from its start would: through its index of marks, across text, tabs, wide and
// zero-width characters.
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
            const std::uint64_t width =
                code == '\t' ? 8 - cell % 8 : std::uint64_t(cell_width(code));
            out.push_back({utf8, position, cell, width});
            position += units.size();
            cell += width;
            i += length;
        }
        return out;
    };
    const std::string pieces[] = {"abc", "\t", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "e\xCC\x81",
        "0123456789", "\xC2\xB0", "x"};
    std::mt19937 random(11);
    std::string text;
    while (text.size() < 300'000)
        text += pieces[random() % std::size(pieces)];

    const std::vector<Character> expected = walk(text);
    // Chunks of 1 to 5000 bytes of the text's bytes [from, to), cut between characters.
    const auto write_chunks = [&](LogStore& store, std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to;) {
            std::size_t size = std::min<std::size_t>(1 + random() % 5000, to - at);
            while (at + size < to && is_utf8_continuation(text[at + size]))
                ++size;
            store.write_text(std::string_view(text).substr(at, size), LogTag::rx);
            at += size;
        }
    };
    const std::size_t half_characters = expected.size() / 2;
    std::size_t half_bytes = 0; // the bytes of the first half_characters
    for (std::size_t k = 0; k < half_characters; ++k)
        half_bytes += expected[k].utf8.size();
    // Edits of line 0 that leave its text as it was but cut it into pieces: a stretch replaced by
    // itself, or removed and put back, short ones and some across many index marks.
    const auto cut_up = [&](LogStore& store, std::size_t characters) {
        for (int edit = 0; edit < 60; ++edit) {
            const std::size_t span = edit % 10 == 0 ? random() % 20'000 : random() % 40;
            const std::size_t first = random() % (characters - span);
            const std::uint64_t begin = expected[first].position;
            const std::uint64_t end = expected[first + span].position;
            const std::string kept = store.text(begin, end);
            if (edit % 2 == 0) {
                store.replace_range(begin, end, {{kept, LogTag::tx}});
            } else {
                store.replace_range(begin, end, {});
                store.replace_range(begin, begin, {{kept, LogTag::info}});
            }
        }
    };

    struct Case {
        const char* name;
        std::function<void(LogStore&)> write;
    };
    const Case cases[] = {
        {"open line, chunks of 1 to 5000 bytes",
            [&](LogStore& store) { write_chunks(store, 0, text.size()); }},
        {"the open line cut up by edits, traffic after them",
            [&](LogStore& store) {
                write_chunks(store, 0, half_bytes);
                cut_up(store, half_characters);
                write_chunks(store, half_bytes, text.size());
            }},
        {"a closed line in chunks cut up by edits",
            [&](LogStore& store) {
                write_chunks(store, 0, text.size());
                store.write_text("\nnext", LogTag::tx);
                cut_up(store, expected.size() - 1);
            }},
        {"stray characters typed into the line and deleted again",
            [&](LogStore& store) {
                write_chunks(store, 0, text.size());
                store.write_text("\nnext", LogTag::tx);
                // A tab among them: the cells after it move by other than the characters typed.
                std::vector<std::size_t> strays;
                for (int k = 0; k < 40; ++k)
                    strays.push_back(random() % expected.size());
                std::sort(strays.begin(), strays.end());
                for (std::size_t k = 0; k < strays.size(); ++k) {
                    const std::uint64_t at = expected[strays[k]].position + 3 * k;
                    store.replace_range(at, at, {{k % 2 ? "~\t\xC2\xB0" : "~~~", LogTag::tx}});
                }
                for (std::size_t k = strays.size(); k-- > 0;) {
                    const std::uint64_t at = expected[strays[k]].position + 3 * k;
                    ASSERT_EQ(store.text(at, at + 3).front(), '~');
                    store.replace_range(at, at + 3, {});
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
                store.replace_line(0, {{text.substr(0, 100'000), LogTag::info}});
                store.write_text(text.substr(100'000), LogTag::rx);
            }},
    };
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
            if (at.width > 0) {
                ASSERT_EQ(store.char_of_cell(0, at.cell + at.width - 1), at.position) << at.cell;
            }
            ASSERT_EQ(store.text(at.position, at.position + 1), at.utf8.substr(0, at.utf8.size()));
            // One row of 40 cells from this character on: what a walk shows there.
            const std::uint64_t first = at.cell;
            const std::uint64_t last = first + 40;
            std::string shown;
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

// Zero-width characters share a cell with what comes before them (at the start of a line, with
// what comes after). However they fall among a long line's index marks, the rows of the line hold
// each character once and, joined, give back the whole line; a cell is found at the first
// character its row shows there, and a position at the cell it starts at.
TEST(LogStoreTest, RowsOfLinesWithZeroWidthRunsGiveBackTheWholeLine)
{
    const std::string zero_width = "\xE2\x80\x8B"; // U+200B, three bytes
    const std::string acute = "\xCC\x81"; // U+0301, a combining mark
    const std::string e_acute = "\xC3\xA9"; // one cell, two bytes: text, not plain
    std::string across_marks; // runs that begin and end anywhere among the marks
    for (int k = 0; k < 11; ++k)
        across_marks += repeated(e_acute, 1000 + 37 * k) + repeated(zero_width, 1000 + 53 * k);
    struct Case {
        const char* name;
        std::vector<std::string> writes; // each one write_text, in one line
    };
    const Case cases[] = {
        {"a run at the start, in three writes",
            {repeated(zero_width, 3000), repeated(zero_width, 3000),
                repeated(zero_width, 3000) + "X"}},
        {"a run at the start, in one write", {repeated(zero_width, 9000) + "X"}},
        {"nothing but zero-width characters", {repeated(zero_width, 9000)}},
        {"a run in the middle",
            {repeated(e_acute, 3000), repeated(zero_width, 9000), repeated(e_acute, 3000)}},
        {"a run in the middle of plain text", {"abc", repeated(zero_width, 9000), "def"}},
        {"a run where a row of 80 cells ends",
            {repeated(e_acute, 3200) + repeated(zero_width, 3000) + repeated(e_acute, 3000)}},
        {"a run at the end", {repeated(e_acute, 10'000), repeated(zero_width, 3000)}},
        {"runs across the index's stretches", {across_marks}},
        {"runs across the index's stretches, in writes of a few KiB",
            {across_marks.substr(0, 7776), across_marks.substr(7776, 12'344),
                across_marks.substr(20'120)}},
        {"a combining mark after each base", {repeated("e" + acute, 8000)}},
        {"a hundred combining marks on each base", {repeated("a" + repeated(acute, 100), 100)}},
        {"a mark leading a line of many rows in one segment", {acute + repeated("abcdefgh", 3000)}},
    };
    for (const Case& c : cases) {
        std::string text;
        for (const std::string& write : c.writes)
            text += write;
        ASSERT_GE(text.size(), LogStore::index_from_bytes) << c.name; // an indexed line
        const std::vector<Placed> placed = placed_characters(text);
        const std::uint64_t chars = utf16(text).size();
        const std::uint64_t cells = placed.empty() ? 0 : placed.back().cell + placed.back().width;
        // The position each cell is found at: the start of the line for cell 0, else the
        // character with cells that holds it; the end of the line past the last.
        std::vector<std::uint64_t> found_at(cells + 1, chars);
        for (const Placed& p : placed) {
            for (std::uint64_t k = p.cell; k < p.cell + p.width; ++k)
                found_at[k] = p.position;
        }
        found_at[0] = 0;
        // Written as traffic, and put in by an edit.
        for (const bool edited : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (edited ? ", put in by an edit" : ", written"));
            LogStore store;
            if (edited) {
                store.write_text("short\nnext", LogTag::rx);
                store.replace_line(0, {{text, LogTag::tx}});
            } else {
                for (const std::string& write : c.writes)
                    store.write_text(write, LogTag::rx);
                store.write_text("\nnext", LogTag::rx);
            }
            ASSERT_EQ(store.line_chars(0), chars);
            ASSERT_EQ(store.line_cells(0), cells);
            for (const std::uint64_t columns : {33u, 80u, 4096u}) {
                const std::uint64_t rows = cells == 0 ? 1 : (cells + columns - 1) / columns;
                std::string rejoined;
                std::uint64_t before_row = 0; // positions in the rows so far
                for (std::uint64_t row = 0; row < rows; ++row) {
                    ASSERT_EQ(store.char_of_cell(0, row * columns), before_row) << row;
                    const std::string shown =
                        joined(store.line_cells_text(0, row * columns, (row + 1) * columns));
                    rejoined += shown;
                    before_row += utf16(shown).size();
                }
                ASSERT_EQ(before_row, chars) << columns;
                ASSERT_EQ(rejoined, text) << columns;
            }
            // Positions and cells: every few, and the first and last of each run of two or more
            // zero-width characters or of others.
            const auto same_kind = [&](std::size_t k, std::size_t other) {
                return other < placed.size()
                    && (placed[k].width == 0) == (placed[other].width == 0);
            };
            for (std::size_t k = 0; k < placed.size(); ++k) {
                const Placed& p = placed[k];
                const bool run_starts = (k == 0 || !same_kind(k, k - 1)) && same_kind(k, k + 1);
                const bool run_ends = k > 0 && same_kind(k, k - 1) && !same_kind(k, k + 1);
                if (k % 31 != 0 && !run_starts && !run_ends)
                    continue;
                ASSERT_EQ(store.cell_of_char(0, p.position), p.cell) << p.position;
                ASSERT_EQ(store.char_of_cell(0, p.cell), found_at[p.cell]) << p.cell;
            }
            ASSERT_EQ(store.cell_of_char(0, chars), cells);
            ASSERT_EQ(store.char_of_cell(0, cells), found_at[cells]);
            ASSERT_EQ(store.char_of_cell(0, cells + 1), chars);
        }
    }
}

// In a long line, what is typed or deleted before a tab moves the cells up to the tab; the tab
// then ends at the same multiple of eight or the next, and the cells after it follow that.
TEST(LogStoreTest, EditsBeforeATabMoveTheCellsAfterItWhereTheTabEnds)
{
    struct Case {
        const char* name;
        std::uint64_t begin;
        std::uint64_t end;
        std::string text;
    };
    const Case cases[] = {
        {"one key typed", 5, 5, "a"},
        {"three keys typed near the tab", 19'999, 19'999, "abc"},
        {"one character deleted", 3, 4, ""},
        {"eight typed", 100, 100, "12345678"},
        {"nine deleted", 7000, 7009, ""},
    };
    std::string part;
    for (int i = 0; i < 2000; ++i)
        part += "\xC3\xA9"; // one cell each
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogStore store;
        for (int k = 0; k < 10; ++k)
            store.write_text(part, LogTag::rx);
        store.write_text("\t", LogTag::rx);
        for (int k = 0; k < 10; ++k)
            store.write_text(part, LogTag::rx);
        store.write_text("\nnext", LogTag::rx);
        store.replace_range(c.begin, c.end, {{c.text, LogTag::tx}});

        const std::uint64_t before_tab = 20'000 + c.text.size() - (c.end - c.begin);
        const std::uint64_t after_tab = (before_tab / 8 + 1) * 8;
        ASSERT_EQ(store.line_chars(0), before_tab + 1 + 20'000);
        EXPECT_EQ(store.line_cells(0), after_tab + 20'000);
        EXPECT_EQ(store.cell_of_char(0, before_tab), before_tab);
        // Between the edit and the tab, one cell per character, through the marks taken over
        // from the line before the edit.
        for (std::uint64_t p : {std::uint64_t{2048}, std::uint64_t{8191}, std::uint64_t{12'345},
                 before_tab - 4096, before_tab - 1}) {
            EXPECT_EQ(store.cell_of_char(0, p), p) << p;
            EXPECT_EQ(store.char_of_cell(0, p), p) << p;
        }
        for (std::uint64_t k : {0, 1, 4096, 10'000, 19'999}) {
            EXPECT_EQ(store.cell_of_char(0, before_tab + 1 + k), after_tab + k) << k;
            EXPECT_EQ(store.char_of_cell(0, after_tab + k), before_tab + 1 + k) << k;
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

// Random bytes in text display, as a binary protocol or a wrong baud rate gives: about half are
// not UTF-8 and show as U+FFFD, which the store keeps in a byte each, and every way of reading
// the log (runs, positions, a row's cells, search's text) gives the replacement's own three bytes.
TEST(LogStoreTest, RandomBytesAsTextKeepAboutAByteEachAndReadBackAsShown)
{
    std::mt19937 random(11);
    // Enough that the store's last block, counted in whole huge pages, weighs little.
    std::vector<std::uint8_t> bytes(std::size_t{6} << 20);
    for (std::uint8_t& b : bytes)
        b = static_cast<std::uint8_t>(random() >> 24);
    LogStore store;
    LogLineState state;
    std::vector<LogRun> expected;
    LogLineState expected_state;
    constexpr std::size_t chunk_bytes = 4096;
    for (std::size_t at = 0; at < bytes.size(); at += chunk_bytes) {
        const auto chunk = std::span(bytes).subspan(at, chunk_bytes);
        state.render_event(Direction::rx, chunk, t1, DisplayFormat::text, store);
        expected_state.render_event(Direction::rx, chunk, t1, DisplayFormat::text, expected);
    }
    EXPECT_LE(static_cast<double>(store.bytes_held()) / static_cast<double>(bytes.size()), 1.5);
    const std::string text = joined(expected);
    ASSERT_EQ(joined(store.runs()), text);
    ASSERT_EQ(store.text(0, store.char_count()), text);
    EXPECT_EQ(text.find('\xFF'), std::string::npos);
    EXPECT_NE(text.find(replacement_utf8), std::string::npos);
    // Each line's rows of 80 cells, joined, are the line.
    for (std::size_t line = 0; line < store.line_count(); line += 97) {
        std::string rows;
        for (std::uint64_t first = 0; first < store.line_cells(line); first += 80) {
            for (const LogCellRun& run : store.line_cell_runs(line, first, first + 80))
                rows += run.text;
        }
        std::string whole;
        for (const LogRun& run : store.line_runs(line))
            whole += run.text;
        whole.erase(std::remove(whole.begin(), whole.end(), '\t'), whole.end());
        rows.erase(std::remove(rows.begin(), rows.end(), ' '), rows.end());
        whole.erase(std::remove(whole.begin(), whole.end(), ' '), whole.end());
        ASSERT_EQ(rows, whole) << "line " << line;
    }
}

// A time of day is kept as a number and reads back as it was written; anything else in the
// timestamp colour stays text.
TEST(LogStoreTest, TimesReadBackAsWritten)
{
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
        EXPECT_EQ(joined(store.line_cells_text(line, 3, 9)), (prefixes[line] + "AB").substr(3, 6));
    }
}
