/*
 * Checks the JSON form of the settings and the functions that load and save it. Most tests pass
 * strings through write_settings and read_settings; the last one works on real files in a
 * temporary directory. A read result has an optional error beside its optional members, so members
 * read before the bad one stay available. Loading adds a further level: no result at all when
 * there is no file, and a result with an error when the path cannot be read.
 */
#include "core/settings_file.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

// Compares the whole line, so the member order, the blanks and the defaults are all fixed by this
// one text.
TEST(SettingsFileTest, UntouchedSettingsWriteTheKnownLine)
{
    EXPECT_EQ(write_settings(Settings{}),
        R"({"mode": "Serial", "com_port": "", "baudrate": "115200", "bytesize": "8", )"
        R"("parity": "None", "ip": "", "port": "", "tcp_mode": "Server", "autoscroll": true, )"
        R"("display_format": "HEX", "append_crlf": true})");
}

TEST(SettingsFileTest, EscapesToPureAsciiAndReadsBack)
{
    // Every member gets a value other than its default, so one that is lost on the way cannot go
    // unnoticed in the final comparison.
    Settings s;
    s.mode = "TCP/IP";
    s.com_port = "\xC3\x9C" // U+00DC
                 "\xF0\x9F\x98\x80"; // U+1F600, beyond the BMP
    s.baudrate = "a\"b\\c";
    s.bytesize = std::string("\x01\t\n\x7F", 4);
    s.parity = "none";
    s.ip = "localhost";
    s.port = "05020";
    s.tcp_mode = "Client";
    s.autoscroll = false;
    s.display_format = "ascii";
    s.append_crlf = false;
    const std::string line = write_settings(s);
    EXPECT_NE(line.find(R"("com_port": "\u00dc\ud83d\ude00")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("baudrate": "a\"b\\c")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("bytesize": "\u0001\t\n\u007f")"), std::string::npos) << line;
    // Bytes above 0x7E fail on either kind of char: as negative numbers against the lower bound,
    // or as large ones against the upper.
    for (char c : line)
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int(c);

    const SettingsRead read = read_settings(line);
    // Has to be fatal: the lines below dereference the optionals unchecked, which is undefined for
    // a member that was not read.
    ASSERT_FALSE(read.error) << *read.error;
    Settings back;
    // The members are copied by hand. One added to Settings needs a line here and a non-default
    // value above, or its round trip is not tested.
    back.mode = *read.mode;
    back.com_port = *read.com_port;
    back.baudrate = *read.baudrate;
    back.bytesize = *read.bytesize;
    back.parity = *read.parity;
    back.ip = *read.ip;
    back.port = *read.port;
    back.tcp_mode = *read.tcp_mode;
    back.autoscroll = *read.autoscroll;
    back.display_format = *read.display_format;
    back.append_crlf = *read.append_crlf;
    EXPECT_EQ(back, s);
}

TEST(SettingsFileTest, ReadsSubsetsAndStopsAtTheFirstBadMember)
{
    const SettingsRead only_mode = read_settings(R"({"mode": "TCP/IP", "unknown": [1, 2]})");
    EXPECT_FALSE(only_mode.error);
    EXPECT_EQ(only_mode.mode, "TCP/IP");
    // Only presence is tested, so a boolean read as false would count as read.
    EXPECT_FALSE(only_mode.com_port || only_mode.autoscroll || only_mode.append_crlf);

    // Members are applied in their fixed order, whatever order the file has.
    const SettingsRead bad_type = read_settings(
        R"({"port": "1", "baudrate": 9600, "mode": "TCP/IP", "com_port": "/dev/ttyS0"})");
    ASSERT_TRUE(bad_type.error);
    EXPECT_NE(bad_type.error->find("type must be string, but is number"), std::string::npos)
        << *bad_type.error;
    // mode and com_port precede baudrate in the fixed order and are kept. port follows it, so it
    // is never reached, although it opens the text.
    EXPECT_EQ(bad_type.mode, "TCP/IP");
    EXPECT_EQ(bad_type.com_port, "/dev/ttyS0");
    EXPECT_FALSE(bad_type.baudrate);
    EXPECT_FALSE(bad_type.port);

    struct Case {
        const char* text;
        const char* error_part;
    };
    const Case refused[] = {
        {"not json", "parse error"},
        {"", "parse error"},
        {R"(["mode", "TCP/IP"])", "type must be object, but is array"},
        {R"("mode")", "type must be object, but is string"},
        {R"({"autoscroll": "yes"})", "type must be boolean, but is string"},
        {"{\"ip\": \"\xFF\"}", "UTF-8"},
        {R"({"mode": "Serial"} trailing)", "parse error"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.text);
        const SettingsRead read = read_settings(c.text);
        ASSERT_TRUE(read.error);
        EXPECT_NE(read.error->find(c.error_part), std::string::npos) << *read.error;
        // One case has a valid mode followed by stray text: nothing may be handed over until the
        // whole text has proved to be well formed.
        EXPECT_FALSE(read.mode || read.autoscroll);
    }
}

namespace {

// The peak since the process started, in KiB on Linux. It cannot go down, so only growth beyond
// what earlier tests used becomes visible.
long peak_resident_kib()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

// A hand-edited file may hold anything. What the reader does not keep must cost it about the size
// of the text: a reader that built the whole document would need over 20 bytes per byte here.
TEST(SettingsFileTest, UnknownMembersOfAnySizeOrDepthCostNothing)
{
    // Depth is tested apart from width: a reader that recurses per bracket would run out of stack
    // long before memory matters.
    constexpr std::size_t levels = 1'000'000;
    const std::string deep(levels, '[');
    const std::string deep_end(levels, ']');
    std::string text = R"({"wide": [)";
    for (int i = 0; i < 5'000'000; ++i)
        text += "[{}],";
    // The loop leaves a trailing comma, so one more empty array has to follow before the list is
    // closed. port gets the deep array as a known key of the wrong type; "deep" gets it as an
    // unknown one.
    text += R"([]], "deep": )" + deep + deep_end + R"(, "mode": "TCP/IP", "port": )" + deep
        + deep_end + "}";
    // Measured once the text exists, so that only the reader's own use is counted.
    const long before = peak_resident_kib();

    const SettingsRead read = read_settings(text);
    ASSERT_TRUE(read.error);
    EXPECT_NE(read.error->find("type must be string, but is array"), std::string::npos)
        << *read.error;
    EXPECT_EQ(read.mode, "TCP/IP");
    EXPECT_FALSE(read.port);
    const long grown_kib = peak_resident_kib() - before;
#ifdef __SANITIZE_ADDRESS__
    // The address sanitizer holds freed memory back in quarantine: the figure says nothing here.
    std::printf("peak grew by %ld KiB for a text of %zu KiB\n", grown_kib, text.size() / 1024);
#else
    // Ten bytes per byte of a 29 MB text allow about 290 MB, half of what building the whole
    // document would need.
    EXPECT_LT(grown_kib, static_cast<long>(10 * text.size() / 1024))
        << "for a text of " << text.size() / 1024 << " KiB";
#endif
}

// The description goes to the log as one line: it is UTF-8 and never quotes the whole file.
TEST(SettingsFileTest, RefusalsQuoteOnlyTheEndOfWhatWasRead)
{
    struct Case {
        std::string text;
        std::string error_part;
    };
    // The first column is 24 characters of prefix, 1,000,000 brackets and one for the position
    // after them. Long quotes are cut to the last 40 bytes read, which is why 37 repeated
    // characters remain before "tru" or before the three bytes that end the third text. U+FFFD
    // then stands in for the ill-formed byte.
    const Case cases[] = {
        {R"({"mode": "TCP/IP", "x": )" + std::string(1'000'000, '['),
            "parse error at line 1, column 1000025: syntax error while parsing value - unexpected "
            "end of input"},
        {R"({"x": )" + std::string(100'000, '[') + "tru",
            "invalid literal; last read: '..." + std::string(37, '[') + "tru'"},
        {"{\"ip\": \"" + std::string(100'000, 'a') + "\xC3\xA9\xFF\"}",
            "ill-formed UTF-8 byte; last read: '..." + std::string(37, 'a')
                + "\xC3\xA9\xEF\xBF\xBD'"},
        {"{\"ip\": \"\xC3\"}", "ill-formed UTF-8 byte; last read: '\"\xEF\xBF\xBD\"'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error_part);
        const SettingsRead read = read_settings(c.text);
        ASSERT_TRUE(read.error);
        EXPECT_LT(read.error->size(), 300u);
        EXPECT_NE(read.error->find(c.error_part), std::string::npos) << *read.error;
        // The first text contains a complete mode, which must still be withheld because the text
        // never ends properly.
        EXPECT_FALSE(read.mode);
    }
}

class SettingsDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in this buffer, so it cannot be a string literal used through a
        // pointer.
        char pattern[] = "/tmp/brelto-settings-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        _dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(_dir); }
    std::filesystem::path _dir;
};

TEST_F(SettingsDirTest, SaveReplacesTheFileWholeAndLoadReadsIt)
{
    const std::string path = (_dir / "brelto_config.json").string();
    EXPECT_FALSE(load_settings_file(path)); // no file: nothing to apply, nothing to report
    std::ofstream(path) << "old content that is longer than the new one ....................."
                           "...................................................................";
    Settings s;
    s.port = "5020";
    // The return value tests true when the save failed, so false means success here.
    ASSERT_FALSE(save_settings_file(path, s));
    std::ifstream in(path);
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(written, write_settings(s));
    // Only the settings file itself may remain in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(_dir), {}), 1); // no temporary left

    const auto loaded = load_settings_file(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->port, "5020");

    const auto unreadable = load_settings_file(_dir.string()); // a directory
    // A path that exists but cannot be read must give a result carrying the error, unlike the
    // missing file above.
    ASSERT_TRUE(unreadable && unreadable->error);
    EXPECT_EQ(*unreadable->error, "Is a directory");
}
