/*
 * Keeps bytes in a temporary file that goes away with its handle. Appends land at the end recorded
 * in _size, while reads name their own offset. Both pass the position with each call, so neither
 * relies on where the handle's file pointer stands. Long spans move in pieces until nothing is
 * left.
 */
#include "core/base/scratch_file.h"

#include "core/base/win32/windows_error.h"

#include <algorithm>
#include <string>

namespace {

// Splits a 64-bit offset into the two 32-bit halves the calls take: 5 GiB, 0x140000000, gives
// Offset 0x40000000 and OffsetHigh 1.
OVERLAPPED at_offset(std::uint64_t offset)
{
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}

// Keeps each chunk within a DWORD, which a 64-bit size could overflow.
constexpr std::size_t most_per_call = std::size_t{1} << 30;

} // namespace

Result<ScratchFile> ScratchFile::create()
{
    wchar_t directory[MAX_PATH + 1];
    if (::GetTempPathW(MAX_PATH + 1, directory) == 0)
        return last_windows_failure();
    wchar_t name[MAX_PATH];
    if (::GetTempFileNameW(directory, L"brl", 0, name) == 0) // creates it, empty
        return last_windows_failure();
    // Removed by the system once the handle closes, also when the process ends any other way.
    UniqueHandle file{::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
        CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr)};
    if (!file) {
        // Saved first, because DeleteFileW may change the last error.
        const DWORD error = ::GetLastError();
        ::DeleteFileW(name);
        return windows_failure(error);
    }
    return ScratchFile(std::move(file));
}

Result<void> ScratchFile::append(std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const auto chunk = static_cast<DWORD>(std::min(bytes.size(), most_per_call));
        OVERLAPPED position = at_offset(_size);
        DWORD written = 0;
        if (!::WriteFile(_file.get(), bytes.data(), chunk, &written, &position))
            return last_windows_failure();
        bytes = bytes.subspan(written);
        // Grows only by what was written, so a later failure leaves _size after the last piece
        // that succeeded.
        _size += written;
    }
    return {};
}

Result<void> ScratchFile::read(std::uint64_t offset, std::span<std::uint8_t> buffer) const
{
    while (!buffer.empty()) {
        const auto chunk = static_cast<DWORD>(std::min(buffer.size(), most_per_call));
        OVERLAPPED position = at_offset(offset);
        DWORD got = 0;
        if (!::ReadFile(_file.get(), buffer.data(), chunk, &got, &position))
            return last_windows_failure();
        // A successful read of nothing would otherwise repeat forever, since the buffer would not
        // shrink.
        if (got == 0)
            return windows_failure(ERROR_HANDLE_EOF);
        buffer = buffer.subspan(got);
        offset += got;
    }
    return {};
}
