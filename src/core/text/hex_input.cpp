/*
 * Reads typed hexadecimal in two stages: the separators are stripped into a new string, then one
 * pass over that string pairs its digits into bytes. The first bad character ends the parse with a
 * failure, so no partial bytes are returned.
 */
#include "core/text/hex_input.h"

#include "core/text/ascii_space.h"
#include "core/text/hex_digits.h"
#include "core/text/utf8.h"

#include <cstdio>
#include <optional>

namespace {

// The order of the passes decides what is accepted. "0 x41" loses its blank, then its prefix, and
// leaves "41"; "0,x41" loses its comma only after the prefix pass, so "0x41" remains and its 'x'
// is refused at position 1.
std::string strip_separators(std::string_view text)
{
    std::string no_blanks;
    no_blanks.reserve(text.size());
    for (char c : text) {
        if (c != ' ')
            no_blanks += c;
    }
    std::string no_prefixes;
    no_prefixes.reserve(no_blanks.size());
    for (std::size_t i = 0; i < no_blanks.size(); ++i) {
        if (no_blanks[i] == '0' && i + 1 < no_blanks.size() && no_blanks[i + 1] == 'x')
            ++i;
        else
            no_prefixes += no_blanks[i];
    }
    std::string no_commas;
    no_commas.reserve(no_prefixes.size());
    for (char c : no_prefixes) {
        if (c != ',')
            no_commas += c;
    }
    return no_commas;
}

// A character as the user would recognise it: itself when printable, else its code.
std::string describe_character(std::string_view text, std::size_t at)
{
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte < 0x7F)
        return "'" + std::string(1, text[at]) + "'";
    // Control characters would be invisible in the message, so a tab shows as U+0009.
    if (byte < 0x80) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", byte);
        return code;
    }
    std::size_t end = at + 1;
    while (end < text.size() && is_utf8_continuation(text[end]))
        ++end;
    return "'" + std::string(text.substr(at, end - at)) + "'";
}

} // namespace

Result<Bytes> parse_hex_input(std::string_view text)
{
    const std::string digits = strip_separators(text);
    Bytes bytes;
    std::size_t position = 0; // in characters, for the message
    int high = -1; // the first digit of a pair, while one is open
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const char c = digits[i];
        // Only the first byte of a UTF-8 character is judged and counted, which keeps position in
        // characters while i counts bytes.
        if (is_utf8_continuation(c))
            continue;
        const auto value = hex_digit_value(c);
        if (value) {
            if (high >= 0) {
                // For "4a", high is 4 and the value 10, which gives 0x4A.
                bytes.push_back(static_cast<std::uint8_t>(high << 4 | *value));
                high = -1;
            } else {
                high = *value;
            }
        } else if (high >= 0 || !is_ascii_space(c)) {
            // With a pair open even whitespace ends up here, so "4\t1" is refused at position 1.
            return Failure{"non-hexadecimal character " + describe_character(digits, i)
                + " at position " + std::to_string(position)};
        }
        ++position;
    }
    if (high >= 0)
        return Failure{"odd number of hexadecimal digits"};
    return bytes;
}
