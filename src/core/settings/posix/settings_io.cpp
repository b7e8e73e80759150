#include "core/settings/settings_io.h"

#include "core/base/posix/posix_io.h"
#include "core/base/system_error.h"
#include "core/base/traffic.h"
#include "core/base/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

Result<std::optional<std::string>> read_settings_text(
    const std::string& path, std::size_t max_bytes)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer, before it is refused below.
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    if (!fd && errno == ENOENT)
        return std::optional<std::string>{};
    if (!fd)
        return system_failure(errno);
    // Only a regular file is read: a FIFO could block the start for ever, and a device such as
    // /dev/zero never ends.
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return system_failure(errno);
    if (S_ISDIR(status.st_mode))
        return system_failure(EISDIR);
    if (!S_ISREG(status.st_mode))
        return Failure{"Not a regular file"};
    if (static_cast<std::size_t>(status.st_size) > max_bytes)
        return system_failure(EFBIG);
    std::string text;
    std::uint8_t buffer[65536];
    for (ssize_t got; (got = read_retrying(fd.get(), buffer)) != 0;) {
        if (got < 0)
            return system_failure(errno);
        text += as_text({buffer, static_cast<std::size_t>(got)});
        if (text.size() > max_bytes) // grew meanwhile
            return system_failure(EFBIG);
    }
    return std::optional<std::string>(std::move(text));
}

Result<std::string> keep_copy_beside(const std::string& path)
{
    // O_NONBLOCK: a FIFO is not waited on; it holds nothing to keep.
    UniqueFd source{::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    if (!source && errno == ENOENT)
        return std::string();
    if (!source)
        return system_failure(errno);
    struct stat status {};
    if (::fstat(source.get(), &status) != 0)
        return system_failure(errno);
    if (!S_ISREG(status.st_mode))
        return std::string();
    constexpr int max_copies = 1000;
    std::string name;
    UniqueFd copy;
    for (int number = 0; number < max_copies && !copy; ++number) {
        name = path + (number == 0 ? "" : "." + std::to_string(number)) + ".bad";
        copy = UniqueFd{::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
            status.st_mode & 0666)};
        if (!copy && errno != EEXIST)
            return system_failure(errno);
    }
    if (!copy)
        return system_failure(EEXIST);
    auto failed = [&name](int error) {
        ::unlink(name.c_str());
        return system_failure(error);
    };
    std::uint8_t buffer[65536];
    for (ssize_t got; (got = read_retrying(source.get(), buffer)) != 0;) {
        if (got < 0 || !write_all(copy.get(), {buffer, static_cast<std::size_t>(got)}))
            return failed(errno);
    }
    // Synced before the save replaces the file: after a crash the copy is there, whole.
    if (::fsync(copy.get()) != 0)
        return failed(errno);
    return name;
}

void remove_file(const std::string& path)
{
    ::unlink(path.c_str());
}
