// The send bar's hexadecimal grammar against a reference written another way: after the removals
// the text must be hexadecimal digits in even number, with whitespace only where an even number
// of digits stands before it. Whatever it accepts must read back the same from its own rendering.
#include "core/text/hex_input.h"
#include "core/text/utf8.h"
#include "fuzz_check.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::string without_char(std::string_view text, char removed)
{
    std::string out;
    for (char c : text) {
        if (c != removed)
            out += c;
    }
    return out;
}

std::string without_prefixes(std::string_view text)
{
    std::string out;
    while (!text.empty()) {
        if (text.starts_with("0x")) {
            text.remove_prefix(2);
        } else {
            out += text.front();
            text.remove_prefix(1);
        }
    }
    return out;
}

bool is_hex(char c)
{
    return std::string_view("0123456789abcdefABCDEF").find(c) != std::string_view::npos;
}

bool is_other_whitespace(char c)
{
    return std::string_view("\t\n\v\f\r").find(c) != std::string_view::npos;
}

struct Reference {
    bool ok = false;
    std::string digits; // all hexadecimal digits, in order
    std::optional<std::size_t> fault_position; // in characters; none for an odd digit count
};

Reference reference_parse(std::string_view typed)
{
    const std::string left = without_char(without_prefixes(without_char(typed, ' ')), ',');
    Reference ref;
    std::size_t characters = 0;
    for (char c : left) {
        if (is_utf8_continuation(c))
            continue;
        const bool splits_pair = is_other_whitespace(c) && ref.digits.size() % 2 == 1;
        if (splits_pair || (!is_hex(c) && !is_other_whitespace(c))) {
            ref.fault_position = characters;
            return ref;
        }
        if (is_hex(c))
            ref.digits += c;
        ++characters;
    }
    ref.ok = ref.digits.size() % 2 == 0;
    return ref;
}

std::string render(const Bytes& bytes, const char* format, const char* separator)
{
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char pair[8];
        std::snprintf(pair, sizeof pair, format, bytes[i]);
        if (i > 0)
            out += separator;
        out += pair;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The entry hands over UTF-8: whatever the user typed, it is well formed.
    const std::string typed = utf8_with_replacement({data, size});
    const Result<Bytes> parsed = parse_hex_input(typed);
    const Reference ref = reference_parse(typed);

    require(parsed.ok() == ref.ok, "acceptance agrees with the reference");
    if (!parsed) {
        const std::string& error = parsed.error();
        if (ref.fault_position) {
            const std::string where = " at position " + std::to_string(*ref.fault_position);
            require(error.starts_with("non-hexadecimal character ") && error.ends_with(where),
                "the fault is named at the reference's position");
        } else {
            require(error == "odd number of hexadecimal digits", "odd count is named");
        }
        return 0;
    }
    const Bytes& bytes = *parsed;
    require(bytes.size() * 2 == ref.digits.size(), "every pair is one byte");
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto value = std::stoul(ref.digits.substr(2 * i, 2), nullptr, 16);
        require(bytes[i] == value, "each byte is its pair's value");
    }
    for (const auto& [format, separator] : {std::pair{"%02X", " "}, std::pair{"0x%02x", ","}}) {
        const Result<Bytes> again = parse_hex_input(render(bytes, format, separator));
        require(again && *again == bytes, "the bytes' own rendering reads back");
    }
    return 0;
}
