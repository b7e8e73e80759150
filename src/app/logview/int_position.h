#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

// A 64-bit position as the int Qt's accessibility events take, the last one where it is past them.
inline int clamp_to_int(std::uint64_t value)
{
    return static_cast<int>(std::min<std::uint64_t>(value, std::numeric_limits<int>::max()));
}
