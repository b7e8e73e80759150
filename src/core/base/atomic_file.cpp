#include "core/base/atomic_file.h"

#include "core/base/system_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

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

} // namespace

Result<void> AtomicFile::open(const std::string& path)
{
    discard();
    // Created as any new file is, the user's umask applied; a file it replaces lends its own
    // permissions, as an editor saving over it would keep them.
    for (int attempt = 0; attempt < 100 && !_fd; ++attempt) {
        _temporary = temporary_name(path);
        _fd = UniqueFd{::open(_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
        if (!_fd && errno != EEXIST)
            return system_failure(errno);
    }
    if (!_fd)
        return system_failure(EEXIST);
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        ::fchmod(_fd.get(), old.st_mode & 07777);
    _path = path;
    return {};
}

Result<void> AtomicFile::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(_fd.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return system_failure(errno);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> AtomicFile::commit()
{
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
}
