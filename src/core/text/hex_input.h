#pragma once

#include "core/base/result.h"
#include "core/base/traffic.h"

#include <string>
#include <string_view>

// The send bar's hexadecimal grammar. Applied in order: every blank is removed; then every "0x"
// (lower-case x only) in one left-to-right pass, so a "0x" that a removal forms stays; then every
// comma. What is left must be pairs of hexadecimal digits in either case; other whitespace may
// stand between pairs but never inside one.
//
// text is UTF-8, as the user typed it. Gives the bytes, or when refused what is wrong and where,
// counted in characters from 0 in the text left after the removals, e.g. "non-hexadecimal
// character 'X' at position 1".
Result<Bytes> parse_hex_input(std::string_view text);
