#pragma once

#include "core/base/traffic.h"
#include "core/log/log_render.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The log as a record to keep: the traffic and the status lines rendered as the log renders them,
// each line led by its local date, time and direction instead of the time alone
// ("2026-12-17 10:38:20.554 RX 4F 4B", "... TX ...", "... -- Disconnected."). Plain UTF-8: a
// byte that is not UTF-8 shows as U+FFFD, as in a saved log. A line that runs on over several
// events keeps the date of its first. The transports' status lines ("[Connection Closed]") are
// dated too, with the time they were raised. Capture to File writes it as the traffic comes; Save
// Log As writes it from the session's record. One thread at a time.
class DatedLog {
public:
    // One traffic event ("info" included) as the log shows it in format, appended to out.
    void event(Direction direction, std::span<const std::uint8_t> bytes,
        std::chrono::system_clock::time_point time, DisplayFormat format, std::string& out);
    // A status line (whole: a line feed follows when it lacks one), or a piece of one.
    void status(std::string_view text, bool whole, std::chrono::system_clock::time_point time,
        std::string& out);

private:
    std::string_view _prefix(Direction direction, std::chrono::system_clock::time_point time);

    LogLineState _line_state;
    // The last prefix made, by its second: events of one second share all but the milliseconds.
    std::chrono::system_clock::time_point _prefix_second =
        std::chrono::system_clock::time_point::min();
    std::string _prefix_text;
};
