/*
 * Trims ASCII whitespace at both ends, drops one plus sign and has std::from_chars read the rest
 * in base 10, whatever the locale. Failures quote the text as typed, before trimming.
 */
#include "core/text/decimal_text.h"

#include "core/text/ascii_space.h"

#include <charconv>

Result<std::int64_t> parse_decimal_text(std::string_view text)
{
    std::string_view digits = text;
    while (!digits.empty() && is_ascii_space(digits.front()))
        digits.remove_prefix(1);
    while (!digits.empty() && is_ascii_space(digits.back()))
        digits.remove_suffix(1);

    const Failure refusal{"invalid decimal number: '" + std::string(text) + "'"};
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1); // from_chars takes '-' but not '+'
    if (digits.empty() || digits.front() == '+')
        return refusal;

    std::int64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, error] = std::from_chars(digits.data(), end, value);
    if (error == std::errc::result_out_of_range)
        return Failure{"number out of range: '" + std::string(text) + "'"};
    // from_chars stops quietly at the first character it cannot use: "12a" gives 12 with ptr at
    // the 'a', so ptr must have reached the end.
    if (error != std::errc() || ptr != end)
        return refusal;
    return value;
}
