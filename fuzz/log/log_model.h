#pragma once

#include "core/log/log_render.h"
#include "core/text/cell_width.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The log kept as plainly as it can be: one entry per character with its colour, line feeds
// included (a line feed's colour is the colour its line ends in). Positions count UTF-16 units, as
// the store's do; lines, cells and rows are worked out afresh from the characters whenever they
// are asked for. It decodes only the well-formed UTF-8 the fuzz targets write, by itself, apart
// from the code it checks.
class LogModel {
public:
    struct Char {
        char32_t code;
        LogTag tag;
    };
    // One line as the characters give it: [begin, end) of chars, without its line feed.
    struct Line {
        std::size_t begin;
        std::size_t end;
        std::uint64_t start; // UTF-16 position
        std::uint64_t units;
        bool closed;
        LogTag end_tag;
    };

    static std::vector<Char> decode(std::string_view utf8, LogTag tag)
    {
        std::vector<Char> out;
        for (std::size_t i = 0; i < utf8.size();) {
            const auto lead = static_cast<std::uint8_t>(utf8[i]);
            const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            char32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
            for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k)
                code = (code << 6) | (static_cast<std::uint8_t>(utf8[i + k]) & 0x3Fu);
            out.push_back({code, tag});
            i += length;
        }
        return out;
    }
    static void encode(char32_t code, std::string& out)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    static std::uint64_t units_of(char32_t code) { return code >= 0x10000 ? 2 : 1; }

    const std::vector<Char>& chars() const { return _chars; }
    std::uint64_t units() const { return _units; }

    void clear()
    {
        _chars.clear();
        _units = 0;
    }
    void append(std::string_view utf8, LogTag tag) { insert(_chars.size(), decode(utf8, tag)); }
    void append_runs(const std::vector<LogRun>& runs)
    {
        for (const LogRun& run : runs)
            append(run.text, run.tag);
    }
    // The characters [begin, end) become `text`.
    void replace(std::size_t begin, std::size_t end, const std::vector<Char>& text)
    {
        for (std::size_t i = begin; i < end; ++i)
            _units -= units_of(_chars[i].code);
        _chars.erase(_chars.begin() + static_cast<std::ptrdiff_t>(begin),
            _chars.begin() + static_cast<std::ptrdiff_t>(end));
        insert(begin, text);
    }
    void insert(std::size_t at, const std::vector<Char>& text)
    {
        for (const Char& c : text)
            _units += units_of(c.code);
        _chars.insert(_chars.begin() + static_cast<std::ptrdiff_t>(at), text.begin(), text.end());
    }

    // The character at a UTF-16 position; the count for the end. A position inside a pair of
    // surrogates gives the character it splits.
    std::size_t index_of(std::uint64_t position) const
    {
        std::uint64_t at = 0;
        for (std::size_t i = 0; i < _chars.size(); ++i) {
            if (at >= position)
                return i;
            at += units_of(_chars[i].code);
            if (at > position)
                return i;
        }
        return _chars.size();
    }
    std::uint64_t position_of(std::size_t index) const
    {
        std::uint64_t at = 0;
        for (std::size_t i = 0; i < index; ++i)
            at += units_of(_chars[i].code);
        return at;
    }

    // The position of each character, and of the end.
    std::vector<std::uint64_t> positions() const
    {
        std::vector<std::uint64_t> out;
        out.reserve(_chars.size() + 1);
        std::uint64_t at = 0;
        for (const Char& c : _chars) {
            out.push_back(at);
            at += units_of(c.code);
        }
        out.push_back(at);
        return out;
    }

    std::vector<Line> lines() const
    {
        std::vector<Line> out;
        Line line{0, 0, 0, 0, false, LogTag::rx};
        for (std::size_t i = 0; i < _chars.size(); ++i) {
            if (_chars[i].code != '\n') {
                line.units += units_of(_chars[i].code);
                continue;
            }
            line.end = i;
            line.closed = true;
            line.end_tag = _chars[i].tag;
            out.push_back(line);
            line = {i + 1, i + 1, out.back().start + out.back().units + 1, 0, false, LogTag::rx};
        }
        line.end = _chars.size();
        out.push_back(line);
        return out;
    }

    // The characters [begin, end) as runs of one colour, neighbours of one colour joined.
    std::vector<LogRun> runs(std::size_t begin, std::size_t end) const
    {
        std::vector<LogRun> out;
        for (std::size_t i = begin; i < end; ++i) {
            if (out.empty() || out.back().tag != _chars[i].tag)
                out.push_back({{}, _chars[i].tag});
            encode(_chars[i].code, out.back().text);
        }
        return out;
    }
    std::string text(std::size_t begin, std::size_t end) const
    {
        std::string out;
        for (std::size_t i = begin; i < end; ++i)
            encode(_chars[i].code, out);
        return out;
    }

    // The cells each character of a line takes, from the line's start: tabs reach the next
    // multiple of eight.
    std::vector<std::uint64_t> cell_widths(const Line& line) const
    {
        std::vector<std::uint64_t> widths;
        std::uint64_t cell = 0;
        for (std::size_t i = line.begin; i < line.end; ++i) {
            const char32_t code = _chars[i].code;
            const std::uint64_t width =
                code == '\t' ? 8 - cell % 8 : static_cast<std::uint64_t>(cell_width(code));
            widths.push_back(width);
            cell += width;
        }
        return widths;
    }

    // What the cells [first, last) of a line show, as one row: a character in the row its first
    // cell is in, a tab as the blanks of its cells in the row, a zero-width character with the
    // character before it (those that lead the line, in the row that starts the line).
    std::string row_text(const Line& line, std::uint64_t first, std::uint64_t last) const
    {
        const std::vector<std::uint64_t> widths = cell_widths(line);
        std::string out;
        std::uint64_t cell = 0;
        for (std::size_t i = line.begin; i < line.end; ++i) {
            const std::uint64_t width = widths[i - line.begin];
            const char32_t code = _chars[i].code;
            if (code == '\t') {
                const std::uint64_t from = std::max(cell, first);
                const std::uint64_t to = std::min(cell + width, last);
                if (from < to)
                    out.append(static_cast<std::size_t>(to - from), ' ');
            } else if (width == 0 ? (cell > first || first == 0) && cell <= last
                                  : cell >= first && cell < last) {
                encode(code, out);
            }
            cell += width;
        }
        return out;
    }

private:
    std::vector<Char> _chars;
    std::uint64_t _units = 0;
};
