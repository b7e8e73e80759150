#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The time of day the log shows before each line: "HH:MM:SS.mmm " in local time, a blank after
// it. The renderer writes it, the store keeps it as a number of milliseconds and writes it back,
// and the feed rewrites its digits event by event, so all of them use these.
constexpr std::size_t timestamp_chars = 13;
constexpr std::uint32_t day_ms = 86'400'000;

// Writes the text of a time of day, given in milliseconds since midnight (below day_ms).
void write_timestamp(std::uint32_t ms_of_day, std::span<char, timestamp_chars> text);
// Rewrites only the milliseconds (below 1000) of such a text: within one second, the rest stays.
void write_timestamp_millis(std::uint32_t millis, std::span<char, timestamp_chars> text);

std::string format_timestamp(std::uint32_t ms_of_day);
// A moment as the clock on the wall showed it. The milliseconds are cut, not rounded, and stay
// positive before 1970: a moment 250 ms before a second shows that second's predecessor and .750.
std::string format_timestamp(std::chrono::system_clock::time_point when);
// The same moment with its local date before it: "YYYY-MM-DD HH:MM:SS.mmm ".
std::string format_dated_timestamp(std::chrono::system_clock::time_point when);

// The milliseconds since midnight that a text of exactly that form shows; nothing for any other
// text, for a leap second (23:59:60 stays text) and for hours past 23 or minutes past 59.
std::optional<std::uint32_t> parse_timestamp(std::string_view text);
