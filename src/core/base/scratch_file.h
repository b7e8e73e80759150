#pragma once

#include "core/base/result.h"
#ifdef _WIN32
#include "core/base/win32/unique_handle.h"
#else
#include "core/base/unique_fd.h"
#endif

#include <cstdint>
#include <span>

// A file for the program's own use while it runs, in the system's directory for temporary files.
// It has no name in that directory (or loses it when closed), so nothing of it outlives the
// process, however the process ends. Bytes go on at the end and are read back from anywhere: one
// thread at a time appends, and any thread may read what an append already finished. Errors come
// back as the platform's text.
class ScratchFile {
public:
    static Result<ScratchFile> create();

    Result<void> append(std::span<const std::uint8_t> bytes);
    // Fills buffer from offset on; a range past what was appended is an error.
    Result<void> read(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
    std::uint64_t size() const { return _size; }

private:
#ifdef _WIN32
    explicit ScratchFile(UniqueHandle file) : _file(std::move(file)) {}
    UniqueHandle _file;
#else
    explicit ScratchFile(UniqueFd fd) : _fd(std::move(fd)) {}
    UniqueFd _fd;
#endif
    std::uint64_t _size = 0;
};
