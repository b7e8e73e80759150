#pragma once

#include <QString>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

// The store's UTF-8 as Qt's text.
inline QString from_utf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A 64-bit position as the int Qt's accessibility events take, the last one where it is past them.
inline int clamp_to_int(std::uint64_t value)
{
    return static_cast<int>(std::min<std::uint64_t>(value, std::numeric_limits<int>::max()));
}
