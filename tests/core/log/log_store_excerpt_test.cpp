// Excerpts taken out of a large log and put back, and rows of long lines heavy with zero-width
// characters, each against a plain model of the same text.
#include "core/log/log_store.h"
#include "core/text/cell_width.h"
#include "support/instrumented.h"
#include "support/utf16.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

// The log as plain text: its UTF-16 units and the colour of each.
struct Model {
    std::u16string units;
    // One tag for each unit, so both containers keep the same length and one index serves both.
    std::vector<LogTag> tags;

    // Replaces the units from begin up to end. The text needs one tag per unit, or the colours
    // after it would shift against their text.
    void replace(std::size_t begin, std::size_t end, const std::u16string& text,
        const std::vector<LogTag>& text_tags)
    {
        units.replace(begin, end - begin, text);
        tags.erase(tags.begin() + static_cast<std::ptrdiff_t>(begin),
            tags.begin() + static_cast<std::ptrdiff_t>(end));
        tags.insert(
            tags.begin() + static_cast<std::ptrdiff_t>(begin), text_tags.begin(), text_tags.end());
    }
    void append(std::string_view utf8, LogTag tag)
    {
        // Converted first, because the tags are counted in UTF-16 units and not in bytes:
        // "\xC3\xA9" is two bytes but one unit.
        const std::u16string text = utf16(utf8);
        replace(units.size(), units.size(), text, std::vector<LogTag>(text.size(), tag));
    }
    // Not between the halves of a character beyond the BMP.
    std::size_t boundary(std::size_t at) const
    {
        // A position on a low surrogate moves back to its high one: with a pair at units 4 and 5,
        // 5 becomes 4. The start and the end of the text stay as they are.
        return at > 0 && at < units.size() && units[at] >= 0xDC00 && units[at] <= 0xDFFF ? at - 1
                                                                                         : at;
    }
};

// The store holds the model's text and colours (a line feed's colour lives in its line), and its
// lines start where the model's do.
void expect_store_matches(const LogStore& store, const Model& model)
{
    ASSERT_EQ(store.char_count(), model.units.size());
    std::u16string units;
    std::vector<LogTag> tags;
    for (const LogRun& run : store.runs()) {
        const std::u16string text = utf16(run.text);
        units += text;
        tags.insert(tags.end(), text.size(), run.tag);
    }
    // Compared as a bool, so a mismatch does not print the whole log.
    ASSERT_TRUE(units == model.units);
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (units[i] != u'\n') {
            ASSERT_EQ(tags[i], model.tags[i]) << i;
        }
    }
    std::uint64_t at = 0;
    for (std::size_t line = 0; line < store.line_count(); ++line) {
        // Every line's length is compared below, but its start only at each 97th line and at the
        // last.
        if (line % 97 == 0 || line + 1 == store.line_count()) {
            ASSERT_EQ(store.line_start(line), at) << line;
        }
        // A line without a feed after it is the open last line and reaches to the end of the text.
        const std::size_t feed = model.units.find(u'\n', at);
        const std::size_t end = feed == std::u16string::npos ? model.units.size() : feed;
        ASSERT_EQ(store.line_chars(line), end - at) << line;
        ASSERT_EQ(store.line_closed(line), feed != std::u16string::npos) << line;
        // The next line starts one unit later, past the line feed, which does not count among the
        // line's characters.
        at = end + 1;
    }
}

std::u16string excerpt_text(const LogStore& store, const LogStore::Excerpt& excerpt)
{
    return utf16(store.text_of(excerpt));
}

} // namespace

// A log of many lines (written as traffic, some edited, some long and indexed, some hexadecimal):
// stretches of every size are taken out, put back where they were, taken out again and put
// elsewhere, with traffic arriving in between, and the log always reads as the plain text does.
TEST(LogStoreExcerptTest, StretchesTakenOutAndPutBackMatchAPlainText)
{
    LogStore store;
    Model model;
    std::mt19937 random(20261217);
    // Draws from 0 to count - 1, so the count must not be zero. Callers pass size + 1 where the
    // end of the text is a valid choice as well.
    auto pick = [&](std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
    };
    std::string long_line;
    // The repeated piece mixes widths and byte lengths: ASCII, a two-byte letter, a tab, a
    // three-byte wide character and a combining accent, so that bytes, units and cells all count
    // differently.
    while (long_line.size() < 100'000)
        long_line += "ab\xC3\xA9\t\xE4\xB8\xAD\xCC\x81 ";
    long_line += "\n";
    const LogTag tags[] = {LogTag::rx, LogTag::tx, LogTag::info};
    char number[32];
    constexpr std::size_t lines = instrumented ? 25'000 : 100'000;
    for (std::size_t line = 0; line < lines; ++line) {
        const LogTag tag = tags[line % 3];
        // True for two lines, at a quarter and at three quarters of the log: with 100,000 lines
        // these are 25,000 and 75,000.
        if (line % (lines / 2) == lines / 4) {
            store.write_text(long_line, tag);
            model.append(long_line, tag);
        } else if (line % 7 == 3) {
            // The first byte is the low byte of the line number, so the hexadecimal lines differ
            // from one another.
            const std::uint8_t bytes[] = {static_cast<std::uint8_t>(line), 0x0A, 0xFF};
            store.write_hex(bytes, tag);
            store.write_text("\n", tag);
            model.append("0A 0A FF\n", tag);
            std::snprintf(number, sizeof number, "%02zX", line & 0xFF);
            model.units[model.units.size() - 9] = static_cast<char16_t>(number[0]);
            model.units[model.units.size() - 8] = static_cast<char16_t>(number[1]);
        } else {
            std::snprintf(number, sizeof number, "%07zu \xC3\xA9", line);
            // The call writes the time, the text and the line feed at once; the model takes them
            // in two parts because the time has a tag of its own.
            store.write_line_piece(number, tag, "10:00:00.100 ", true, nullptr);
            model.append("10:00:00.100 ", LogTag::timestamp);
            model.append(std::string(number) + "\n", tag);
        }
    }
    store.write_text("open line", LogTag::rx);
    model.append("open line", LogTag::rx);
    // Some lines edited, so that their records point at pieces.
    for (int edit = 0; edit < 200; ++edit) {
        const std::size_t at = model.boundary(pick(model.units.size()));
        // Every fifth edit splits a line in two, the others only lengthen one.
        const std::string text = edit % 5 == 0 ? "x\ny" : "xy";
        store.replace_range(at, at, {{text, LogTag::tx}});
        // The inserted text is ASCII, so its size in bytes is also its count of units.
        model.replace(at, at, utf16(text), std::vector<LogTag>(text.size(), LogTag::tx));
    }
    ASSERT_NO_FATAL_FAILURE(expect_store_matches(store, model));

    // A stretch out of the log: the store's excerpt beside the units and tags the model had there,
    // which go back into the model when the excerpt goes back into the store.
    struct Taken {
        LogStore::Excerpt excerpt;
        std::u16string units;
        std::vector<LogTag> tags;
    };
    std::vector<Taken> taken;
    for (int step = 0; step < 24; ++step) {
        SCOPED_TRACE(step);
        const std::size_t size = model.units.size();
        // Kinds 3 and 4 both reach the last branch, so putting back comes up twice as often as the
        // other steps. With nothing taken out yet, any kind takes a stretch out.
        const std::size_t kind = pick(5);
        if (kind == 0 || taken.empty()) {
            // Take out a stretch: the whole log, most of it, many lines or a few characters.
            const std::size_t reach =
                std::array<std::size_t, 4>{size, size / 2, 50'000, 5}[pick(4)];
            // Leaves room for the whole reach. When the reach covers the log, this is pick(1),
            // which gives 0, and an empty log works the same way.
            const std::size_t begin = model.boundary(pick(size - std::min(size, reach) + 1));
            const std::size_t end = model.boundary(std::min(size, begin + reach));
            Taken out;
            // An empty excerpt in place of the range removes it, and the last argument receives
            // what was there.
            store.replace_with(begin, end, LogStore::Excerpt(), &out.excerpt);
            // Copied from the model before the replace below removes the same range from it.
            out.units = model.units.substr(begin, end - begin);
            out.tags.assign(model.tags.begin() + static_cast<std::ptrdiff_t>(begin),
                model.tags.begin() + static_cast<std::ptrdiff_t>(end));
            model.replace(begin, end, {}, {});
            ASSERT_EQ(out.excerpt.chars(), out.units.size());
            // Read after the removal, so the excerpt has to give its text although the log no
            // longer shows it.
            ASSERT_TRUE(excerpt_text(store, out.excerpt) == out.units);
            // Put back where it was, as Undo does, and taken again, as Redo does.
            if (pick(2) == 0) {
                store.replace_with(begin, begin, out.excerpt);
                model.replace(begin, begin, out.units, out.tags);
                ASSERT_NO_FATAL_FAILURE(expect_store_matches(store, model));
                // The same positions hold again because the text went back to begin. This time the
                // removed part is not asked for: the excerpt from the first removal is kept and
                // has to stay usable.
                store.replace_with(begin, end, LogStore::Excerpt());
                model.replace(begin, end, {}, {});
            }
            taken.push_back(std::move(out));
        } else if (kind == 1) {
            // Traffic after the edits.
            store.write_text("more traffic\nand ", LogTag::rx);
            model.append("more traffic\nand ", LogTag::rx);
        } else if (kind == 2) {
            // Two neighbouring stretches joined into one excerpt.
            const std::size_t begin = model.boundary(pick(size + 1));
            // Each end is drawn from the one before it, so begin, middle and end are in order, and
            // either part may be empty.
            const std::size_t middle = model.boundary(std::min(size, begin + pick(30'000)));
            const std::size_t end = model.boundary(std::min(size, middle + pick(30'000)));
            LogStore::Excerpt joined = store.excerpt(begin, middle);
            joined.append(store.excerpt(middle, end));
            // The model is not changed in this branch, so the comparison after the step also shows
            // that making excerpts leaves the log as it was.
            ASSERT_TRUE(excerpt_text(store, joined) == model.units.substr(begin, end - begin));
        } else {
            // Put a stretch taken out before anywhere, replacing a few characters there.
            std::swap(taken[pick(taken.size())], taken.back());
            Taken out = std::move(taken.back());
            taken.pop_back();
            const std::size_t begin = model.boundary(pick(size + 1));
            // Replaces at most two units. Moving back to a boundary cannot pass begin, which is a
            // boundary itself.
            const std::size_t end = model.boundary(std::min(size, begin + pick(3)));
            store.replace_with(begin, end, out.excerpt);
            model.replace(begin, end, out.units, out.tags);
        }
        // Compared after every step, so a failure names the step that caused it and not a later
        // one.
        ASSERT_NO_FATAL_FAILURE(expect_store_matches(store, model));
    }
}

// Edits of a long line with few tabs or none: its cells after each edit, at every mark of its
// index and at its end, are those of the plain text.
TEST(LogStoreExcerptTest, EditsOfALongLineWithoutTabsCountItsCellsAsThePlainText)
{
    // Counts the cells before a unit by walking from the start of the line. The unit must not lie
    // between the halves of a pair, which is why callers pass positions through boundary.
    const auto cells_of = [](std::u16string_view line, std::size_t units) {
        std::uint64_t cells = 0;
        for (std::size_t i = 0; i < units; ++i) {
            char32_t code = line[i];
            // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 +
            // 0xF400 + 0x200 = 0x1F600.
            if (code >= 0xD800 && code < 0xDC00 && i + 1 < line.size())
                code = 0x10000 + ((code - 0xD800) << 10) + (line[++i] - 0xDC00);
            // A tab reaches to the next multiple of eight: from cell 13 it takes 3 cells, from
            // cell 16 all 8.
            cells += code == '\t' ? 8 - cells % 8 : std::uint64_t(cell_width(code));
        }
        return cells;
    };
    std::string long_line;
    while (long_line.size() < 200'000)
        long_line += "caf\xC3\xA9 au lait \xE4\xB8\xAD ";
    const std::string inserts[] = {"x", "\xE4\xB8\xAD", "ab", "\t", "tab\tin", "\xC3\xA9"};
    // With a tab near the end, an edit far before it can change the tab's width, so the cells
    // after it do not simply move by the width of the edit.
    for (const bool with_tab_at_end : {false, true}) {
        SCOPED_TRACE(with_tab_at_end ? "a tab near the end" : "no tab");
        LogStore store;
        Model model;
        const std::string text = long_line + (with_tab_at_end ? "\tend" : "");
        store.write_text(text, LogTag::rx);
        model.append(text, LogTag::rx);
        // Seeded anew for both variants, so each starts from the same sequence of draws.
        std::mt19937 random(1217);
        auto pick = [&](std::size_t count) {
            return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
        };
        for (int step = 0; step < 300; ++step) {
            const std::size_t size = model.units.size();
            const std::size_t begin = model.boundary(pick(size + 1));
            const std::size_t end = model.boundary(std::min(size, begin + pick(3)));
            // Every fourth step inserts nothing and so only deletes, or changes nothing when the
            // range is empty too.
            const std::string insert = step % 4 == 0 ? "" : inserts[pick(std::size(inserts))];
            store.replace_range(begin, end, {{insert, LogTag::tx}});
            const std::u16string units = utf16(insert);
            model.replace(begin, end, units, std::vector<LogTag>(units.size(), LogTag::tx));
            ASSERT_EQ(store.line_chars(0), model.units.size()) << step;
            ASSERT_EQ(store.line_cells(0), cells_of(model.units, model.units.size())) << step;
            // A random position besides the end, since a wrong count inside the line could still
            // leave the total right.
            const std::size_t probe = model.boundary(pick(model.units.size() + 1));
            ASSERT_EQ(store.cell_of_char(0, probe), cells_of(model.units, probe)) << step;
        }
    }
}

// What a row of a long line shows, against a walk over the plain text: every character in the
// row's cells, and of a character and the zero-width ones after it, the first units alone.
TEST(LogStoreExcerptTest, RowsOfLinesHeavyWithMarksKeepTheFirstUnitsOfEachCharacter)
{
    const std::string acute = "\xCC\x81"; // U+0301
    const std::string zero_width = "\xE2\x80\x8B"; // U+200B
    // U+4E2D, one unit that takes two cells.
    const std::string wide = "\xE4\xB8\xAD";
    const auto repeated = [](const std::string& piece, std::size_t times) {
        std::string out;
        for (std::size_t k = 0; k < times; ++k)
            out += piece;
        return out;
    };
    struct Write {
        std::string text;
        LogTag tag;
    };
    struct Case {
        const char* name;
        std::vector<Write> writes; // one line
    };
    // The marks far outnumber the cells: the first case has 300,003 units in three cells, and the
    // second has no cells at all.
    const Case cases[] = {
        {"a letter under 300,000 accents", {{"a" + repeated(acute, 300'000) + "bc", LogTag::rx}}},
        {"nothing but zero-width spaces", {{repeated(zero_width, 200'000), LogTag::rx}}},
        {"accents in another colour",
            {{"xy", LogTag::rx}, {repeated(acute, 100'000), LogTag::tx}, {"z", LogTag::rx}}},
        {"accents on every character of several rows",
            {{repeated("e" + repeated(acute, 40) + wide + repeated(zero_width, 2000), 300),
                LogTag::rx}}},
        {"runs of marks where rows end",
            {{repeated("abcdefg" + repeated(acute, 9000), 30), LogTag::rx},
                {repeated(wide + repeated(zero_width, 5000), 20), LogTag::tx}}},
    };
    // One character as a row shows it. Both sides are broken down to this form, so it does not
    // matter where the store divides its runs.
    struct Shown {
        std::uint64_t cell;
        std::string character;
        LogTag tag;
        bool operator==(const Shown&) const = default;
    };
    for (const Case& c : cases) {
        // Each character of the line: its cell, its width, its units, its colour.
        struct Character {
            std::string utf8;
            std::uint64_t cell;
            std::uint64_t width;
            std::uint64_t units;
            LogTag tag;
        };
        std::vector<Character> characters;
        std::uint64_t cell = 0;
        for (const Write& write : c.writes) {
            const std::u16string units = utf16(write.text);
            // Walks the UTF-8 text in step with the UTF-16 units, because a character's bytes are
            // cut from one and its code point is read from the other.
            std::size_t byte = 0;
            for (std::size_t i = 0; i < units.size();) {
                char32_t code = units[i];
                const std::uint64_t count = code >= 0xD800 && code < 0xDC00 ? 2 : 1;
                if (count == 2)
                    code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00);
                // The length in UTF-8 follows from the code point: U+0301 takes two bytes and
                // U+4E2D three.
                const std::size_t bytes = code < 0x80 ? 1
                    : code < 0x800                    ? 2
                    : code < 0x10000                  ? 3
                                                      : 4;
                const auto width = static_cast<std::uint64_t>(cell_width(code));
                // The cell is taken before the width is added, so a zero-width character carries
                // the cell just after the character it follows.
                characters.push_back(
                    {write.text.substr(byte, bytes), cell, width, count, write.tag});
                cell += width;
                byte += bytes;
                i += count;
            }
        }
        const std::uint64_t cells = cell;
        // The small limit is reached after a few marks, and the store's own limit is tried in the
        // same way.
        for (const std::size_t kept : {std::size_t{3}, LogStore::cluster_units_shown}) {
            for (const bool edited : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (edited ? ", put in by an edit" : ", written")
                    + ", " + std::to_string(kept) + " units");
                LogStore store;
                if (edited) {
                    store.write_text("short\nnext", LogTag::rx);
                    std::vector<LogRun> runs;
                    for (const Write& write : c.writes)
                        runs.push_back({write.text, write.tag});
                    store.replace_line(0, runs);
                } else {
                    for (const Write& write : c.writes)
                        store.write_text(write.text, write.tag);
                    store.write_text("\nnext", LogTag::rx);
                }
                ASSERT_EQ(store.line_cells(0), cells);
                const std::uint64_t columns = 80;
                // Rows are 80 cells wide. A line without cells still gets one row, which is where
                // its leading zero-width characters show.
                for (std::uint64_t first = 0; first < std::max<std::uint64_t>(cells, 1);
                     first += columns) {
                    const std::uint64_t last = first + columns;
                    // The plain walk: a cluster is a character with cells and the zero-width ones
                    // after it, or those that lead the line.
                    std::vector<Shown> expected;
                    // Starts at zero with no character before it, so marks that lead the line
                    // share one cluster of their own.
                    std::uint64_t cluster_units = 0;
                    bool full = false;
                    for (const Character& ch : characters) {
                        // A character with cells starts a new cluster even when it lies outside
                        // the row, so the marks after it are counted from the right start.
                        if (ch.width > 0) {
                            cluster_units = ch.units;
                            full = false;
                            if (ch.cell >= first && ch.cell < last)
                                expected.push_back({ch.cell, ch.utf8, ch.tag});
                            continue;
                        }
                        // Once a mark does not fit, the rest of its cluster is left out as well.
                        // With three units kept, a letter takes one and two accents fill the
                        // others; the third accent would make four.
                        full = full || cluster_units + ch.units > kept;
                        if (full)
                            continue;
                        cluster_units += ch.units;
                        // The bounds differ from those above because a mark carries the cell after
                        // its character. An accent on a one-cell letter at cell 79 has cell 80, so
                        // it belongs to the row ending at 80 and not to the one starting there.
                        // Cell 0 admits the marks that lead the line.
                        if ((ch.cell > first || ch.cell == 0) && ch.cell <= last)
                            expected.push_back({ch.cell, ch.utf8, ch.tag});
                    }
                    std::vector<Shown> shown;
                    for (const LogCellRun& run : store.line_cell_runs(0, first, last, kept)) {
                        // A run gives only the cell of its first character; the others follow by
                        // adding up widths, and marks add nothing.
                        std::uint64_t at = run.cell;
                        const std::u16string units = utf16(run.text);
                        std::size_t byte = 0;
                        for (std::size_t i = 0; i < units.size();) {
                            char32_t code = units[i];
                            const std::size_t count = code >= 0xD800 && code < 0xDC00 ? 2 : 1;
                            if (count == 2)
                                code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00);
                            const std::size_t bytes = code < 0x80 ? 1
                                : code < 0x800                    ? 2
                                : code < 0x10000                  ? 3
                                                                  : 4;
                            shown.push_back({at, run.text.substr(byte, bytes), run.tag});
                            at += static_cast<std::uint64_t>(cell_width(code));
                            byte += bytes;
                            i += count;
                        }
                    }
                    // The sizes are compared first, so a missing or extra character is reported as
                    // two counts, with the first cell of its row.
                    ASSERT_EQ(shown.size(), expected.size()) << first;
                    ASSERT_TRUE(shown == expected) << first;
                }
            }
        }
    }
}
