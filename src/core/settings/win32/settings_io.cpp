#include "core/settings/settings_io.h"

#include "core/base/win32/unique_handle.h"
#include "core/base/win32/wide_text.h"
#include "core/base/win32/windows_error.h"

#include <cstdint>
#include <utility>

namespace {

// Opens path for reading, sharing it with writers as an editor would; an empty handle when it
// could not, with the reason in GetLastError().
UniqueHandle open_for_reading(const std::string& path)
{
    return UniqueHandle{::CreateFileW(to_wide(path).c_str(), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL, nullptr)};
}

bool is_absent(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

} // namespace

Result<std::optional<std::string>> read_settings_text(
    const std::string& path, std::size_t max_bytes)
{
    const UniqueHandle file = open_for_reading(path);
    if (!file) {
        const DWORD error = ::GetLastError();
        if (is_absent(error))
            return std::optional<std::string>{};
        return windows_failure(error);
    }
    // Only a disk file is read: a pipe or a device could block the start for ever.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK)
        return Failure{"Not a regular file"};
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size))
        return last_windows_failure();
    if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes)
        return windows_failure(ERROR_FILE_TOO_LARGE);
    std::string text;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
            return last_windows_failure();
        if (got == 0)
            break;
        text.append(buffer, got);
        if (text.size() > max_bytes) // grew meanwhile
            return windows_failure(ERROR_FILE_TOO_LARGE);
    }
    return std::optional<std::string>(std::move(text));
}

Result<std::string> keep_copy_beside(const std::string& path)
{
    const DWORD attributes = ::GetFileAttributesW(to_wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (is_absent(error))
            return std::string();
        return windows_failure(error);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return std::string();
    constexpr int max_copies = 1000;
    for (int number = 0; number < max_copies; ++number) {
        std::string name = path + (number == 0 ? "" : "." + std::to_string(number)) + ".bad";
        // CopyFileW with fail-if-exists takes only a free name, as an exclusive create does.
        if (::CopyFileW(to_wide(path).c_str(), to_wide(name).c_str(), TRUE))
            return name;
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            return windows_failure(error);
    }
    return windows_failure(ERROR_FILE_EXISTS);
}

void remove_file(const std::string& path)
{
    ::DeleteFileW(to_wide(path).c_str());
}
