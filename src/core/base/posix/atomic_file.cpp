#include "core/base/atomic_file.h"

#include "core/base/posix/posix_io.h"
#include "core/base/system_error.h"
#include "core/base/traffic.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

std::string directory_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string temporary_name(const std::string& path)
{
    static std::atomic<unsigned> counter{0};
    const std::size_t slash = path.rfind('/');
    const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, name_at) + "." + path.substr(name_at) + "." + std::to_string(::getpid())
        + "-" + std::to_string(counter++) + ".tmp";
}

// The file that path names in the end: a symbolic link is followed (also one that points at no
// file yet), so the commit replaces the file it points at and the link stays a link.
Result<std::string> final_target(std::string path)
{
    constexpr int max_links = 40; // as the kernel's own limit on a path's symbolic links
    for (int links = 0; links < max_links; ++links) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return path;
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0)
            return system_failure(errno);
        target.resize(static_cast<std::size_t>(length));
        if (target.starts_with('/'))
            path = std::move(target);
        else
            path = path.substr(0, path.rfind('/') + 1) + target; // beside the link
    }
    return system_failure(ELOOP);
}

// Whether an existing file may be replaced, and if not, why. A file whose mode has no write bit
// at all is read-only, and stays as it is for root as well, whom access() lets write anything.
Result<void> may_replace(const std::string& path, const struct stat& existing)
{
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return system_failure(errno);
    if ((existing.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return system_failure(EACCES);
    return {};
}

// For a directory that takes no new file while the file itself may be written. The old content
// stays until the new text is all in: the new text goes over the start of the old one, the file
// is cut to the new length only after that, and what a failed write covered is written back.
Result<void> write_in_place(const std::string& path, std::string_view text)
{
    UniqueFd fd{::open(path.c_str(), O_RDWR | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666)};
    if (!fd)
        return system_failure(errno);
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0)
        return system_failure(errno);
    std::vector<std::uint8_t> covered(
        std::min(static_cast<std::size_t>(before.st_size), text.size()));
    if (!read_all_at(fd.get(), covered, 0))
        return system_failure(errno);
    const auto new_size = static_cast<off_t>(text.size());
    if (!write_all_at(fd.get(), as_bytes(text), 0) || ::fsync(fd.get()) != 0
        || (before.st_size > new_size && ::ftruncate(fd.get(), new_size) != 0)) {
        const int error = errno;
        write_all_at(fd.get(), covered, 0);
        (void)::ftruncate(fd.get(), before.st_size); // gives back what a longer write added
        return system_failure(error);
    }
    return {};
}

} // namespace

Result<void> AtomicFile::open(const std::string& path, Options options)
{
    discard();
    std::string target = path;
    if (options.follow_links) {
        auto resolved = final_target(path);
        if (!resolved)
            return resolved.failure();
        target = *std::move(resolved);
    }
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && options.keep_read_only) {
        if (auto allowed = may_replace(target, existing); !allowed)
            return allowed;
    }
    if (auto created = _open_temporary(target); !created) {
        if (!options.in_place_fallback)
            return created;
        _in_place = true; // the directory takes no new file; the file itself may still be writable
        _path = std::move(target);
        return {};
    }
    // Created as any new file is, the user's umask applied; a file it replaces lends its own
    // permissions, as an editor saving over it would keep them.
    if (exists && (S_ISREG(existing.st_mode) || options.keep_owner))
        (void)::fchmod(_fd.get(), existing.st_mode & 07777);
    if (exists && options.keep_owner
        && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()))
        (void)::fchown(_fd.get(), existing.st_uid, existing.st_gid);
    _path = std::move(target);
    return {};
}

Result<void> AtomicFile::_open_temporary(const std::string& target)
{
    // A name nobody else holds, created by this call alone (O_EXCL), as mkstemp does; unlike
    // mkstemp, with the permissions the umask gives a new file.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporary_name(target);
        _fd = UniqueFd{::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
        if (_fd) {
            _temporary = std::move(name);
            return {};
        }
        if (errno != EEXIST)
            return system_failure(errno);
    }
    return system_failure(EEXIST);
}

Result<void> AtomicFile::write(std::string_view bytes)
{
    if (_in_place) {
        _in_place_text += bytes;
        return {};
    }
    if (!write_all(_fd.get(), as_bytes(bytes)))
        return system_failure(errno);
    return {};
}

Result<void> AtomicFile::commit()
{
    if (_in_place) {
        _in_place = false;
        return write_in_place(_path, std::exchange(_in_place_text, {}));
    }
    // Synced before the rename: after a crash the name holds the old text or the new, whole.
    if (::fsync(_fd.get()) != 0)
        return system_failure(errno);
    _fd.reset();
    if (::rename(_temporary.c_str(), _path.c_str()) != 0)
        return system_failure(errno);
    _temporary.clear();
    UniqueFd directory{::open(directory_of(_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (directory)
        ::fsync(directory.get()); // the rename itself; the file is whole either way
    return {};
}

void AtomicFile::discard()
{
    _fd.reset();
    if (!_temporary.empty())
        ::unlink(_temporary.c_str());
    _temporary.clear();
    _in_place = false;
    _in_place_text.clear();
}
