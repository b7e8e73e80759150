#include "core/base/atomic_file.h"

#include "core/base/win32/wide_text.h"
#include "core/base/win32/windows_error.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

std::string temporary_name(const std::string& path)
{
    static std::atomic<unsigned> counter{0};
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, name_at) + "." + path.substr(name_at) + "."
        + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++) + ".tmp";
}

bool write_whole(HANDLE file, std::string_view bytes)
{
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr))
            return false;
        bytes.remove_prefix(written);
    }
    return true;
}

bool read_whole(HANDLE file, std::string& text)
{
    char buffer[65536];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    return ::GetLastError() == ERROR_SUCCESS || got == 0;
}

// For a directory that takes no new file while the file itself may be written: the new text goes
// over the start of the old one, the file is cut to the new length only after that, and what a
// failed write covered is written back.
Result<void> write_in_place(const std::string& path, std::string_view text)
{
    UniqueHandle file{::CreateFileW(to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (!file)
        return last_windows_failure();
    std::string old_text;
    if (!read_whole(file.get(), old_text))
        return last_windows_failure();
    auto rewind = [&file] { return ::SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN) == 0; };
    if (!rewind() || !write_whole(file.get(), text) || !::SetEndOfFile(file.get())
        || !::FlushFileBuffers(file.get())) {
        const DWORD error = ::GetLastError();
        if (rewind() && write_whole(file.get(), old_text))
            ::SetEndOfFile(file.get());
        return windows_failure(error);
    }
    return {};
}

} // namespace

Result<void> AtomicFile::open(const std::string& path, Options options)
{
    discard();
    // Links on Windows are rare and ReplaceFileW works on what the name holds, so the options
    // about links and owners need nothing more here: the file that replaces another takes over
    // its attributes, owner and access list.
    const DWORD attributes = ::GetFileAttributesW(to_wide(path).c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists && options.keep_read_only && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return windows_failure(ERROR_ACCESS_DENIED);
    if (auto created = _open_temporary(path); !created) {
        if (!options.in_place_fallback)
            return created;
        _in_place = true;
        _path = path;
        return {};
    }
    _path = path;
    return {};
}

Result<void> AtomicFile::_open_temporary(const std::string& target)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporary_name(target);
        _file = UniqueHandle{::CreateFileW(to_wide(name).c_str(), GENERIC_WRITE, 0, nullptr,
            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
        if (_file) {
            _temporary = std::move(name);
            return {};
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            return windows_failure(error);
    }
    return windows_failure(ERROR_FILE_EXISTS);
}

Result<void> AtomicFile::write(std::string_view bytes)
{
    if (_in_place) {
        _in_place_text += bytes;
        return {};
    }
    if (!write_whole(_file.get(), bytes))
        return last_windows_failure();
    return {};
}

Result<void> AtomicFile::commit()
{
    if (_in_place) {
        _in_place = false;
        return write_in_place(_path, std::exchange(_in_place_text, {}));
    }
    // Flushed before the replace: after a crash the name holds the old text or the new, whole.
    if (!::FlushFileBuffers(_file.get()))
        return last_windows_failure();
    _file.reset();
    const std::wstring target = to_wide(_path);
    const std::wstring temporary = to_wide(_temporary);
    // ReplaceFileW keeps the old file's attributes and security; with no file there yet, or on a
    // volume that cannot replace, a move with write-through does the same step.
    if (!::ReplaceFileW(target.c_str(), temporary.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
            nullptr, nullptr)
        && !::MoveFileExW(
            temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return last_windows_failure();
    _temporary.clear();
    return {};
}

void AtomicFile::discard()
{
    _file.reset();
    if (!_temporary.empty())
        ::DeleteFileW(to_wide(_temporary).c_str());
    _temporary.clear();
    _in_place = false;
    _in_place_text.clear();
}
