#include "core/log/log_search.h"

#include "support/utf16.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

std::u16string folded(std::u16string text)
{
    for (char16_t& c : text)
        c = c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c | 0x20) : c;
    return text;
}

// Every match start in the whole text, found the slow way.
std::vector<std::uint64_t> expected_starts(
    const LogStore& store, std::string_view term, bool match_case)
{
    std::u16string text = utf16(store.text(0, store.char_count()));
    std::u16string needle = utf16(term);
    if (!match_case) {
        text = folded(text);
        needle = folded(needle);
    }
    std::vector<std::uint64_t> starts;
    for (std::size_t at = text.find(needle); at != std::u16string::npos;
         at = text.find(needle, at + 1))
        starts.push_back(at);
    return starts;
}

// Short slices: many boundaries in a log that even a sanitizer build searches quickly.
constexpr std::uint64_t test_slice_chars = 4096;

void count_all(LogSearch& search)
{
    while (search.count_step()) {}
}

// Text over several slices, with the term placed across every slice boundary and characters of
// every UTF-8 length (a 4-byte one is two positions) around it.
void fill(LogStore& store, std::mt19937& random)
{
    const char* const pieces[] = {
        "abc", "é", "€", "😀", "\t", "Find", "fInD", "x", "\n", "10:00:00.100 "};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> hex_chance(0, 30);
    while (store.char_count() < 16 * test_slice_chars + 5000) {
        if (hex_chance(random) == 0) {
            const std::uint8_t bytes[] = {0x0D, 0x0A, 0x46, 0xAB};
            store.write_hex(bytes, LogTag::rx);
        } else {
            store.write_text(pieces[pick(random)], LogTag::tx);
        }
    }
}

} // namespace

TEST(LogSearchTest, FindsWhatTheSlowWayFindsAcrossSliceBoundaries)
{
    struct Case {
        const char* term;
        bool match_case;
    };
    const Case cases[] = {{"Find", true}, {"find", false}, {"FIND", false}, {"😀F", true},
        {"€😀", true}, {"0D 0A", true}, {"0a 46", false}, {"00.1", true}, {"\tx", true}, {"c", true},
        {"nothing like it", false}};
    std::mt19937 random(7);
    LogStore store;
    fill(store, random);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.term);
        LogSearch search(store, test_slice_chars);
        search.set_term(c.term, c.match_case);
        count_all(search);
        const std::vector<std::uint64_t> expected = expected_starts(store, c.term, c.match_case);
        EXPECT_EQ(search.count(), expected.size());
        std::vector<std::uint64_t> scanned;
        search.scan(0, store.char_count(), &scanned);
        EXPECT_EQ(scanned, expected);

        // From positions all over the log: the next match, the one before, and the rank.
        std::uniform_int_distribution<std::uint64_t> anywhere(0, store.char_count());
        for (int i = 0; i < 6; ++i) {
            const std::uint64_t at = i == 0 ? 0 : i == 1 ? store.char_count() : anywhere(random);
            const auto after = std::lower_bound(expected.begin(), expected.end(), at);
            const auto next = search.next_counted(at);
            ASSERT_EQ(next.has_value(), after != expected.end()) << at;
            if (next) {
                EXPECT_EQ(*next, (LogSearch::Match{*after, *after + search.term_chars()}));
            }
            const auto previous = search.previous_counted(at);
            ASSERT_EQ(previous.has_value(), after != expected.begin()) << at;
            if (previous) {
                EXPECT_EQ(previous->begin, *(after - 1));
            }
            EXPECT_EQ(search.counted_before(at), std::uint64_t(after - expected.begin()));
        }
    }
}

TEST(LogSearchTest, CountFollowsTrafficThatCompletesAMatch)
{
    LogStore store;
    LogSearch search(store);
    search.set_term("OK\r", true);
    const char* const arrivals[] = {"AT", "\r", "O", "K", "\r", "junk O", "K\rOK", "\r"};
    for (const char* arrival : arrivals) {
        store.write_text(arrival, LogTag::rx);
        count_all(search);
        EXPECT_TRUE(search.counting_done());
        EXPECT_EQ(search.count(), expected_starts(store, "OK\r", true).size()) << arrival;
    }
    EXPECT_EQ(search.count(), 3u);

    // A trickle over many slices ends as one count, not one slice per arrival.
    const std::string arrival = "OK\r" + std::string(997, '.');
    for (int i = 0; i < 1000; ++i) {
        store.write_text(arrival, LogTag::rx);
        if (i % 100 == 99)
            store.write_text("\n", LogTag::rx);
        search.count_step();
    }
    count_all(search);
    EXPECT_EQ(search.count(), 1003u);
    EXPECT_EQ(search.counted_before(store.char_count()), 1003u);
}

TEST(LogSearchTest, RestartCountsAgainAfterAnEditOrAClear)
{
    LogStore store;
    store.write_text("one two\nthree two\n", LogTag::rx);
    LogSearch search(store);
    search.set_term("two", true);
    count_all(search);
    EXPECT_EQ(search.count(), 2u);

    store.replace_line(0, {{"one", LogTag::rx}});
    search.restart();
    count_all(search);
    EXPECT_EQ(search.count(), 1u);
    EXPECT_EQ(search.next_counted(0), (LogSearch::Match{10, 13}));

    store.clear();
    search.restart();
    EXPECT_FALSE(search.count_step());
    EXPECT_EQ(search.count(), 0u);
    EXPECT_FALSE(search.next_counted(0));
}

// The search reads the log through LogStore::text, which copies whole hexadecimal pairs and whole
// runs of text at once: any range of it is exactly that range of the log's runs.
TEST(LogSearchTest, ReadsTheTextAsTheRunsShowIt)
{
    std::mt19937 random(11);
    LogStore store;
    fill(store, random);
    store.write_text(std::string(LogSearch::slice_chars + 100, 'L'), LogTag::rx); // a long line
    store.write_text("\nend", LogTag::rx);
    store.replace_line(2, {{"edited", LogTag::info}});
    std::string all;
    for (const LogRun& run : store.runs())
        all += run.text;
    const std::u16string all16 = utf16(all);
    const std::uint64_t end = store.char_count();
    ASSERT_EQ(end, all16.size());
    std::uniform_int_distribution<std::uint64_t> anywhere(0, end);
    for (int i = 0; i < 200; ++i) {
        std::uint64_t begin = i == 0 ? 0 : anywhere(random);
        std::uint64_t stop = i == 0 ? end : anywhere(random);
        if (begin > stop)
            std::swap(begin, stop);
        // A position inside a character of two units reads as the whole character: not a cut.
        const auto inside_pair = [&](std::uint64_t p) {
            return p > 0 && p < end && all16[p] >= 0xDC00 && all16[p] < 0xE000;
        };
        if (inside_pair(begin) || inside_pair(stop))
            continue;
        ASSERT_EQ(utf16(store.text(begin, stop)), all16.substr(begin, stop - begin))
            << begin << ".." << stop;
    }
}
