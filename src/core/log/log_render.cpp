#include "core/log/log_render.h"

#include "core/log/log_segments.h"
#include "core/text/hex_digits.h"
#include "core/text/utf8.h"

LogTag tag_for(Direction direction)
{
    switch (direction) {
    case Direction::rx:
        return LogTag::rx;
    case Direction::tx:
        return LogTag::tx;
    case Direction::info:
        return LogTag::info;
    }
    return LogTag::info;
}

DisplayFormat display_format_from_text(std::string_view format_text)
{
    return format_text == "ASCII" ? DisplayFormat::text : DisplayFormat::hex;
}

namespace {

// Neighbouring pieces in one colour become one run; an empty piece still starts a run. A
// replacement_mark becomes U+FFFD again.
void collect_run(std::vector<LogRun>& out, std::string_view text, LogTag tag)
{
    if (out.empty() || out.back().tag != tag)
        out.push_back({std::string(), tag});
    append_unmarked(text, out.back().text);
}

} // namespace

void append_hex_pairs(std::span<const std::uint8_t> bytes, std::string& out)
{
    if (bytes.empty())
        return;
    const std::size_t at = out.size();
    out.resize(at + bytes.size() * 3 - 1, ' ');
    char* p = out.data() + at;
    for (std::size_t i = 0; i < bytes.size(); ++i, p += 3) {
        p[0] = hex_high_digit(bytes[i]);
        p[1] = hex_low_digit(bytes[i]);
    }
}

void LogSink::write_line_piece(std::string_view piece, LogTag tag, std::string_view prefix,
    bool closes, const PieceCount* /*counted*/)
{
    if (!prefix.empty())
        write_text(prefix, LogTag::timestamp);
    if (!piece.empty())
        write_text(piece, tag);
    if (closes)
        write_text("\n", tag);
}

void RunCollector::write_text(std::string_view utf8, LogTag tag)
{
    collect_run(_out, utf8, tag);
}

void RunCollector::write_hex(std::span<const std::uint8_t> bytes, LogTag tag)
{
    std::string pairs;
    append_hex_pairs(bytes, pairs);
    collect_run(_out, pairs, tag);
}

void LogLineState::_start_line(std::string_view prefix, LogSink& out)
{
    if (!prefix.empty() && _is_new_line) {
        out.write_text(prefix, LogTag::timestamp);
        _is_new_line = false;
    }
}

void LogLineState::log_stream(
    std::string_view text, LogTag tag, std::string_view prefix, LogSink& out)
{
    _start_line(prefix, out);
    if (!text.empty())
        out.write_text(text, tag);
    if (!text.empty() && text.back() == '\n')
        _is_new_line = true;
}

void LogLineState::log_message(
    std::string_view message, LogTag tag, std::string_view prefix, LogSink& out)
{
    if (!message.empty() && message.back() == '\n') {
        log_stream(message, tag, prefix, out);
        return;
    }
    std::string line(message);
    line += '\n';
    log_stream(line, tag, prefix, out);
}

void LogLineState::render_event(Direction direction, std::span<const std::uint8_t> raw_data,
    std::string_view prefix, DisplayFormat format, LogSink& out)
{
    const LogTag tag = tag_for(direction);
    if (direction == Direction::info) {
        log_message(utf8_with_replacement(raw_data), tag, {}, out);
        return;
    }
    if (format == DisplayFormat::hex) {
        // One line per chunk: the pairs and their line feed, as one piece of the line.
        _start_line(prefix, out);
        out.write_hex(raw_data, tag);
        out.write_text("\n", tag);
        _is_new_line = true;
        return;
    }
    // Carriage returns are dropped and ill-formed UTF-8 replaced. Most traffic is ASCII and is
    // written as it came, a line at a time; a line's carriage returns are dropped as it is written.
    if (is_ascii_without(raw_data, std::nullopt))
        return _write_ascii_lines(as_text(raw_data), tag, prefix, out);
    // Other bytes are decoded a line at a time, and counted as they are (a line feed is never part
    // of a sequence, so a line decodes as it does within the chunk). A chunk as a socket or a port
    // delivers it decodes into the buffer kept for it, readied once; a larger one into a buffer of
    // its own, so none stays held.
    std::string decoded;
    std::string& buffer = raw_data.size() <= decode_buffer_bytes ? _decoded : decoded;
    if (buffer.size() < raw_data.size())
        buffer.resize(raw_data.size());
    std::span<const std::uint8_t> rest = raw_data;
    while (true) {
        const bool at_start = _is_new_line && !prefix.empty();
        const std::uint64_t from_cell = at_start ? prefix.size() : 0;
        const CountedText text = write_line_text(rest, buffer.data(), from_cell, log_tab_cells);
        const bool fed = text.read < rest.size();
        const PieceCount counted{text.units, text.cells_after, from_cell, text.tabs};
        _write_piece(std::string_view(buffer.data(), text.bytes), fed, &counted, tag, prefix, out);
        if (!fed)
            break;
        rest = rest.subspan(text.read + 1);
    }
}

// A piece of a line and whether a line feed closed it: the prefix goes first when it starts a
// line.
void LogLineState::_write_piece(std::string_view piece, bool closes, const PieceCount* counted,
    LogTag tag, std::string_view prefix, LogSink& out)
{
    const bool starts = _is_new_line && !prefix.empty() && !piece.empty();
    if (!piece.empty() || closes)
        out.write_line_piece(piece, tag, starts ? prefix : std::string_view(), closes, counted);
    if (starts)
        _is_new_line = false;
    if (closes)
        _is_new_line = true;
}

void LogLineState::_write_ascii_lines(
    std::string_view rest, LogTag tag, std::string_view prefix, LogSink& out)
{
    std::string without_cr;
    // n line feeds give n + 1 pieces, each written with the line feed that ends it.
    while (true) {
        const std::size_t feed = rest.find('\n');
        std::string_view piece = rest.substr(0, feed);
        if (const std::size_t cr = piece.find('\r'); cr != piece.npos) {
            if (cr + 1 == piece.size()) { // CR LF, as most devices end a line
                piece.remove_suffix(1);
            } else {
                // Copied between the carriage returns, each found as memchr finds a byte.
                without_cr.clear();
                for (std::size_t from = 0; from != piece.npos;) {
                    const std::size_t next = piece.find('\r', from);
                    without_cr.append(piece.substr(from, next - from));
                    from = next == piece.npos ? next : next + 1;
                }
                piece = without_cr;
            }
        }
        const bool closes = feed != std::string_view::npos;
        _write_piece(piece, closes, nullptr, tag, prefix, out);
        if (!closes)
            break;
        rest.remove_prefix(feed + 1);
    }
}

void LogLineState::skip_event(
    Direction direction, std::span<const std::uint8_t> raw_data, DisplayFormat format)
{
    if (direction == Direction::info || format == DisplayFormat::hex) {
        _is_new_line = true; // a status line, or a chunk of pairs: each ends its line
        return;
    }
    // Text: carriage returns are dropped, and a line feed is always a byte of its own, so the last
    // other byte tells how the line ends. Nothing left: the line stays as it was.
    for (auto at = raw_data.rbegin(); at != raw_data.rend(); ++at) {
        if (*at != '\r') {
            _is_new_line = *at == '\n';
            return;
        }
    }
}

void LogLineState::log_stream(
    std::string_view text, LogTag tag, std::string_view prefix, std::vector<LogRun>& out)
{
    RunCollector collector(out);
    log_stream(text, tag, prefix, collector);
}

void LogLineState::log_message(
    std::string_view message, LogTag tag, std::string_view prefix, std::vector<LogRun>& out)
{
    RunCollector collector(out);
    log_message(message, tag, prefix, collector);
}

void LogLineState::render_event(Direction direction, std::span<const std::uint8_t> raw_data,
    std::string_view prefix, DisplayFormat format, std::vector<LogRun>& out)
{
    RunCollector collector(out);
    render_event(direction, raw_data, prefix, format, collector);
}

void append_run(std::vector<LogRun>& out, std::string_view text, LogTag tag)
{
    if (text.empty())
        return;
    if (!out.empty() && out.back().tag == tag)
        out.back().text += text;
    else
        out.push_back({std::string(text), tag});
}
