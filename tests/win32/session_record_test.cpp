// The session's record on Windows: its scratch file in the system's temporary folder takes a
// flood and gives every byte back in order, and is gone once the record is.
#include "core/log/session_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

std::size_t scratch_files()
{
    std::size_t count = 0;
    for (const auto& entry :
        std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
        count += entry.path().filename().string().starts_with("brl") ? 1 : 0;
    return count;
}

} // namespace

TEST(SessionRecordTest, KeepsAFloodInItsScratchFileAndLeavesNoFile)
{
    const std::size_t before = scratch_files();
    std::string sent;
    {
        SessionRecord record;
        std::string chunk(4096, '\0');
        for (std::size_t n = 0; sent.size() < (std::size_t{8} << 20); ++n) {
            for (std::size_t i = 0; i < chunk.size(); ++i)
                chunk[i] = static_cast<char>((n * 131 + i * 7) & 0xFF);
            record.event(Direction::rx,
                {reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()},
                SessionRecord::Clock::now(), DisplayFormat::hex);
            sent += chunk;
        }
        std::string got;
        const auto outcome = record.write(
            record.snapshot(), SessionRecord::Form::received,
            [&](std::string_view piece) {
                got += piece;
                return Result<void>();
            },
            [](std::uint64_t) { return true; });
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(scratch_files(), before + 1);
        EXPECT_TRUE(got == sent);
    }
    EXPECT_EQ(scratch_files(), before);
}
