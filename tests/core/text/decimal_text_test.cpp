/*
 * Runs a table of typed texts through parse_decimal_text, which gives either a 64-bit number or a
 * reason. Blanks around the number, leading zeros and one sign are accepted; the long row of nines
 * is refused because it exceeds the 64-bit range.
 */
#include "core/text/decimal_text.h"

#include <gtest/gtest.h>

#include <optional>

TEST(DecimalTextTest, ReadsTypedNumbersAndDescribesTheRest)
{
    struct Case {
        const char* input;
        std::optional<std::int64_t> value; // nullopt: refused, with the text quoted in the reason
    };
    const Case cases[] = {
        {"115200", 115200},
        {" 05020 ", 5020},
        {"\t8\n", 8},
        {"+7", 7},
        {"-1", -1},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"12a", std::nullopt},
        {"0x10", std::nullopt},
        {"1 2", std::nullopt},
        {"++1", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const auto parsed = parse_decimal_text(c.input);
        ASSERT_EQ(parsed.ok(), c.value.has_value()) << (parsed ? "accepted" : parsed.error());
        if (c.value) {
            EXPECT_EQ(*parsed, *c.value);
        } else {
            // The reason must quote the input exactly as typed, blanks included.
            EXPECT_NE(parsed.error().find("'" + std::string(c.input) + "'"), std::string::npos);
        }
    }
}
