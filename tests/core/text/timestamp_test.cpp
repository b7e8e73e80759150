/*
 * Checks the text form of a time of day in both directions, the in-place rewrite of its
 * milliseconds, and the texts the parser turns down. The form is thirteen characters, hh:mm:ss.mmm
 * and a closing blank. Formatting starts either from milliseconds since midnight or from a clock
 * moment; the second depends on the process's time zone, which a guard object pins to UTC for that
 * test alone.
 */
#include "core/text/timestamp.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace {

// Local time is UTC while it lives, so that a moment has one text everywhere.
class UtcZone {
public:
    UtcZone()
    {
        // Copied into a string because the setenv below may invalidate the pointer getenv
        // returned.
        if (const char* zone = ::getenv("TZ"))
            _saved = zone;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    ~UtcZone()
    {
        if (_saved)
            ::setenv("TZ", _saved->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, which the destructor restores by unsetting it; a TZ set to
    // "" is kept as a value.
    std::optional<std::string> _saved;
};

} // namespace

TEST(TimestampTest, FormatsAndReadsTimesOfDay)
{
    struct Case {
        const char* text;
        std::uint32_t ms_of_day;
    };
    const Case cases[] = {
        {"00:00:00.000 ", 0},
        {"23:59:59.999 ", day_ms - 1},
        {"12:34:56.789 ", ((12 * 60 + 34) * 60 + 56) * 1000 + 789},
        {"09:05:03.040 ", ((9 * 60 + 5) * 60 + 3) * 1000 + 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_timestamp(c.ms_of_day), c.text);
        EXPECT_EQ(parse_timestamp(c.text), c.ms_of_day);
    }
}

TEST(TimestampTest, FormatsMomentsInLocalTimeWithMillisecondsCut)
{
    using namespace std::chrono;
    const UtcZone utc;
    struct Case {
        const char* name;
        system_clock::time_point when;
        const char* text;
    };
    const system_clock::time_point epoch{};
    // Moments before the epoch must round down, not towards zero: -750 ms is 86400000 - 750 =
    // 86399250 ms into the previous day, 23:59:59.250.
    const Case cases[] = {
        {"midnight", epoch + days(19000), "00:00:00.000 "},
        {"last moment of a day", epoch + days(19001) - microseconds(1), "23:59:59.999 "},
        {"before 1970", epoch - milliseconds(750), "23:59:59.250 "},
        {"a day before 1970", epoch - days(1) + hours(13) + milliseconds(1), "13:00:00.001 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_timestamp(c.when), c.text);
    }
}

TEST(TimestampTest, RewritesOnlyTheMilliseconds)
{
    std::string text = format_timestamp(std::uint32_t{((23 * 60 + 59) * 60 + 59) * 1000});
    // 7 must come out padded as 007, with the seconds and the closing blank untouched.
    write_timestamp_millis(7, std::span<char, timestamp_chars>(text.data(), timestamp_chars));
    EXPECT_EQ(text, "23:59:59.007 ");
}

TEST(TimestampTest, RefusesOtherTexts)
{
    const char* const texts[] = {
        "",
        "00:00:00.000", // no blank after it
        "00:00:00.000  ",
        "24:00:00.000 ",
        "23:60:00.000 ",
        "23:59:60.000 ", // a leap second stays text
        "2:00:00.000  ",
        "00-00-00.000 ",
        "00:00:00,000 ",
        "0a:00:00.000 ",
        "00:00:00.00x ",
        "00:00:00.000x",
        " 0:00:00.000 ",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_timestamp(text), std::nullopt);
    }
}
