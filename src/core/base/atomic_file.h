#pragma once

#include "core/base/result.h"
#ifdef _WIN32
#include "core/base/win32/unique_handle.h"
#else
#include "core/base/unique_fd.h"
#endif

#include <string>
#include <string_view>

// A file that appears whole or not at all. The text goes to a new temporary file beside the
// target; commit() syncs it to the disk and renames it over the target, in one step the file
// system keeps whole, then syncs the directory. Until then, and if anything fails, an older file
// of that name stays as it was; a file that is not committed is removed. The replacement keeps
// the permissions of a regular file it replaces. Errors come back as the platform's text. One
// thread at a time; it may be another thread than the one that made it.
class AtomicFile {
public:
    // How a file that is already there is treated. The defaults suit a file the user names in a
    // dialog; a program's own file that the user may also keep elsewhere (behind a link) or lock
    // (without write permission) asks for all of them.
    struct Options {
        // A symbolic link is followed, also one that points at no file yet: the commit replaces
        // the file it points at and the link stays a link. Otherwise the link itself is replaced.
        bool follow_links = false;
        // A file that may not be written is left as it is and open() fails: one the system
        // refuses to write, or one whose mode has no write bit at all (also for root, whom the
        // system lets write anything).
        bool keep_read_only = false;
        // The replacement also takes the old file's owner, where the system lets us, and the
        // permissions of a file of any kind, not only of a regular one.
        bool keep_owner = false;
        // When the directory takes no new file, the file itself is written in place by commit(),
        // should it be writable: the new text goes over the start of the old one, the file is cut
        // to the new length only after that, and what a failed write covered is written back. Not
        // whole after a crash halfway, but whole after any failure the system reports.
        bool in_place_fallback = false;
    };

    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile() { discard(); }

    Result<void> open(const std::string& path, Options options);
    Result<void> open(const std::string& path) { return open(path, Options{}); }
    Result<void> write(std::string_view bytes);
    Result<void> commit();
    // Removes the temporary file, if one is still there.
    void discard();

private:
    Result<void> _open_temporary(const std::string& target);

#ifdef _WIN32
    UniqueHandle _file;
#else
    UniqueFd _fd;
#endif
    std::string _path; // the file the commit replaces
    std::string _temporary;
    bool _in_place = false; // the directory took no new file: the text waits in _in_place_text
    std::string _in_place_text;
};
