/*
 * Checks how log events turn into tagged runs of text and how raw bytes turn into well-formed
 * UTF-8. The rendering tests feed events to a LogLineState, which remembers between calls whether
 * a line is open, and compare the runs collected in one vector; skipping an event has to leave
 * that state as rendering it would. The decoding tests compare the fast paths with slower models
 * built in the tests, using tables of edge cases and random bytes from fixed seeds, so a failing
 * round can be run again.
 */
#include "core/log/log_render.h"

#include "core/log/log_segments.h"
#include "core/text/timestamp.h"
#include "core/text/utf8.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>

namespace {

constexpr auto hex = DisplayFormat::hex;
constexpr auto text = DisplayFormat::text;
// The closing space belongs to the prefix: the renderer puts the prefix before the line's text as
// it stands.
const char* const t1 = "10:00:00.100 ";
const char* const t2 = "10:00:00.150 ";
// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string replacement = "\xEF\xBF\xBD";

// One event for the renderer. A step that leaves out the prefix arrives at t1, so a t2 in the
// expected runs shows which chunk gave a line its time.
struct Step {
    Direction direction;
    std::string bytes;
    DisplayFormat format;
    const char* prefix = t1;
};

LogRun ts(const char* prefix)
{
    return {prefix, LogTag::timestamp};
}
LogRun rx(std::string s)
{
    return {std::move(s), LogTag::rx};
}
LogRun tx(std::string s)
{
    return {std::move(s), LogTag::tx};
}
LogRun info(std::string s)
{
    return {std::move(s), LogTag::info};
}

} // namespace

TEST(LogRenderTest, LineStateAcrossEventsAndFormats)
{
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<LogRun> expected;
        bool line_open_after;
    };
    // For example, "ab" as text leaves its line open, so the hexadecimal bytes 01 FF that follow
    // get no time of their own. They join the run already there, as it has the same tag, and close
    // the line: "ab01 FF\n".
    const Case cases[] = {
        {"hex chunk is one line", {{Direction::rx, "Hello", hex}}, {ts(t1), rx("48 65 6C 6C 6F\n")},
            false},
        {"empty hex chunk is a line with only its time", {{Direction::rx, "", hex}},
            {ts(t1), rx("\n")}, false},
        {"text lines take the time of the chunk that starts them",
            {{Direction::rx, "OK\r", text, t1}, {Direction::rx, "\nREADY\r\nX", text, t2}},
            {ts(t1), rx("OK\n"), ts(t2), rx("READY\n"), ts(t2), rx("X")}, true},
        {"CR alone never ends a line",
            {{Direction::rx, "A\rB\r", text}, {Direction::rx, "C\r", text}}, {ts(t1), rx("ABC")},
            true},
        {"CR LF ends an open line and writes nothing else",
            {{Direction::rx, "ab", text}, {Direction::rx, "\r\n", text}}, {ts(t1), rx("ab\n")},
            false},
        {"CR LF with no open line is an empty line without time", {{Direction::rx, "\r\n", text}},
            {rx("\n")}, false},
        {"line feeds only", {{Direction::rx, "\n\n", text}}, {rx("\n\n")}, false},
        {"carriage returns anywhere in a chunk of lines are dropped",
            {{Direction::rx, "A\rB\r\nC\r\r\n\rD\r", text}},
            {ts(t1), rx("AB\n"), ts(t1), rx("C\n"), ts(t1), rx("D")}, true},
        {"lines of UTF-8 lose their carriage returns too",
            {{Direction::rx, "\xC3\xA9\r\n\xC3\r\xA9", text}},
            {ts(t1), rx("\xC3\xA9\n"), ts(t1), rx(replacement + replacement)}, true},
        {"split UTF-8 character shows replacements",
            {{Direction::rx, "\xC3", text}, {Direction::rx, "\xA9", text}},
            {ts(t1), rx(replacement + replacement)}, true},
        {"whole UTF-8 character passes", {{Direction::rx, "\xC3\xA9", text}},
            {ts(t1), rx("\xC3\xA9")}, true},
        {"status line ends an open text line",
            {{Direction::rx, "abc", text}, {Direction::info, "[Connection Closed]\n", text}},
            {ts(t1), rx("abc"), info("[Connection Closed]\n")}, false},
        {"status line gets its line feed and never a time",
            {{Direction::info, "Disconnected.", hex}}, {info("Disconnected.\n")}, false},
        {"invalid status bytes are replaced", {{Direction::info, "a\xFF\n", hex}},
            {info("a" + replacement + "\n")}, false},
        {"tx continues an open rx line in its own colour",
            {{Direction::rx, "ab", text}, {Direction::tx, "cd", text, t2}},
            {ts(t1), rx("ab"), tx("cd")}, true},
        {"hex after an open text line continues it",
            {{Direction::rx, "ab", text}, {Direction::rx, "\x01\xFF", hex, t2}},
            {ts(t1), rx("ab01 FF\n")}, false},
        {"text after hex starts a new line",
            {{Direction::tx, "\x0A", hex}, {Direction::rx, "hi", text, t2}},
            {ts(t1), tx("0A\n"), ts(t2), rx("hi")}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The state and the runs last through all steps of a case, since what a step writes
        // depends on the line the step before it left.
        LogLineState state;
        std::vector<LogRun> runs;
        for (const Step& step : c.steps)
            state.render_event(
                step.direction, as_bytes(step.bytes), step.prefix, step.format, runs);
        EXPECT_EQ(runs, c.expected);
        EXPECT_EQ(!state.is_new_line(), c.line_open_after);
    }
}

TEST(LogRenderTest, SkippedEventsLeaveTheLineStateAsRenderingDoes)
{
    // Each step is tried twice, after a finished line and after an open one, because a chunk such
    // as "\r\r" or an empty one keeps the state it finds, while a line feed or a text character
    // changes it.
    struct Case {
        const char* name;
        Step step;
    };
    const Case cases[] = {
        {"hex chunk", {Direction::rx, "ab", hex}},
        {"empty hex chunk", {Direction::tx, "", hex}},
        {"status line", {Direction::info, "[Connection Closed]\n", text}},
        {"text without a line feed", {Direction::rx, "abc", text}},
        {"text ending in a line feed", {Direction::rx, "abc\n", text}},
        {"text ending in CR LF", {Direction::rx, "abc\r\n", text}},
        {"text ending in CR alone", {Direction::rx, "abc\r", text}},
        {"line feed then text", {Direction::rx, "\nabc", text}},
        {"only carriage returns", {Direction::rx, "\r\r", text}},
        {"empty text chunk", {Direction::rx, "", text}},
        {"ill-formed UTF-8 before a line feed", {Direction::rx, "\xE2\x82\n", text}},
        {"ill-formed UTF-8 at the end", {Direction::rx, "a\n\xF0\x9F", text}},
    };
    for (const Case& c : cases) {
        for (const bool open_before : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (open_before ? ", after an open line" : ""));
            LogLineState rendered;
            LogLineState skipped;
            std::vector<LogRun> runs;
            if (open_before) {
                // Both states open their line by the same call, so any difference at the end comes
                // from the event itself.
                rendered.log_stream("open", LogTag::rx, t1, runs);
                skipped.log_stream("open", LogTag::rx, t1, runs);
            }
            const Step& step = c.step;
            rendered.render_event(
                step.direction, as_bytes(step.bytes), step.prefix, step.format, runs);
            // Takes neither a time nor runs: it only has to work out whether the event would leave
            // a line open.
            skipped.skip_event(step.direction, as_bytes(step.bytes), step.format);
            EXPECT_EQ(skipped.is_new_line(), rendered.is_new_line());
        }
    }
}

TEST(LogRenderTest, StreamAndMessageFollowTheLineFeed)
{
    LogLineState state;
    std::vector<LogRun> runs;
    state.log_stream("partial", LogTag::rx, t1, runs);
    state.log_stream(" more", LogTag::rx, t2, runs); // open line: no second time
    // The message ends the open line without a time and without a line feed before it, so the text
    // after it starts a new line and takes t2.
    state.log_message("done\n", LogTag::info, {}, runs);
    state.log_stream("next", LogTag::tx, t2, runs);
    EXPECT_EQ(runs,
        (std::vector<LogRun>{ts(t1), rx("partial more"), info("done\n"), ts(t2), tx("next")}));
}

TEST(LogRenderTest, TimestampIsLocalTimeWithTruncatedMilliseconds)
{
    const char* old_tz = std::getenv("TZ");
    // Copied before TZ is set below, because setenv may make the pointer from getenv invalid.
    const std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    using namespace std::chrono;
    const system_clock::time_point base{seconds(1700000000)}; // 22:13:20 UTC
    // 999999 microseconds are 999 whole milliseconds; rounding would have carried into the next
    // second.
    EXPECT_EQ(format_timestamp(base + microseconds(999999)), "22:13:20.999 ");
    EXPECT_EQ(format_timestamp(base + microseconds(5000)), "22:13:20.005 ");
    // Two hours later the time of day passes midnight, 22:13 to 00:13, and 999 microseconds are
    // still no whole millisecond.
    EXPECT_EQ(format_timestamp(base + hours(2) + microseconds(999)), "00:13:20.000 ");
    if (old_tz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(Utf8Test, EachMaximalIllFormedSubpartBecomesOneReplacement)
{
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const std::string r = replacement;
    // The number of replacements follows from how far a sequence could still become a character.
    // E2 82 is a valid beginning, so both bytes give one replacement. C0 can begin nothing, ED
    // cannot be followed by A0 nor F4 by 90, so there each byte gives one of its own.
    const Case cases[] = {
        {"ASCII", "abc", "abc"},
        {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"lone continuation",
            "\x80"
            "a",
            r + "a"},
        {"truncated three-byte sequence",
            "\xE2\x82"
            "a",
            r + "a"},
        {"overlong two-byte", "\xC0\xAF", r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"truncated at the end", "a\xF0\x9F\x98", "a" + r},
        {"invalid byte", "\xFF", r},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_with_replacement(as_bytes(c.input)), c.expected);
        // Amid other text, where the decoder takes several bytes at a time, and with the log's
        // one-byte mark for the replacement.
        const std::string amid = "0123456789" + c.input + "abcdefghij";
        EXPECT_EQ(utf8_with_replacement(as_bytes(amid)), "0123456789" + c.expected + "abcdefghij");
        std::string marked;
        append_utf8_with_replacement(
            as_bytes(amid), marked, std::string_view(&replacement_mark, 1));
        std::string unmarked;
        append_unmarked(marked, unmarked);
        EXPECT_EQ(unmarked, "0123456789" + c.expected + "abcdefghij");
        // The mark is one byte and stands for at least one input byte, so marked text is never
        // longer than its input; plain replacements take three bytes and can be.
        EXPECT_LE(marked.size(), amid.size());
    }
}

// Random bytes, as a wrong baud rate gives: each ill-formed subpart is one replacement, marked
// or not, wherever it falls against the ends of the chunk.
TEST(Utf8Test, RandomBytesDecodeAsTheSameTextMarkedOrNot)
{
    std::mt19937 random(5);
    for (int round = 0; round < 2000; ++round) {
        // Lengths from 0 to 39, so empty input is covered too.
        std::string bytes(random() % 40, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random() >> 24);
        SCOPED_TRACE(round);
        const std::string plain = utf8_with_replacement(as_bytes(bytes));
        // Byte by byte, the plain text is the input with each replacement standing for bytes
        // that are not themselves a well-formed character.
        std::string marked;
        append_utf8_with_replacement(
            as_bytes(bytes), marked, std::string_view(&replacement_mark, 1));
        std::string unmarked;
        append_unmarked(marked, unmarked);
        // Turning the marks back into replacements has to give the plain decoding, byte for byte.
        ASSERT_EQ(unmarked, plain);
        ASSERT_EQ(utf8_with_replacement(as_bytes(plain)), plain); // well-formed throughout
        std::string piecewise;
        // A slow second decoder: at each position it takes well-formed bytes as they are, or one
        // replacement for the longest ill-formed beginning. Every pass moves on by at least one
        // byte, so the loop ends.
        for (std::size_t at = 0; at < bytes.size();) {
            // The longest well-formed prefix of the rest is taken as it is.
            std::size_t length = std::min<std::size_t>(4, bytes.size() - at);
            for (; length > 0; --length) {
                const std::string part = bytes.substr(at, length);
                // Bytes that decode to themselves are well formed. The part may hold several
                // characters, as "abcd" does, which changes nothing in the result.
                if (utf8_with_replacement(as_bytes(part)) == part)
                    break;
            }
            if (length == 0) {
                piecewise += replacement;
                std::size_t subpart = 1;
                // A maximal subpart: the lead and the continuations that could still begin a
                // well-formed character.
                for (std::size_t k = 2; k <= 3 && at + k <= bytes.size(); ++k) {
                    // Two continuation bytes are added to see whether these k bytes can still
                    // begin a character. With E2 82 41, k = 2 gives E2 82 80 80, which starts with
                    // a character, so the subpart grows to 2; k = 3 gives E2 82 41 80 80, which
                    // starts with a replacement, so it stays 2.
                    const std::string part = bytes.substr(at, k);
                    if (utf8_with_replacement(as_bytes(part + "\x80\x80")).starts_with(replacement))
                        break;
                    subpart = k;
                }
                at += subpart;
            } else {
                piecewise += bytes.substr(at, length);
                at += length;
            }
        }
        ASSERT_EQ(plain, piecewise);
    }
}

// A line's bytes decode and count in one pass as the decoder, the dropped carriage returns and the
// walk over the characters would make them, wherever a character, a tab, a carriage return or the
// line feed that ends the line falls against the blocks the pass takes and from whatever cell the
// line starts.
TEST(Utf8Test, LineTextDecodesAndCountsAsTheWalkDoes)
{
    const std::vector<std::string> alphabet = {"a", "\t", "\r", "\xC3\xA9", "\xCC\x81",
        "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xE2\x82", "\xED\xA0\x80", "\xC0", "\x80", "\x01",
        "\n"};
    // Two-byte characters close together, as Greek or Cyrillic text has them, with zero-width ones
    // and ones of a cell led by the same bytes or by their neighbours, and leads and continuation
    // bytes on their own.
    const std::vector<std::string> pairs = {"\xC3\xA9", "\xCC\x81", "\xD0\x96", "\xCE\xA9", "a",
        " ", "\xDF", "\xBF", "\xD9\x8B", "\xD9\x80", "\xDA\x80", "\xDB\x96", "\xDF\xBD", "\xDF\xBE",
        "\xCB\xBF", "\xD2\x83", "\xD5\x80"};
    std::mt19937 random(31);
    for (int round = 0; round < 4500; ++round) {
        SCOPED_TRACE(round);
        std::string bytes;
        const std::size_t length = random() % 90;
        while (bytes.size() < length) {
            // Rounds take turns: letters of the alphabet, the two-byte mixture, then plain random
            // bytes. The last piece may carry the text a few bytes past the chosen length.
            if (round % 3 != 2) {
                const auto& letters = round % 3 == 0 ? alphabet : pairs;
                bytes += letters[random() % letters.size()];
            } else {
                bytes += static_cast<char>(random() >> 24);
            }
        }
        // Starting cells from 0 to 19 reach every offset between tab stops, so a tab takes
        // different widths from round to round.
        const std::uint64_t start = random() % 20;
        // Without a line feed, find gives npos and the minimum makes the whole text the line.
        const std::size_t line = std::min(bytes.find('\n'), bytes.size());
        std::string expected;
        append_utf8_with_replacement(
            as_bytes(bytes.substr(0, line)), expected, std::string_view(&replacement_mark, 1));
        // Erased after decoding, not before: C3 0D A9 has to give two marks, while dropping the
        // carriage return first would join C3 A9 into a character.
        std::erase(expected, '\r');
        const SegmentExtent walked = text_extent(as_bytes(expected), start);
        // Room for as many bytes as the input has is enough, because a mark takes one byte and
        // dropped carriage returns take none.
        std::string decoded(bytes.size(), '\0');
        const CountedText counted =
            write_line_text(as_bytes(bytes), decoded.data(), start, log_tab_cells);
        decoded.resize(counted.bytes);
        // The count of bytes read stops before the line feed, although more text may follow it.
        ASSERT_EQ(counted.read, line);
        ASSERT_EQ(decoded, expected);
        ASSERT_EQ(counted.units, walked.chars);
        ASSERT_EQ(counted.cells_after, walked.cells_after);
        ASSERT_EQ(counted.tabs, expected.find('\t') != std::string::npos);
    }
}

// Several bytes are checked at a time: a byte that spoils the check is seen wherever it falls in a
// word or in the tail, and its neighbours in value are not mistaken for it.
TEST(Utf8Test, AsciiCheckSeesTheExcludedByteAndHighBytesAnywhere)
{
    // The lengths lie below, at and above multiples of eight, so the changed byte falls in whole
    // words as well as in tails of several sizes.
    for (std::size_t length : {1, 7, 8, 9, 15, 16, 17, 23, 32, 62}) {
        for (std::size_t at = 0; at < length; ++at) {
            SCOPED_TRACE(testing::Message() << "length " << length << ", at " << at);
            std::string text(length, 'a');
            EXPECT_TRUE(is_ascii_without(as_bytes(text), '\r'));
            // 0C and 0E are the neighbours of the carriage return 0D, 8D is the same byte with its
            // high bit set, and 7F is the highest ASCII value. Of these, 8D alone has to fail.
            for (const char near : {'\x0C', '\x0E', '\x8D', '\x7F'}) {
                text[at] = near;
                EXPECT_EQ(is_ascii_without(as_bytes(text), '\r'),
                    near == '\x0C' || near == '\x0E' || near == '\x7F');
            }
            for (const char spoiler : {'\r', '\x80', '\xFF'}) {
                text[at] = spoiler;
                EXPECT_FALSE(is_ascii_without(as_bytes(text), '\r'));
                // With no excluded byte the carriage return passes, and 80 and FF still fail for
                // their high bit.
                EXPECT_EQ(is_ascii_without(as_bytes(text), std::nullopt), spoiler == '\r');
            }
        }
    }
    // Empty text holds nothing that could fail the check.
    EXPECT_TRUE(is_ascii_without({}, '\t'));
}
