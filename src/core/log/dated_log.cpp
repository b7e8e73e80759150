/*
 * Renders events and status lines to plain text, each line led by date, time and direction. Both
 * entry points build a prefix and pass it, with a sink that appends to the caller's string, to the
 * shared _line_state. That state carries an unfinished line from one call to the next, so calls
 * must come in log order.
 */
#include "core/log/dated_log.h"

#include "core/text/timestamp.h"
#include "core/text/utf8.h"

namespace {

constexpr std::size_t date_chars = 11; // "YYYY-MM-DD "
constexpr std::size_t direction_chars = 3;

// Each mark must be exactly direction_chars long, since _prefix() overwrites one with another in
// place.
std::string_view direction_mark(Direction direction)
{
    switch (direction) {
    case Direction::rx:
        return "RX ";
    case Direction::tx:
        return "TX ";
    case Direction::info:
        break;
    }
    return "-- ";
}

// Plain text of every piece, as Save Log As writes the log.
class TextSink : public LogSink {
public:
    explicit TextSink(std::string& out) : _out(out) {}
    void write_text(std::string_view utf8, LogTag) override { append_unmarked(utf8, _out); }
    void write_hex(std::span<const std::uint8_t> bytes, LogTag) override
    {
        append_hex_pairs(bytes, _out);
    }

private:
    std::string& _out;
};

} // namespace

void DatedLog::event(Direction direction, std::span<const std::uint8_t> bytes,
    std::chrono::system_clock::time_point time, DisplayFormat format, std::string& out)
{
    TextSink sink(out);
    // Status text ignores format: it is text, never hex, and is made valid UTF-8 first.
    if (direction == Direction::info) {
        // A transport's status line: dated here too, where the log shows it without a time.
        _line_state.log_message(
            utf8_with_replacement(bytes), LogTag::info, _prefix(direction, time), sink);
        return;
    }
    _line_state.render_event(direction, bytes, _prefix(direction, time), format, sink);
}

void DatedLog::status(
    std::string_view text, bool whole, std::chrono::system_clock::time_point time, std::string& out)
{
    TextSink sink(out);
    const std::string_view prefix = _prefix(Direction::info, time);
    if (whole)
        _line_state.log_message(text, LogTag::info, prefix, sink);
    else
        _line_state.log_stream(text, LogTag::info, prefix, sink);
}

// The view returned points into _prefix_text and holds only until the next call.
std::string_view DatedLog::_prefix(Direction direction, std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    const auto second = floor<seconds>(time);
    // The date and time are formatted anew only when the second changes; the "-- " added here
    // reserves room for the mark.
    if (second != _prefix_second) {
        _prefix_text = format_dated_timestamp(second);
        _prefix_text += "-- ";
        _prefix_second = second;
    }
    // Rounding down keeps this within 0 to 999: 10:38:20.554 gives second 10:38:20 and millis 554.
    const auto millis = static_cast<std::uint32_t>(floor<milliseconds>(time - second).count());
    write_timestamp_millis(millis,
        std::span<char, timestamp_chars>(_prefix_text.data() + date_chars, timestamp_chars));
    const std::string_view mark = direction_mark(direction);
    // Replaced on every call, as events within one second may differ in direction; the length
    // stays the same.
    _prefix_text.replace(date_chars + timestamp_chars, direction_chars, mark);
    return _prefix_text;
}
