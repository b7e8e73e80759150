// The settings file on Windows: written whole through a replace, read back, the old file kept
// aside, a read-only file left alone; and the system's texts as the user reads them.
#include "core/settings/settings_file.h"

#include "core/base/win32/wide_text.h"
#include "core/base/win32/windows_error.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder()
        : _path(std::filesystem::temp_directory_path()
            / ("brelto-test-" + std::to_string(::GetCurrentProcessId())))
    {
        std::filesystem::remove_all(_path);
        std::filesystem::create_directories(_path);
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::permissions(_path / "brelto_config.json",
            std::filesystem::perms::owner_write, std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(_path, ignored);
    }
    std::string file(const char* name) const { return (_path / name).string(); }
    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

} // namespace

TEST(WindowsSettingsFileTest, SavesTheSameBytesAsEverywhereAndReplacesAnOlderFile)
{
    TempFolder folder;
    const std::string path = folder.file("brelto_config.json");
    Settings settings;
    settings.mode = "TCP/IP";
    settings.com_port = "COM3";
    settings.ip = "127.0.0.1";
    settings.port = "5020";
    ASSERT_TRUE(save_settings_file(path, Settings{}));
    EXPECT_EQ(read_file(path),
        R"({"mode": "Serial", "com_port": "", "baudrate": "115200", "bytesize": "8", )"
        R"("parity": "None", "ip": "", "port": "", "tcp_mode": "Server", "autoscroll": true, )"
        R"("display_format": "HEX", "append_crlf": true})");

    ASSERT_TRUE(save_settings_file(path, settings)); // over the older file
    EXPECT_EQ(read_file(path), write_settings(settings));
    const SettingsRead read = load_settings_file(path);
    EXPECT_TRUE(read.outcome.ok());
    EXPECT_EQ(read.mode, "TCP/IP");
    EXPECT_EQ(read.com_port, "COM3");
    // No temporary file is left beside it.
    int files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path()))
        ++files;
    EXPECT_EQ(files, 1);
}

TEST(WindowsSettingsFileTest, KeepsAnUnreadableFileAsideBeforeSaving)
{
    TempFolder folder;
    const std::string path = folder.file("brelto_config.json");
    std::ofstream(path, std::ios::binary) << "{not json";
    EXPECT_FALSE(load_settings_file(path).outcome.ok());
    ASSERT_TRUE(save_settings_file_keeping_old(path, Settings{}));
    EXPECT_EQ(read_file(folder.file("brelto_config.json.bad")), "{not json");
    EXPECT_EQ(read_file(path), write_settings(Settings{}));
}

TEST(WindowsSettingsFileTest, ReadOnlyFileIsLeftAsItIs)
{
    TempFolder folder;
    const std::string path = folder.file("brelto_config.json");
    std::ofstream(path, std::ios::binary) << "{}";
    ASSERT_TRUE(::SetFileAttributesW(to_wide(path).c_str(), FILE_ATTRIBUTE_READONLY));
    const Result<void> saved = save_settings_file(path, Settings{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), windows_error_text(ERROR_ACCESS_DENIED));
    EXPECT_EQ(read_file(path), "{}");
    ::SetFileAttributesW(to_wide(path).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(WindowsErrorTextTest, IsTheSystemsTextWithoutTheLineBreak)
{
    // Windows says "The system cannot find the file specified." and "Access is denied."; Wine
    // has shorter words. Either way one line, without the line break the system ends it with.
    for (const DWORD code : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED}}) {
        const std::string text = windows_error_text(code);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with(".")) << text;
    }
    const SettingsRead missing = load_settings_file("Z:\\no\\such\\folder\\brelto_config.json");
    EXPECT_TRUE(missing.outcome.ok()); // nothing to apply, nothing to report
}
