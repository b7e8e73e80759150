/*
 * Sends events and status lines through a CaptureFile and compares what reaches the file with the
 * exact text expected, under normal use, load from two threads, a full disk and a path that cannot
 * be opened. The times are fixed points passed in by the tests and the zone is set to UTC before a
 * capture opens, so the text depends on neither the clock nor the machine's zone. Writing lags
 * behind the calls, so a test destroys the capture or waits before it reads the file.
 */
#include "core/log/capture_file.h"

#include "support/instrumented.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace std::chrono;

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class CaptureFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        char pattern[] = "/tmp/brelto-capture-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        _dir = pattern;
        path = _dir + "/capture.log";
    }
    void TearDown() override { std::filesystem::remove_all(_dir); }

    std::string _dir;
    std::string path;
};

// 2026-12-17 plus a time of day, in UTC.
system_clock::time_point at(milliseconds time_of_day, int days_later = 0)
{
    return sys_days{year{2026} / 12 / 17} + days{days_later} + time_of_day;
}

} // namespace

TEST_F(CaptureFileTest, EveryLineCarriesItsDateTimeAndDirection)
{
    {
        // The capture lives only in this block, so it is destroyed, with its last lines written,
        // before the file is read below.
        auto capture = CaptureFile::open(path, {});
        ASSERT_TRUE(capture) << capture.error();
        (*capture)->status("Success: Server started", true, at(hours(23) + minutes(59)));
        (*capture)->event(Direction::rx, bytes_of("OK"), at(hours(23) + minutes(59) + seconds(59)),
            DisplayFormat::hex);
        // Past midnight the date moves on.
        (*capture)->event(
            Direction::tx, bytes_of("AT\r\n"), at(milliseconds(7), 1), DisplayFormat::text);
        (*capture)->event(
            Direction::rx, bytes_of("line one\nline"), at(milliseconds(8), 1), DisplayFormat::text);
        (*capture)->event(
            Direction::rx, bytes_of(" two\n"), at(seconds(1), 1), DisplayFormat::text);
        (*capture)->status("Disconnected.", true, at(seconds(2), 1));
    }
    // The end of "line two" arrives at 00:00:01.000, yet its line keeps 00:00:00.008, the time of
    // the chunk that began it.
    EXPECT_EQ(read_file(path),
        "2026-12-17 23:59:00.000 -- Success: Server started\n"
        "2026-12-17 23:59:59.000 RX 4F 4B\n"
        "2026-12-18 00:00:00.007 TX AT\n" // as the log shows it: no carriage return
        "2026-12-18 00:00:00.008 RX line one\n"
        "2026-12-18 00:00:00.008 RX line two\n"
        "2026-12-18 00:00:02.000 -- Disconnected.\n");
}

TEST_F(CaptureFileTest, AppendsToWhatTheFileHeldAndFlushesWithinASecond)
{
    // The temporary stream closes at the end of this statement, so the earlier text is in the file
    // before the capture opens it.
    std::ofstream(path) << "earlier\n";
    auto capture = CaptureFile::open(path, {});
    ASSERT_TRUE(capture);
    (*capture)->event(Direction::rx, bytes_of("A"), at(hours(1)), DisplayFormat::hex);
    const std::string expected = "earlier\n2026-12-17 01:00:00.000 RX 41\n";
    // Still open: the file has it once the writer's next flush has passed.
    for (int i = 0; i < 500 && read_file(path) != expected; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    // The wait gives up after 500 rounds of 10 ms, about five seconds, so a line that never
    // arrives fails here instead of hanging.
    EXPECT_EQ(read_file(path), expected);
}

TEST_F(CaptureFileTest, AFloodFromSeveralThreadsArrivesWholeAndInOrder)
{
    constexpr int threads = 2;
    // 64 MiB in all (16 MiB instrumented): many times the bytes that wake the writing thread.
    constexpr std::size_t per_thread = std::size_t{instrumented ? 8 : 32} << 20;
    constexpr std::size_t chunk = 4096;
    {
        auto capture = CaptureFile::open(path, {});
        ASSERT_TRUE(capture);
        std::vector<std::future<void>> writers;
        for (int t = 0; t < threads; ++t) {
            // The thread number is copied because the loop changes it, while the capture is shared
            // by reference, which holds because every future is waited for before the block
            // destroys the capture.
            writers.push_back(std::async(std::launch::async, [&, t] {
                // Each thread's lines count up: "<thread> <number>\n", in chunks that cut lines.
                std::string text;
                for (std::size_t n = 0; text.size() < per_thread; ++n)
                    text += std::to_string(t) + ' ' + std::to_string(n) + '\n';
                for (std::size_t at_byte = 0; at_byte < text.size(); at_byte += chunk)
                    (*capture)->event(t == 0 ? Direction::rx : Direction::tx,
                        bytes_of(std::string_view(text).substr(at_byte, chunk)), at(hours(2)),
                        DisplayFormat::hex);
            }));
        }
        for (auto& writer : writers)
            writer.get();
    }
    // Hexadecimal display gives each chunk a line of its own; every thread's chunks follow in
    // their order, and together hold all its bytes.
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::string got[threads];
    const std::string prefix = "2026-12-17 02:00:00.000 ";
    while (std::getline(in, line)) {
        ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line.substr(0, 40);
        // The direction tells the threads apart: thread 0 wrote as rx and thread 1 as tx.
        const int t = line.compare(prefix.size(), 3, "RX ") == 0 ? 0 : 1;
        // Upper-case digits only: "4F" gives 4 * 16 + 15 = 79, the letter O.
        const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
        // Starts after the three characters of "RX " or "TX " and steps over a pair and its space;
        // the last pair has no space after it, hence the test on i + 1.
        for (std::size_t i = prefix.size() + 3; i + 1 < line.size(); i += 3)
            got[t] += static_cast<char>(digit(line[i]) * 16 + digit(line[i + 1]));
    }
    for (int t = 0; t < threads; ++t) {
        std::size_t n = 0;
        std::string expected;
        // The same stopping rule as in the writers, so both texts run past per_thread to the end
        // of the same line.
        while (expected.size() < per_thread)
            expected += std::to_string(t) + ' ' + std::to_string(n++) + '\n';
        EXPECT_EQ(got[t].size(), expected.size());
        // Compared as a bool, so a mismatch does not print megabytes of text.
        EXPECT_TRUE(got[t] == expected) << "thread " << t;
    }
}

TEST_F(CaptureFileTest, AFullDiskEndsTheCaptureWithThePlatformsText)
{
    std::promise<std::string> said;
    std::atomic<int> times{0};
    // Opening /dev/full succeeds and writing to it fails, so the error arrives through this
    // callback. The counter also guards the promise, whose second set_value would throw.
    auto capture = CaptureFile::open("/dev/full", [&](const std::string& error) {
        if (times++ == 0)
            said.set_value(error);
    });
    ASSERT_TRUE(capture);
    (*capture)->event(Direction::rx, bytes_of("A"), at(hours(3)), DisplayFormat::hex);
    auto text = said.get_future();
    ASSERT_EQ(text.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(text.get(), "No space left on device");
    (*capture)->event(Direction::rx, bytes_of("B"), at(hours(3)), DisplayFormat::hex); // dropped
    // Destroys the capture before the count is read, so a second report made while closing would
    // be counted too.
    capture->reset();
    EXPECT_EQ(times.load(), 1);
}

TEST_F(CaptureFileTest, AFileThatCannotBeOpenedSaysWhy)
{
    const auto capture = CaptureFile::open(_dir + "/missing/capture.log", {});
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error(), "No such file or directory");
}
