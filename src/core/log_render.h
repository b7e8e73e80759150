#pragma once

#include "core/traffic.h"

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The log's colour tags: one per direction, and one for the time that leads a line.
enum class LogTag : std::uint8_t { rx, tx, info, timestamp };

LogTag tag_for(Direction direction);

// A piece of text to append at the end of the log in one colour.
struct LogRun {
    std::string text; // UTF-8
    LogTag tag;

    bool operator==(const LogRun&) const = default;
};

// Only the exact text "ASCII" selects text display; anything else shows hexadecimal pairs.
enum class DisplayFormat : std::uint8_t { hex, text };

DisplayFormat display_format_from_text(std::string_view format_text);

// "HH:MM:SS.mmm " in local time: the prefix that leads a line. Milliseconds are truncated.
std::string timestamp_prefix(std::chrono::system_clock::time_point when);

// The log's line state, shared by every direction: whether the next text starts a new line. It is
// the only state besides the text; clearing the log leaves it alone.
class LogLineState {
public:
    bool is_new_line() const { return _is_new_line; }

    // A piece of a line: the prefix goes first when a new line starts. Appends runs to out.
    void log_stream(
        std::string_view text, LogTag tag, std::string_view prefix, std::vector<LogRun>& out);
    // A whole line: a line feed is added when the message lacks one.
    void log_message(
        std::string_view message, LogTag tag, std::string_view prefix, std::vector<LogRun>& out);
    // One traffic event as the log shows it. prefix is the event's timestamp prefix.
    void render_event(Direction direction, std::span<const std::uint8_t> raw_data,
        std::string_view prefix, DisplayFormat format, std::vector<LogRun>& out);

private:
    bool _is_new_line = true;
};
