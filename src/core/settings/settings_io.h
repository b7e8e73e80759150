#pragma once

#include "core/base/result.h"

#include <cstddef>
#include <optional>
#include <string>

// The settings file's calls to the file system, one file per platform.

// The whole text of the regular file at path; nullopt when there is no file. Only a regular file
// of at most max_bytes is read: anything else fails with the platform's text.
Result<std::optional<std::string>> read_settings_text(
    const std::string& path, std::size_t max_bytes);

// Copies the regular file at path to the first free name of path.bad, path.1.bad, ...; gives that
// name, or an empty one when path names no regular file and there is nothing to keep.
Result<std::string> keep_copy_beside(const std::string& path);

// Removes the file at path, if it can.
void remove_file(const std::string& path);
