/*
 * Converts between moments, milliseconds since midnight and the fixed 13-character time text. Both
 * ways of writing a whole time meet in put_fields, which alone sets the layout: a millisecond
 * count is split by division, while a system_clock moment goes through moment_of for its local
 * fields. parse_timestamp is the inverse of write_timestamp for every value below day_ms.
 */
#include "core/text/timestamp.h"

#include "core/base/local_time.h"

#include <cstdio>

namespace {

// Writes `digits` decimal digits of value, the last at text[at + digits - 1].
void put_digits(
    std::span<char, timestamp_chars> text, std::size_t at, std::uint32_t value, std::size_t digits)
{
    // Filled from the right, so short values get leading zeros (7 in three digits is "007") and
    // digits beyond the width are dropped.
    for (std::size_t i = digits; i > 0; --i, value /= 10)
        text[at + i - 1] = static_cast<char>('0' + value % 10);
}

void put_fields(std::span<char, timestamp_chars> text, std::uint32_t hour, std::uint32_t minute,
    std::uint32_t second, std::uint32_t millis)
{
    put_digits(text, 0, hour, 2);
    text[2] = ':';
    put_digits(text, 3, minute, 2);
    text[5] = ':';
    put_digits(text, 6, second, 2);
    text[8] = '.';
    put_digits(text, 9, millis, 3);
    text[12] = ' ';
}

} // namespace

void write_timestamp(std::uint32_t ms_of_day, std::span<char, timestamp_chars> text)
{
    // 3'723'004 gives hour 1, minute 62 % 60 = 2, second 3723 % 60 = 3 and millis 4: "01:02:03.004
    // ". The hour has no modulo, so it relies on ms_of_day being below day_ms.
    put_fields(text, ms_of_day / 3'600'000, ms_of_day / 60'000 % 60, ms_of_day / 1000 % 60,
        ms_of_day % 1000);
}

void write_timestamp_millis(std::uint32_t millis, std::span<char, timestamp_chars> text)
{
    // Offset 9 is the first digit after the '.', as in put_fields.
    put_digits(text, 9, millis, 3);
}

std::string format_timestamp(std::uint32_t ms_of_day)
{
    std::string text(timestamp_chars, ' ');
    write_timestamp(ms_of_day, std::span<char, timestamp_chars>(text.data(), timestamp_chars));
    return text;
}

namespace {

// A tm stops at whole seconds, so the milliseconds travel beside it.
struct LocalMoment {
    tm fields{};
    std::uint32_t millis = 0;
};

LocalMoment moment_of(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    const auto since_epoch = duration_cast<milliseconds>(when.time_since_epoch());
    auto whole_seconds = duration_cast<seconds>(since_epoch);
    auto millis = since_epoch - whole_seconds;
    // duration_cast cuts toward zero, so -250 ms splits into 0 s and -250 ms; borrowing a second
    // makes that -1 s and 750 ms. Without it the cast to unsigned below would wrap.
    if (millis.count() < 0) { // before 1970: keep the milliseconds positive
        whole_seconds -= seconds(1);
        millis += seconds(1);
    }
    const auto t = static_cast<time_t>(whole_seconds.count());
    LocalMoment moment;
    moment.fields = local_time_of(t);
    moment.millis = static_cast<std::uint32_t>(millis.count());
    return moment;
}

std::string timestamp_of(const LocalMoment& local)
{
    // Field by field, so that a leap second shows as the clock shows it (":60").
    std::string text(timestamp_chars, ' ');
    put_fields(std::span<char, timestamp_chars>(text.data(), timestamp_chars),
        static_cast<std::uint32_t>(local.fields.tm_hour),
        static_cast<std::uint32_t>(local.fields.tm_min),
        static_cast<std::uint32_t>(local.fields.tm_sec), local.millis);
    return text;
}

} // namespace

std::string format_timestamp(std::chrono::system_clock::time_point when)
{
    return timestamp_of(moment_of(when));
}

std::string format_dated_timestamp(std::chrono::system_clock::time_point when)
{
    // Date and time come from one conversion, so they cannot fall on different sides of midnight.
    const LocalMoment local = moment_of(when);
    char date[32];
    // tm_year counts from 1900 and tm_mon from 0.
    std::snprintf(date, sizeof date, "%04d-%02d-%02d ", local.fields.tm_year + 1900,
        local.fields.tm_mon + 1, local.fields.tm_mday);
    return date + timestamp_of(local);
}

std::optional<std::uint32_t> parse_timestamp(std::string_view text)
{
    // The length is tested first, which keeps the indexing after it, here and in the loop, within
    // the text.
    if (text.size() != timestamp_chars || text[2] != ':' || text[5] != ':' || text[8] != '.'
        || text[12] != ' ')
        return std::nullopt;
    std::uint32_t fields[4] = {};
    const std::size_t starts[4] = {0, 3, 6, 9};
    const std::size_t lengths[4] = {2, 2, 2, 3};
    for (std::size_t f = 0; f < 4; ++f) {
        for (std::size_t i = 0; i < lengths[f]; ++i) {
            const char c = text[starts[f] + i];
            if (c < '0' || c > '9')
                return std::nullopt;
            // "042" builds up as 0, 4, 42.
            fields[f] = fields[f] * 10 + static_cast<std::uint32_t>(c - '0');
        }
    }
    // The milliseconds need no check, as three digits cannot pass 999; the result therefore stays
    // below day_ms.
    if (fields[0] > 23 || fields[1] > 59 || fields[2] > 59)
        return std::nullopt; // a leap second stays text
    // 01:02:03.004 becomes 62 minutes, 3723 seconds and then 3'723'004 ms.
    return ((fields[0] * 60 + fields[1]) * 60 + fields[2]) * 1000 + fields[3];
}
