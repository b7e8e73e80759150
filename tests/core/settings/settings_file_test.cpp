/*
 * Checks that settings survive the trip to one line of JSON and back, and that loading and saving
 * them copes with broken, endless or protected files. The tests before the fixture work on strings
 * alone, through write_settings and read_settings; the SettingsDirTest ones get a fresh temporary
 * directory per test and go through the file functions. A read result carries an outcome beside
 * optional members, so a refused text can still hand over the members read before the bad one.
 * Saves that need another user or a file size limit run in a child process, so that neither change
 * touches the test process; the cases that switch user need root.
 */
#include "core/settings/settings_file.h"

#include "core/base/unique_fd.h"
#include "core/base/write_signals.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

// The exact text is pinned, member order and blanks included, so a changed default or a new member
// has to be changed here as well.
TEST(SettingsFileTest, UntouchedSettingsWriteTheKnownLine)
{
    EXPECT_EQ(write_settings(Settings{}),
        R"({"mode": "Serial", "com_port": "", "baudrate": "115200", "bytesize": "8", )"
        R"("parity": "None", "ip": "", "port": "", "tcp_mode": "Server", "autoscroll": true, )"
        R"("display_format": "HEX", "append_crlf": true})");
}

TEST(SettingsFileTest, EscapesToPureAsciiAndReadsBack)
{
    Settings s;
    s.mode = "TCP/IP";
    s.com_port = "\xC3\x9C" // U+00DC
                 "\xF0\x9F\x98\x80"; // U+1F600, beyond the BMP
    s.baudrate = "a\"b\\c";
    // One byte for each kind of control character: one with no short escape, two with one (\t and
    // \n), and DEL, which JSON would allow unescaped but the pure ASCII line must not contain.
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
    // This catches raw UTF-8 whether char is signed or not: a byte such as 0xC3 is either negative
    // and fails the first comparison, or above 0x7F and fails the second. The cast to int prints
    // the code instead of an unprintable character.
    for (char c : line)
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int(c);

    const SettingsRead read = read_settings(line);
    ASSERT_TRUE(read.outcome) << read.outcome.error();
    Settings back; // every member differs from its default in s
    // Each descriptor pairs a key with a pointer to the optional in SettingsRead and one to the
    // value in Settings, so a member added to that list is covered without a change here. The
    // assertion inside the lambda leaves only the lambda: the other members are still visited, and
    // the missing one keeps its default, which the final comparison then reports too.
    for_each_settings_member([&](const auto& member) {
        const auto& value = read.*member.read;
        ASSERT_TRUE(value) << member.key;
        back.*member.value = *value;
    });
    EXPECT_EQ(back, s);
}

TEST(SettingsFileTest, ReadsSubsetsAndStopsAtTheFirstBadMember)
{
    const SettingsRead only_mode = read_settings(R"({"mode": "TCP/IP", "unknown": [1, 2]})");
    EXPECT_TRUE(only_mode.outcome);
    EXPECT_EQ(only_mode.mode, "TCP/IP");
    // The optionals are tested for presence, not for their value: an autoscroll read as false
    // would fail here as well.
    EXPECT_FALSE(only_mode.com_port || only_mode.autoscroll || only_mode.append_crlf);

    // Members are applied in their fixed order, whatever order the file has.
    const SettingsRead bad_type = read_settings(
        R"({"port": "1", "baudrate": 9600, "mode": "TCP/IP", "com_port": "/dev/ttyS0"})");
    ASSERT_FALSE(bad_type.outcome);
    EXPECT_NE(
        bad_type.outcome.error().find("type must be string, but is number"), std::string::npos)
        << bad_type.outcome.error();
    // The number under baudrate stops the reading. Members that come before it in the fixed order
    // are kept; port comes after it and stays unset, although it is valid and stands first in the
    // text.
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
        ASSERT_FALSE(read.outcome);
        EXPECT_NE(read.outcome.error().find(c.error_part), std::string::npos)
            << read.outcome.error();
        // The case with trailing text holds a valid mode before the error, so the syntax must be
        // checked to the very end before a member is handed over.
        EXPECT_FALSE(read.mode || read.autoscroll);
    }
}

namespace {

// Gives the high-water mark of resident memory, in KiB on Linux. It never falls, so a difference
// of two calls shows only growth beyond the earlier peak, and memory freed in between still
// counts.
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
    // A million open brackets would exhaust an ordinary stack in a parser that calls itself once
    // per level.
    constexpr std::size_t levels = 1'000'000;
    const std::string deep(levels, '[');
    const std::string deep_end(levels, ']');
    std::string text = R"({"wide": [)";
    // Five bytes a turn make 25 MB of small containers, the costliest shape for a reader that
    // builds a node for each one.
    for (int i = 0; i < 5'000'000; ++i)
        text += "[{}],";
    // The empty array before the closing bracket follows the last comma of the loop, which would
    // otherwise be a syntax error. The deep value appears twice: under an unknown key, where it
    // must be skipped, and under port, where it must be refused for its type without being built.
    text += R"([]], "deep": )" + deep + deep_end + R"(, "mode": "TCP/IP", "port": )" + deep
        + deep_end + "}";
    // Taken after the text is complete, so that the text's own memory is already part of the peak.
    const long before = peak_resident_kib();

    const SettingsRead read = read_settings(text);
    ASSERT_FALSE(read.outcome);
    EXPECT_NE(read.outcome.error().find("type must be string, but is array"), std::string::npos)
        << read.outcome.error();
    EXPECT_EQ(read.mode, "TCP/IP");
    EXPECT_FALSE(read.port);
    const long grown_kib = peak_resident_kib() - before;
#ifdef __SANITIZE_ADDRESS__
    // The address sanitizer holds freed memory back in quarantine: the figure says nothing here.
    std::printf("peak grew by %ld KiB for a text of %zu KiB\n", grown_kib, text.size() / 1024);
#else
    // The text is about 29 MB, so the limit is about 290 MB. That leaves room for working buffers
    // but stays well below the 580 MB or more that a whole document would take at over 20 bytes
    // per byte.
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
    // The column in the first case is the 24 characters before the brackets, plus 1,000,000
    // brackets, plus one for the end of input. The long quotes keep the last 40 bytes read: 37
    // brackets and "tru", or 37 letters, the two bytes of an accented letter and the bad byte. Bad
    // bytes are shown as U+FFFD (EF BF BD) only after that cut. The last case is short enough to
    // be quoted without the leading dots.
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
        ASSERT_FALSE(read.outcome);
        EXPECT_LT(read.outcome.error().size(), 300u);
        EXPECT_NE(read.outcome.error().find(c.error_part), std::string::npos)
            << read.outcome.error();
        // The first case has a complete mode before the point where the text breaks off, and even
        // that must not be handed over.
        EXPECT_FALSE(read.mode);
    }
}

// Gives each test an empty directory of its own, so that tests can count its entries to find
// leftover temporaries.
class SettingsDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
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
    const SettingsRead none = load_settings_file(path); // no file: nothing to apply or report
    EXPECT_TRUE(none.outcome);
    for_each_settings_member(
        [&](const auto& member) { EXPECT_FALSE(none.*member.read) << member.key; });
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the save begins. The other one-line writes here rely on the same thing.
    std::ofstream(path) << "old content that is longer than the new one ....................."
                           "...................................................................";
    Settings s;
    s.port = "5020";
    ASSERT_TRUE(save_settings_file(path, s));
    std::ifstream in(path);
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(written, write_settings(s));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(_dir), {}), 1); // no temporary left

    const SettingsRead loaded = load_settings_file(path);
    ASSERT_TRUE(loaded.outcome) << loaded.outcome.error();
    EXPECT_EQ(loaded.port, "5020");

    const SettingsRead unreadable = load_settings_file(_dir.string()); // a directory
    ASSERT_FALSE(unreadable.outcome);
    EXPECT_EQ(unreadable.outcome.error(), "Is a directory");
}

namespace {

// A file that cannot be opened gives an empty string and no error, so a comparison with a
// non-empty text also proves that the file exists. Symbolic links are followed.
std::string file_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Used both for what is saved and for the expected text, also across the process boundary, so it
// must give the same values on every call.
Settings changed_settings()
{
    Settings s;
    s.mode = "TCP/IP";
    s.port = "5020";
    return s;
}

} // namespace

TEST_F(SettingsDirTest, SaveFollowsSymbolicLinksAndKeepsTheTargetsPermissions)
{
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        const char* link_to; // what brelto_config.json points at, from the directory
        const char* target; // the file that must receive the settings
        bool target_exists;
    };
    const Case cases[] = {
        {"relative link", "real.json", "real.json", true},
        {"link into a subdirectory", "sub/real.json", "sub/real.json", true},
        {"absolute link", "", "real.json", true}, // filled in below
        {"chain of two links", "second-link", "real.json", true},
        {"link to a file not there yet", "sub/new.json", "sub/new.json", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one directory, so each starts from nothing; otherwise a link left by the
        // case before would make create_symlink throw.
        fs::remove_all(_dir);
        fs::create_directories(_dir / "sub");
        const fs::path link = _dir / "brelto_config.json";
        const fs::path target = _dir / c.target;
        if (c.target_exists) {
            std::ofstream(target) << "old";
            // Mode 0640 is neither the 0600 usual for private temporaries nor the 0644 that a
            // common umask gives new files, so finding it after the save shows that it was carried
            // over.
            fs::permissions(
                target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        }
        // The directory's name is known only at run time, so the absolute case leaves its link
        // empty in the table and takes the full target path here.
        const std::string link_to = *c.link_to ? c.link_to : target.string();
        if (link_to == "second-link")
            fs::create_symlink("real.json", _dir / "second-link");
        fs::create_symlink(link_to, link);

        const auto saved = save_settings_file(link.string(), changed_settings());
        ASSERT_TRUE(saved) << saved.error();
        // Renaming a new file onto the link's own name would put a regular file in its place and
        // leave the target old. Both the link and its unchanged text rule that out.
        ASSERT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), link_to);
        EXPECT_EQ(file_text(target), write_settings(changed_settings()));
        // A target created by the save has no earlier permissions to keep.
        if (c.target_exists) {
            EXPECT_EQ(fs::status(target).permissions(),
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        }
        const SettingsRead loaded = load_settings_file(link.string());
        ASSERT_TRUE(loaded.outcome) << loaded.outcome.error();
        EXPECT_EQ(loaded.port, "5020");
    }
}

namespace {

// What a save made in a child process, which can drop to an ordinary user and have a file size
// limit of its own: nullopt, or the error text.
struct ChildSave {
    bool as_nobody = false; // an ordinary user: the directory's permissions apply
    bool stale_temporary = false; // a file named as a temporary of this process is there already
    rlim_t file_size_limit = RLIM_INFINITY; // bytes: a smaller one makes writes fail
};

// Runs one save in a child and turns the text it sends back into a result: "saved" means success,
// anything else is the error text. Trouble with the set-up itself is thrown, so it cannot be
// mistaken for a refused save.
Result<void> save_in_child(const std::string& path, const ChildSave& how)
{
    const ChildRun run = run_in_child([&]() -> std::string {
        // Without this, a write beyond the limit raises SIGXFSZ, whose default action ends the
        // process before save_settings_file can report anything.
        ignore_write_signals(); // as the program does: the write then fails with EFBIG
        const rlimit limit{how.file_size_limit, how.file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The name carries the child's own process id, so it has to be built in here. The five
        // bytes written fit below the 40-byte limit already in force.
        if (how.stale_temporary)
            std::ofstream(path + ".tmp-" + std::to_string(::getpid())) << "stale";
        // The order matters: once the user id is given up, the process may no longer change its
        // groups. Setting the real, effective and saved ids together leaves no way back to root.
        // _exit leaves at once, without running exit handlers inherited from the test process.
        if (how.as_nobody
            && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0
                || ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(2);
        const auto saved = save_settings_file(path, changed_settings());
        return saved ? "saved" : saved.error();
    });
    if (run.pipe_failed)
        throw std::runtime_error("pipe failed");
    // Must come before the general check below, which would also match exit code 2 and hide the
    // advice to run as root.
    if (run.exited_with(2))
        throw std::runtime_error("the child could not become user nobody: run the test as root");
    if (!run.exited_with(0))
        throw std::runtime_error("the saving child failed");
    if (run.said == "saved")
        return {};
    return Failure{run.said};
}

} // namespace

// What a failed expectation shows of an outcome.
void PrintTo(const Result<void>& outcome, std::ostream* out)
{
    *out << (outcome ? "saved" : "failed: " + outcome.error());
}

TEST_F(SettingsDirTest, AFailedSaveLeavesTheOldFileAsItWas)
{
    namespace fs = std::filesystem;
    const std::string old_text = R"({"mode": "TCP/IP", "port": "7"})";
    // The old text has 31 bytes and the new one about 200. A write in place therefore breaks off
    // after 40 bytes, while the old text still fits under the limit.
    constexpr rlim_t too_small = 40; // bytes: more than the old file, less than the new one
    struct Case {
        const char* name;
        fs::perms file_permissions;
        bool through_link;
        bool directory_takes_no_file; // and the file is written as an ordinary user
        ChildSave how;
        Result<void> outcome; // {}: saved
    };
    // These cases keep the child's user. When that is root, the kernel does not refuse to write a
    // 0444 file, and the directory would accept a rename, so the refusal has to come from the save
    // looking at the permissions.
    const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    // The write bit for others is what lets the ordinary user write a file owned by root, in a
    // directory where that user can create nothing.
    const auto writable = fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read
        | fs::perms::others_write;
    const Case cases[] = {
        {"read-only file", read_only, false, false, {}, Failure{"Permission denied"}},
        {"read-only file behind a link", read_only, true, false, {}, Failure{"Permission denied"}},
        {"a stale temporary of the same name, then the write fails", writable, false, false,
            {.stale_temporary = true, .file_size_limit = too_small}, Failure{"File too large"}},
        {"directory takes no file, the write in place fails", writable, false, true,
            {.as_nobody = true, .file_size_limit = too_small}, Failure{"File too large"}},
        {"directory takes no file, the write in place succeeds", writable, false, true,
            {.as_nobody = true}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::permissions(_dir, fs::perms::owner_all);
        fs::remove_all(_dir);
        fs::create_directories(_dir);
        // With a link, the permissions belong to real.json, while the save is still given the
        // usual name.
        const fs::path file = _dir / (c.through_link ? "real.json" : "brelto_config.json");
        const fs::path path = _dir / "brelto_config.json";
        std::ofstream(file) << old_text;
        fs::permissions(file, c.file_permissions);
        if (c.through_link)
            fs::create_symlink("real.json", path);
        // Mode 0755 lets the ordinary user reach the file but not create or rename one beside it.
        // The read and search bits are needed, or the save could not even open the file.
        fs::permissions(_dir,
            c.directory_takes_no_file ? fs::perms::owner_all | fs::perms::group_read
                    | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec
                                      : fs::perms::owner_all);
        // Counted before the child runs, so a stale temporary it creates shows up as exactly one
        // more entry.
        const auto entries_before = std::distance(fs::directory_iterator(_dir), {});

        EXPECT_EQ(save_in_child(path.string(), c.how), c.outcome);
        EXPECT_EQ(file_text(path), c.outcome ? write_settings(changed_settings()) : old_text);
        EXPECT_EQ(fs::status(file).permissions(), c.file_permissions);
        EXPECT_EQ(fs::is_symlink(path), c.through_link);
        // No temporary is left behind; a stale one stays as it was.
        EXPECT_EQ(std::distance(fs::directory_iterator(_dir), {}),
            entries_before + (c.how.stale_temporary ? 1 : 0));
    }
    fs::permissions(_dir, fs::perms::owner_all);
}

TEST_F(SettingsDirTest, OnlyARegularFileOfSaneSizeIsRead)
{
    namespace fs = std::filesystem;
    const fs::path fifo = _dir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const fs::path huge = _dir / "huge.json";
    // The beginning holds a readable mode, so a reader that handed over members from the start of
    // an oversized file would be noticed below.
    std::ofstream(huge) << R"({"mode": "TCP/IP", "x": ")";
    fs::resize_file(huge, std::uintmax_t{300} << 20); // sparse: costs no disk
    const fs::path link_to_zero = _dir / "zero.json";
    // Reading /dev/zero never reaches an end, so a reader without a check of the file type would
    // go on consuming memory.
    fs::create_symlink("/dev/zero", link_to_zero);

    struct Case {
        const char* name;
        fs::path path;
        const char* error;
    };
    const Case cases[] = {
        {"FIFO", fifo, "Not a regular file"},
        {"link to /dev/zero", link_to_zero, "Not a regular file"},
        {"directory", _dir, "Is a directory"},
        {"300 MiB file", huge, "File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening a FIFO for reading blocks until a writer appears. Loading on another thread
        // turns such a hang into a failure after five seconds.
        auto loading = std::async(std::launch::async, [&c] { return load_settings_file(c.path); });
        // The future waits for its thread, so a stuck reader has to be released first. Opening the
        // write end wakes it, and closing it at the end of the block gives end of file. With
        // O_NONBLOCK the open fails at once if there is no reader, instead of blocking in turn.
        if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Let a reader stuck on the FIFO go before failing.
            UniqueFd writer{::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
            ADD_FAILURE() << "the reading still waits after 5 s";
        }
        const SettingsRead loaded = loading.get();
        ASSERT_FALSE(loaded.outcome);
        EXPECT_EQ(loaded.outcome.error(), c.error);
        EXPECT_FALSE(loaded.mode);
    }
}

TEST_F(SettingsDirTest, AFileThatFailedToLoadIsKeptBesideBeforeTheSave)
{
    namespace fs = std::filesystem;
    const fs::path path = _dir / "brelto_config.json";
    fs::create_directory(_dir / "kept");
    fs::create_symlink("kept/real.json", path); // the copy goes beside the name the program uses
    const std::string texts[] = {R"({"mode": 1e999999})", "mode = TCP/IP"};
    const char* const kept_as[] = {"brelto_config.json.bad", "brelto_config.json.1.bad"};
    // The second round finds the first copy's name taken and must move on to the numbered one. The
    // link stays in place, so new bad text is written to its target each time.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(kept_as[round]);
        std::ofstream(_dir / "kept/real.json", std::ios::binary) << texts[round];
        ASSERT_TRUE(save_settings_file_keeping_old(path.string(), changed_settings()));
        EXPECT_TRUE(fs::is_symlink(path));
        EXPECT_EQ(file_text(_dir / "kept/real.json"), write_settings(changed_settings()));
        EXPECT_EQ(file_text(_dir / kept_as[round]), texts[round]);
    }
    EXPECT_EQ(file_text(_dir / kept_as[0]), texts[0]); // an earlier copy is never replaced
    // The four entries are the kept directory, the link and the two copies; a leftover temporary
    // would make five.
    EXPECT_EQ(std::distance(fs::directory_iterator(_dir), {}), 4);

    // A FIFO holds nothing to keep, and is not waited on.
    const fs::path fifo = _dir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // On its own thread for the same reason as the loading above: opening the FIFO to copy it
    // would block.
    auto saving = std::async(std::launch::async,
        [&fifo] { return save_settings_file_keeping_old(fifo.string(), changed_settings()); });
    if (saving.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        UniqueFd writer{::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
        ADD_FAILURE() << "the save still waits after 5 s";
    }
    EXPECT_TRUE(saving.get());
    // Reading the settings back by this name shows that a regular file has taken the FIFO's place,
    // since a FIFO would not hold them once the save is over.
    EXPECT_EQ(file_text(fifo), write_settings(changed_settings()));
    EXPECT_FALSE(fs::exists(_dir / "fifo.json.bad"));
}
