/*
 * Feeds traffic events and status lines with fixed times into a record, then compares what it
 * writes back in two forms: lines with date, time and direction, or the bare received bytes. A
 * status line carries the number of events before it, which fixes its place however late it is
 * handed in. Writing works from a snapshot, so a helper takes one and joins the pieces into a
 * string. Other checks clear the record, switch its keeping on and off, write from two threads at
 * once, and stop its scratch file from growing.
 */
#include "core/log/session_record.h"

#include "core/base/system_error.h"
#include "support/instrumented.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;

// The span points into the caller's text and owns nothing. A temporary string may be passed inside
// the call to event(), since it lives until the end of that full expression, but no longer.
std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// 2026-12-17 plus a time of day, in UTC.
system_clock::time_point at(milliseconds time_of_day, int days_later = 0)
{
    return sys_days{year{2026} / 12 / 17} + days{days_later} + time_of_day;
}

// Takes a fresh snapshot and joins the pieces in the order the record hands them over. Both
// callbacks agree to everything, so a failed outcome comes from the record itself.
std::string written(SessionRecord& record, SessionRecord::Form form)
{
    std::string out;
    const SessionRecord::Snapshot snapshot = record.snapshot();
    const auto outcome = record.write(
        snapshot, form,
        [&](std::string_view piece) {
            out += piece;
            return Result<void>();
        },
        [](std::uint64_t) { return true; });
    // A fatal ASSERT returns without a value, which a function returning a string cannot do.
    EXPECT_TRUE(outcome) << outcome.error();
    return out;
}

class SessionRecordTest : public testing::Test {
protected:
    // The expected strings hold the UTC times that at() builds, so the process zone has to be UTC
    // before a record formats a time. gtest runs this ahead of the test body, where the records
    // are made.
    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

} // namespace

TEST_F(SessionRecordTest, DatedFormCarriesDateTimeAndDirectionAcrossMidnight)
{
    SessionRecord record;
    record.status("Success: Server started", true, at(hours(23) + minutes(59)), 0);
    record.event(Direction::rx, bytes_of("OK"), at(hours(23) + minutes(59) + seconds(59)),
        DisplayFormat::hex);
    // Although hex is asked for, an info event comes out as text, and its own newline adds no
    // empty line.
    record.event(Direction::info, bytes_of("[Client Connected: 127.0.0.1:5000]\n"),
        at(hours(23) + minutes(59) + seconds(59) + milliseconds(999)), DisplayFormat::hex);
    record.event(Direction::tx, bytes_of("AT\r\n"), at(milliseconds(7), 1), DisplayFormat::text);
    // Ends in the middle of a line. The next event completes it about a second later, and the
    // finished line keeps 00:00:00.008, the time at which it was begun.
    record.event(
        Direction::rx, bytes_of("line one\nline"), at(milliseconds(8), 1), DisplayFormat::text);
    record.event(Direction::rx, bytes_of(" two\n"), at(seconds(1), 1), DisplayFormat::text);
    // Five events precede this line: an event counts once, whether it fills one line, several or a
    // part of one.
    record.status("Disconnected.", true, at(seconds(2), 1), 5);
    const std::string expected = "2026-12-17 23:59:00.000 -- Success: Server started\n"
                                 "2026-12-17 23:59:59.000 RX 4F 4B\n"
                                 "2026-12-17 23:59:59.999 -- [Client Connected: 127.0.0.1:5000]\n"
                                 "2026-12-18 00:00:00.007 TX AT\n"
                                 "2026-12-18 00:00:00.008 RX line one\n"
                                 "2026-12-18 00:00:00.008 RX line two\n"
                                 "2026-12-18 00:00:02.000 -- Disconnected.\n";
    EXPECT_EQ(written(record, SessionRecord::Form::dated), expected);
    // The same again, once the record's own thread has moved it to its file.
    std::this_thread::sleep_for(SessionRecord::flush_interval * 2);
    EXPECT_EQ(written(record, SessionRecord::Form::dated), expected);
}

// Sent bytes, status lines and info events leave no trace in the received form, and the display
// format does not matter to it. The dated check compares 32 bytes: 24 of date and time, 3 of
// direction, the zero byte, 3 for the U+FFFD that replaces FF, and the first byte of the one that
// replaces C3.
TEST_F(SessionRecordTest, ReceivedFormIsTheReceivedBytesExactly)
{
    SessionRecord record;
    // The length is given because the text starts with a zero byte, where a bare literal would
    // end.
    const std::string first("\x00\xFF\xC3(\r\n", 6); // a zero, bytes that are not UTF-8, CR LF
    record.event(Direction::rx, bytes_of(first), at(hours(1)), DisplayFormat::text);
    record.event(Direction::tx, bytes_of("sent"), at(hours(1)), DisplayFormat::text);
    record.status("Success: Connected", true, at(hours(1)), 2);
    record.event(
        Direction::info, bytes_of("[Connection Closed]\n"), at(hours(1)), DisplayFormat::hex);
    record.event(Direction::rx, {}, at(hours(1)), DisplayFormat::hex);
    record.event(Direction::rx, bytes_of("\r"), at(hours(2)), DisplayFormat::hex);
    EXPECT_EQ(written(record, SessionRecord::Form::received), first + "\r");
    // The dated form shows ill-formed bytes as the log does, as U+FFFD.
    EXPECT_EQ(written(record, SessionRecord::Form::dated).substr(0, 32),
        std::string("2026-12-17 01:00:00.000 RX \0\xEF\xBF\xBD", 31) + "\xEF");
}

TEST_F(SessionRecordTest, StatusLinesTakeTheirPlaceAmongTheEvents)
{
    struct Case {
        const char* name;
        std::uint64_t status_after; // events before the status line
        const char* expected;
    };
    const Case cases[] = {
        {"after all of them", 3, "RX 41\nRX 42\nRX 43\n-- S\n"},
        {"at an earlier place", 1, "RX 41\n-- S\nRX 42\nRX 43\n"},
        {"at the start", 0, "-- S\nRX 41\nRX 42\nRX 43\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRecord record;
        // Handed in first, with place 0. When S asks for 0 too it lands behind T: lines at the
        // same place keep the order in which they came.
        record.status("T", true, at(hours(3)), 0);
        for (char byte : std::string("ABC"))
            record.event(
                Direction::rx, bytes_of(std::string(1, byte)), at(hours(3)), DisplayFormat::hex);
        record.status("S", true, at(hours(3)), c.status_after);
        std::string lines;
        const std::string dated = written(record, SessionRecord::Form::dated);
        for (std::size_t at_line = 0; at_line < dated.size();) {
            const std::size_t end = dated.find('\n', at_line);
            // Cuts off the date and time, 10 + 1 + 12 + 1 = 24 characters, and keeps the newline.
            lines += dated.substr(at_line + 24, end + 1 - at_line - 24);
            at_line = end + 1;
        }
        EXPECT_EQ(lines, std::string("-- T\n") + c.expected);
    }
}

// Events are numbered from the making of the record, and clear() does not restart the count. "old"
// is the first, "dropped" and "too" are the second and third, so drop_before(3) forgets up to
// there and "new" is the fourth, as its status line says.
TEST_F(SessionRecordTest, ClearForgetsWhatCameBeforeIt)
{
    SessionRecord record;
    record.event(Direction::rx, bytes_of("old"), at(hours(4)), DisplayFormat::text);
    record.status("old status", true, at(hours(4)), 1);
    const SessionRecord::Snapshot before = record.snapshot();
    record.clear();
    // Two events came between this clear and the log's own, which dropped them too.
    record.event(Direction::rx, bytes_of("dropped"), at(hours(4)), DisplayFormat::text);
    record.event(Direction::rx, bytes_of("too"), at(hours(4)), DisplayFormat::text);
    record.drop_before(3);
    record.event(Direction::rx, bytes_of("new\n"), at(hours(5)), DisplayFormat::text);
    record.status("new status", true, at(hours(5)), 4);
    EXPECT_EQ(written(record, SessionRecord::Form::received), "new\n");
    EXPECT_EQ(written(record, SessionRecord::Form::dated),
        "2026-12-17 05:00:00.000 RX new\n"
        "2026-12-17 05:00:00.000 -- new status\n");
    // A save that began before the clear still writes what it began with.
    std::string old;
    ASSERT_TRUE(record.write(
        before, SessionRecord::Form::received,
        [&](std::string_view piece) {
            old += piece;
            return Result<void>();
        },
        [](std::uint64_t) { return true; }));
    EXPECT_EQ(old, "old");
}

// Until it keeps, the record only counts: no scratch file, nothing written, and what it is
// handed later lands at the right place among the events counted meanwhile.
TEST_F(SessionRecordTest, ARecordThatDoesNotKeepHoldsNoFileAndStillCountsThePlaces)
{
    // Listing the directory opens a descriptor that is listed as well. It adds one to each count
    // alike, so differences between counts hold.
    const auto open_descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
            std::filesystem::directory_iterator());
    };
    const auto before = open_descriptors();
    SessionRecord record(false);
    EXPECT_FALSE(record.keeping());
    record.event(Direction::rx, bytes_of("unseen"), at(hours(6)), DisplayFormat::text);
    record.status("unseen status", true, at(hours(6)), 1);
    record.clear();
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(written(record, SessionRecord::Form::received), "");

    record.set_keeping(true);
    EXPECT_EQ(open_descriptors(), before + 1);
    // This is the second event, since "unseen" was counted though not kept. A status line with 1
    // goes before it and one with 2 after it, in whichever order they are handed in.
    record.event(Direction::rx, bytes_of("kept\n"), at(hours(6)), DisplayFormat::text);
    record.status("after it", true, at(hours(6)), 2);
    record.status("before it", true, at(hours(6)), 1);
    EXPECT_EQ(written(record, SessionRecord::Form::dated),
        "2026-12-17 06:00:00.000 -- before it\n"
        "2026-12-17 06:00:00.000 RX kept\n"
        "2026-12-17 06:00:00.000 -- after it\n");

    record.set_keeping(false); // forgets, and lets go of its file
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(written(record, SessionRecord::Form::received), "");
}

TEST_F(SessionRecordTest, AFloodFromSeveralThreadsIsKeptWholeAndInOrder)
{
    constexpr int threads = 2;
    // 64 MiB in all (16 MiB instrumented): many times the record's blocks and pieces.
    constexpr std::size_t per_thread = std::size_t{instrumented ? 8 : 32} << 20;
    constexpr std::size_t chunk = 4096;
    SessionRecord record;
    std::string text[threads];
    for (int t = 0; t < threads; ++t)
        for (std::size_t n = 0; text[t].size() < per_thread; ++n)
            text[t] += std::to_string(t) + ' ' + std::to_string(n) + '\n';
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // t is copied because the loop changes it while the threads run. What is taken by
        // reference outlives the threads, which are joined below.
        writers.emplace_back([&, t] {
            for (std::size_t at_byte = 0; at_byte < text[t].size(); at_byte += chunk)
                record.event(t == 0 ? Direction::rx : Direction::tx,
                    bytes_of(std::string_view(text[t]).substr(at_byte, chunk)), at(hours(6)),
                    DisplayFormat::hex);
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    // Thread 0 sends as rx and thread 1 as tx, so the received form is the first text alone.
    // EXPECT_TRUE keeps megabytes of text out of a failure message.
    EXPECT_TRUE(written(record, SessionRecord::Form::received) == text[0]);
    // Every thread's chunks follow in their order in the dated form too, a line of pairs each.
    const std::string dated = written(record, SessionRecord::Form::dated);
    std::string got[threads];
    const std::string prefix = "2026-12-17 06:00:00.000 ";
    for (std::size_t at_line = 0; at_line < dated.size();) {
        const std::size_t end = dated.find('\n', at_line);
        ASSERT_EQ(dated.compare(at_line, prefix.size(), prefix), 0);
        const int t = dated.compare(at_line + prefix.size(), 3, "RX ") == 0 ? 0 : 1;
        const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
        // Skips the prefix and the three characters of direction, then steps by two digits and a
        // space: "30 20" gives '0' and a blank. The bound stops at the newline.
        for (std::size_t i = at_line + prefix.size() + 3; i + 1 < end; i += 3)
            got[t] += static_cast<char>(digit(dated[i]) * 16 + digit(dated[i + 1]));
        at_line = end + 1;
    }
    for (int t = 0; t < threads; ++t)
        EXPECT_TRUE(got[t] == text[t]) << "thread " << t;
}

TEST_F(SessionRecordTest, AFullDiskIsReportedInThePlatformsWordsAndClearStartsAnew)
{
    // A file size limit fails the scratch file's writes as a full disk would (EFBIG), and the
    // signal that would end the process is ignored meanwhile.
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    const auto signal_before = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = previous;
    // Lowering just the soft limit lets it be raised again without privileges. The 64 events make
    // 256 KiB, four times what the file may hold.
    limit.rlim_cur = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    SessionRecord record;
    const std::string chunk(4096, 'x');
    for (int i = 0; i < 64; ++i)
        record.event(Direction::rx, bytes_of(chunk), at(hours(7)), DisplayFormat::hex);
    const auto full = record.write(
        record.snapshot(), SessionRecord::Form::received,
        [](std::string_view) { return Result<void>(); }, [](std::uint64_t) { return true; });
    ::setrlimit(RLIMIT_FSIZE, &previous);
    // Limit and signal handling belong to the whole process. Both are restored before the ASSERT
    // below, which on failure leaves the function and would pass them on to later tests.
    std::signal(SIGXFSZ, signal_before);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), system_error_text(EFBIG));

    record.clear();
    record.event(Direction::rx, bytes_of("again"), at(hours(8)), DisplayFormat::hex);
    EXPECT_EQ(written(record, SessionRecord::Form::received), "again");
}
