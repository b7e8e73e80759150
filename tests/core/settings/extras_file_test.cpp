/*
 * Checks how a set of extra settings is written to a JSON file and read back. A read reports
 * whether it worked, whether a file was there, and the values, which stay at their defaults when
 * the text is broken. Saving is tried through a link, onto a read-only file, and over a broken
 * file whose text must survive beside the new one. The fixture gives each test a temporary
 * directory, made before it runs and removed afterwards.
 */
#include "core/settings/extras_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class ExtrasFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() writes the final name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/brelto-extras-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        _dir = pattern;
        path = (_dir / extras_file_name).string();
    }
    void TearDown() override { fs::remove_all(_dir); }

    static void write_file(const fs::path& file, const std::string& text)
    {
        std::ofstream(file, std::ios::binary) << text;
    }
    static std::string read_file(const fs::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path _dir;
    std::string path;
};

Extras changed_extras()
{
    Extras extras;
    extras.auto_reconnect = true;
    extras.capture = true;
    extras.capture_path = "/tmp/\xC3\x9C capture.log";
    extras.stop_bits = "1.5";
    extras.flow_control = "RTS/CTS";
    // Quotes, a control character, a newline and a character beyond ASCII cannot stand as they are
    // in a JSON string of plain ASCII, so they test the escaping both ways.
    extras.send_history = {"AT", "\xF0\x9F\x98\x80 \"quoted\"", std::string("\x01\n", 2)};
    return extras;
}

} // namespace

TEST_F(ExtrasFileTest, SavesAndLoadsBackEveryMemberAsPureAscii)
{
    const Extras extras = changed_extras();
    ASSERT_TRUE(save_extras_file(path, extras));
    const std::string text = read_file(path);
    for (char c : text)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);

    const ExtrasRead read = load_extras_file(path);
    ASSERT_TRUE(read.outcome) << read.outcome.error();
    EXPECT_TRUE(read.found);
    EXPECT_EQ(read.extras, extras);
}

TEST_F(ExtrasFileTest, NoFileGivesTheDefaultsWithoutComplaint)
{
    const ExtrasRead read = load_extras_file(path);
    EXPECT_TRUE(read.outcome);
    EXPECT_FALSE(read.found);
    EXPECT_EQ(read.extras, Extras{});
}

TEST_F(ExtrasFileTest, UnknownMembersAndMissingOnesKeepTheirDefaults)
{
    const ExtrasRead read = read_extras(R"({"auto_reconnect": true, "later": {"x": [1]}})");
    ASSERT_TRUE(read.outcome) << read.outcome.error();
    Extras expected;
    expected.auto_reconnect = true;
    EXPECT_EQ(read.extras, expected);
}

TEST_F(ExtrasFileTest, ABrokenTextGivesTheDefaultsWholeAndSaysWhy)
{
    // The first text has a valid member ahead of a wrong one: reading straight into the result
    // would leave auto_reconnect set.
    for (const char* text : {R"({"auto_reconnect": true, "capture": "yes"})", "[1, 2]",
             R"({"send_history": ["a", 2]})", "{\"auto_reconnect\": tru", ""}) {
        const ExtrasRead read = read_extras(text);
        ASSERT_FALSE(read.outcome) << text;
        EXPECT_FALSE(read.outcome.error().empty()) << text;
        EXPECT_EQ(read.extras, Extras{}) << text; // nothing half applied
    }
}

TEST_F(ExtrasFileTest, KeepsOnlyTheNewestHistory)
{
    Extras extras;
    for (int i = 0; i < 250; ++i)
        extras.send_history.push_back(std::to_string(i));
    const ExtrasRead read = read_extras(write_extras(extras));
    ASSERT_TRUE(read.outcome);
    ASSERT_EQ(read.extras.send_history.size(), Extras::max_send_history);
    // Of 250 entries the oldest, 0 to 49, are gone, which leaves 200.
    EXPECT_EQ(read.extras.send_history.front(), "50");
    EXPECT_EQ(read.extras.send_history.back(), "249");
}

TEST_F(ExtrasFileTest, RefusesWhatIsNoRegularFile)
{
    fs::create_directory(path);
    EXPECT_FALSE(load_extras_file(path).outcome);
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const ExtrasRead fifo = load_extras_file(path); // returns at once: no writer is waited for
    ASSERT_FALSE(fifo.outcome);
    EXPECT_EQ(fifo.outcome.error(), "Not a regular file");
}

TEST_F(ExtrasFileTest, SavingOverABrokenFileKeepsItBeside)
{
    write_file(path, "{broken");
    // With this name taken, the next copy has to go to .1.bad and leave the earlier one as it was.
    write_file(path + ".bad", "an earlier copy");
    ASSERT_FALSE(load_extras_file(path).outcome);

    ASSERT_TRUE(save_extras_file_keeping_old(path, changed_extras()));
    EXPECT_EQ(read_file(path + ".bad"), "an earlier copy");
    EXPECT_EQ(read_file(path + ".1.bad"), "{broken");
    EXPECT_EQ(load_extras_file(path).extras, changed_extras());
}

TEST_F(ExtrasFileTest, FollowsALinkAndLeavesAReadOnlyFileAlone)
{
    const fs::path target = _dir / "elsewhere.json";
    write_file(target, "{}");
    fs::create_symlink(target, path);
    ASSERT_TRUE(save_extras_file(path, changed_extras()));
    // The link must still be a link: renaming a new file onto path would replace it and leave the
    // target with its old text.
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(load_extras_file(target.string()).extras, changed_extras());

    // A refused save must leave the old content whole. TearDown can still delete the file, since
    // that takes write permission on the directory, not on the file.
    fs::permissions(target, fs::perms::owner_read);
    const Result<void> refused = save_extras_file(path, Extras{});
    EXPECT_FALSE(refused);
    EXPECT_EQ(load_extras_file(target.string()).extras, changed_extras());
}
