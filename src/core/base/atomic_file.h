#pragma once

#include "core/base/result.h"
#include "core/base/unique_fd.h"

#include <string>
#include <string_view>

// A file that appears whole or not at all. The text goes to a new temporary file beside the
// target; commit() syncs it to the disk and renames it over the target, in one step the file
// system keeps whole. Until then, and if anything fails, an older file of that name stays as it
// was; a file that is not committed is removed. Errors come back as the platform's text. One
// thread at a time; it may be another thread than the one that made it.
class AtomicFile {
public:
    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile() { discard(); }

    Result<void> open(const std::string& path);
    Result<void> write(std::string_view bytes);
    Result<void> commit();
    // Removes the temporary file, if one is still there.
    void discard();

private:
    UniqueFd _fd;
    std::string _path;
    std::string _temporary;
};
