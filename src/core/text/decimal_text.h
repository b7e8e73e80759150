#pragma once

#include "core/base/result.h"

#include <cstdint>
#include <string>
#include <string_view>

// A number typed into the window: decimal digits, optionally surrounded by whitespace, leading
// zeros allowed ("  05020 "). Gives the value, or a description of why the text is no number.
Result<std::int64_t> parse_decimal_text(std::string_view text);
