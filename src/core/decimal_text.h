#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

// A number typed into the window: decimal digits, optionally surrounded by whitespace, leading
// zeros allowed ("  05020 "). Gives the value, or a description of why the text is no number.
std::variant<std::int64_t, std::string> parse_decimal_text(std::string_view text);
