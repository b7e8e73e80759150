#pragma once

#include <cstddef>
#include <string_view>

#ifndef _WIN32
#include <string.h>
#endif

// The first place where needle occurs in [at, at + length), or null. The C library's memmem where
// there is one (glibc's searches long needles in linear time); Windows has none, and the standard
// library's search takes its place.
inline const char* find_bytes(const char* at, std::size_t length, std::string_view needle)
{
#ifdef _WIN32
    const std::string_view haystack(at, length);
    const std::size_t found = haystack.find(needle);
    return found == std::string_view::npos ? nullptr : at + found;
#else
    return static_cast<const char*>(::memmem(at, length, needle.data(), needle.size()));
#endif
}
