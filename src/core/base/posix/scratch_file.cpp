/*
 * Keeps a temporary file behind one descriptor and does its I/O at explicit offsets, so reads and
 * appends share no file position. append() writes at _size, while read() leaves it to the end of
 * the file to reveal a range that is too long.
 */
#include "core/base/scratch_file.h"

#include "core/base/posix/posix_io.h"
#include "core/base/system_error.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace {

std::string temporary_directory()
{
    std::error_code error;
    const std::filesystem::path directory = std::filesystem::temp_directory_path(error);
    return error ? std::string("/tmp") : directory.string();
}

} // namespace

Result<ScratchFile> ScratchFile::create()
{
    const std::string directory = temporary_directory();
#ifdef O_TMPFILE
    // Nameless from the start, where the file system can do that.
    if (UniqueFd fd{::open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600)})
        return ScratchFile(std::move(fd));
#endif
    std::string name = directory + "/brelto-XXXXXX";
    UniqueFd fd{::mkostemp(name.data(), O_CLOEXEC)};
    if (!fd)
        return system_failure(errno);
    ::unlink(name.c_str()); // the open descriptor keeps the file until it closes
    return ScratchFile(std::move(fd));
}

Result<void> ScratchFile::append(std::span<const std::uint8_t> bytes)
{
    if (!write_all_at(_fd.get(), bytes, static_cast<off_t>(_size)))
        return system_failure(errno != 0 ? errno : EIO);
    // Moves only after a complete write, so the next append overwrites whatever a failed one left
    // behind.
    _size += bytes.size();
    return {};
}

Result<void> ScratchFile::read(std::uint64_t offset, std::span<std::uint8_t> buffer) const
{
    // Cleared because reaching the end of the file sets no errno; EIO is then reported instead of
    // an older call's error.
    errno = 0;
    if (!read_all_at(_fd.get(), buffer, static_cast<off_t>(offset)))
        return system_failure(errno != 0 ? errno : EIO);
    return {};
}
