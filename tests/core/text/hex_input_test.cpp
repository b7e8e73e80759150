/*
 * Checks how parse_hex_input turns typed text into bytes, with a table of single cases and a round
 * trip over every byte value. The cases fix the order of the steps: "0x" prefixes go first, in one
 * pass, then blanks and commas, and only then are digits paired. Error positions count characters
 * in what is left.
 */
#include "core/text/hex_input.h"

#include <gtest/gtest.h>

#include <optional>

TEST(HexInputTest, AcceptsSeparatorsAndRejectsBrokenPairs)
{
    struct Case {
        const char* name;
        const char* input;
        std::optional<Bytes> expected; // nullopt: refused
        const char* error = ""; // part of the description when refused
    };
    // In "00xx" the pass removes the middle "0x" and leaves a new one, whose x is refused at
    // position 1. "0x01, 0G" shrinks to "010G", which puts the G at position 3. One literal is
    // split after \xA9 because a hex escape would otherwise take the following 1 as another digit.
    const Case cases[] = {
        {"blank-separated pairs", "01 02 0A", Bytes{0x01, 0x02, 0x0A}},
        {"0x prefixes and commas", "0x01,0x02,0x0A", Bytes{0x01, 0x02, 0x0A}},
        {"run of digits, either case", "01020a", Bytes{0x01, 0x02, 0x0A}},
        {"upper and lower case digits", "aBcD", Bytes{0xAB, 0xCD}},
        {"blanks go before pairing", "1 2", Bytes{0x12}},
        {"prefix removal is one pass", "0x0x01", Bytes{0x01}},
        {"a removal does not form a new prefix", "00xx", std::nullopt, "'x' at position 1"},
        {"upper-case X stays", "0X01", std::nullopt, "'X' at position 1"},
        {"lone prefix gives nothing", "0x", Bytes{}},
        {"only separators", " , ,0x", Bytes{}},
        {"tab and line feed between pairs", "01\t02\n03", Bytes{0x01, 0x02, 0x03}},
        {"tab inside a pair", "0\t1", std::nullopt, "U+0009 at position 1"},
        {"odd digit count", "012", std::nullopt, "odd number of hexadecimal digits"},
        {"position counts after removals", "0x01, 0G", std::nullopt, "'G' at position 3"},
        {"comma removed after prefixes", "0,x1", std::nullopt, "'x' at position 1"},
        {"non-ASCII character counted as one",
            "\xC3\xA9"
            "1",
            std::nullopt, "'\xC3\xA9' at position 0"},
        {"non-ASCII character inside a pair", "1\xC3\xA9", std::nullopt,
            "'\xC3\xA9' at position 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<Bytes> parsed = parse_hex_input(c.input);
        EXPECT_EQ(parsed.ok(), c.expected.has_value());
        // Both sides are checked, so a wrongly accepted text fails above without an empty optional
        // being read here.
        if (parsed && c.expected) {
            EXPECT_EQ(*parsed, *c.expected);
        } else if (!parsed) {
            EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
        }
    }
}

TEST(HexInputTest, EveryByteValueRoundTrips)
{
    std::string text;
    Bytes all;
    static constexpr char digits[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<std::uint8_t>(b));
        text += digits[b >> 4];
        text += digits[b & 15];
        // Alternating separators give "00 0x01,02 0x03," and so on. The text ends with a comma,
        // which must not add a byte.
        text += b % 2 ? "," : " 0x";
    }
    const Result<Bytes> parsed = parse_hex_input(text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, all);
}
