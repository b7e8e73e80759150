#pragma once

#include "core/base/traffic.h"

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

// Appends text in tag's colour to the runs, joining it to the last run when that has the same
// colour. Empty text adds nothing.
void append_run(std::vector<LogRun>& out, std::string_view text, LogTag tag);

// Only the exact text "ASCII" selects text display; anything else shows hexadecimal pairs.
enum class DisplayFormat : std::uint8_t { hex, text };

DisplayFormat display_format_from_text(std::string_view format_text);

// What a piece of a line shows: its positions (UTF-16 units), and the cell after it when it starts
// at cell `from_cell` of its line; whether it holds a tab, whose cells depend on where it falls.
struct PieceCount {
    std::uint64_t chars;
    std::uint64_t cells_after;
    std::uint64_t from_cell;
    bool tabs;
};

// Where the line state writes the log: text in one colour, or bytes to be shown as hexadecimal
// pairs. Text is UTF-8 in which replacement_mark (utf8.h) may stand for U+FFFD, as the line state
// writes what it decoded from traffic, and may hold line feeds anywhere. A store that keeps the
// bytes once implements this; RunCollector below turns it into runs of finished text.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write_text(std::string_view utf8, LogTag tag) = 0;
    // Two upper-case digits per byte, one blank between neighbours, nothing around them.
    virtual void write_hex(std::span<const std::uint8_t> bytes, LogTag tag) = 0;
    // A piece of a line, without line feeds: the prefix in the timestamp colour first (when not
    // empty), then the piece, then a line feed in the piece's colour when `closes`. A store can
    // take a whole line in one step this way; by default it is written as those three texts.
    // `counted`, when given, is what the piece shows as it was counted while it was decoded.
    virtual void write_line_piece(std::string_view piece, LogTag tag, std::string_view prefix,
        bool closes, const PieceCount* counted);
};

// Collects what is written as runs, in plain UTF-8; neighbouring pieces in one colour become one
// run.
class RunCollector : public LogSink {
public:
    explicit RunCollector(std::vector<LogRun>& out) : _out(out) {}
    void write_text(std::string_view utf8, LogTag tag) override;
    void write_hex(std::span<const std::uint8_t> bytes, LogTag tag) override;

private:
    std::vector<LogRun>& _out;
};

// Appends the hexadecimal pairs of bytes to out ("01 FF"), without a line feed.
void append_hex_pairs(std::span<const std::uint8_t> bytes, std::string& out);

// The log's line state, shared by every direction: whether the next text starts a new line. It is
// the only state besides the text; clearing the log leaves it alone.
class LogLineState {
public:
    bool is_new_line() const { return _is_new_line; }

    // A piece of a line: the prefix goes first when a new line starts.
    void log_stream(std::string_view text, LogTag tag, std::string_view prefix, LogSink& out);
    // A whole line: a line feed is added when the message lacks one.
    void log_message(std::string_view message, LogTag tag, std::string_view prefix, LogSink& out);
    // One traffic event as the log shows it. prefix is the event's timestamp prefix.
    void render_event(Direction direction, std::span<const std::uint8_t> raw_data,
        std::string_view prefix, DisplayFormat format, LogSink& out);

    // Moves on as render_event would, writing nothing: for events dropped unseen (Clear Log drops
    // what was raised before the click), so the line that follows starts where it would have.
    void skip_event(
        Direction direction, std::span<const std::uint8_t> raw_data, DisplayFormat format);

    // The same, appending runs to out.
    void log_stream(
        std::string_view text, LogTag tag, std::string_view prefix, std::vector<LogRun>& out);
    void log_message(
        std::string_view message, LogTag tag, std::string_view prefix, std::vector<LogRun>& out);
    void render_event(Direction direction, std::span<const std::uint8_t> raw_data,
        std::string_view prefix, DisplayFormat format, std::vector<LogRun>& out);

private:
    void _start_line(std::string_view prefix, LogSink& out);
    void _write_piece(std::string_view piece, bool closes, const PieceCount* counted, LogTag tag,
        std::string_view prefix, LogSink& out);
    void _write_ascii_lines(
        std::string_view rest, LogTag tag, std::string_view prefix, LogSink& out);

    static constexpr std::size_t decode_buffer_bytes = 65536;

    bool _is_new_line = true;
    std::string _decoded; // room for text to be decoded into, not what it holds
};
