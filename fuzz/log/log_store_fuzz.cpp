// The store against a plain model of the log (log_model.h), step by step: traffic through the
// line state (rx, tx and status lines, text and hexadecimal display), direct writes of text, pairs,
// times and whole lines, range edits anywhere (between the halves of no character beyond the BMP),
// line edits, the undo and redo of range edits as the editor does them (the removed text put back
// with its colours), and Clear Log. After every step the store's text, lines, positions, colours
// and cells must be the model's.
#include "core/log/log_store.h"
#include "fuzz_check.h"
#include "log/log_model.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The model grows no larger than this many characters: a step that would pass it is skipped.
// Enough for lines well past the size that gets an index of marks.
constexpr std::size_t most_chars = 40'000;

// Pieces of text a step is made of: plain, wide, zero-width, combining, beyond the BMP, tabs,
// line feeds, right-to-left, a carriage return, and times of day (kept as numbers in the timestamp
// colour, the last two not: they are no times).
const char* const pieces[] = {"a", "Zq", " ", "\t", "\n", "\xC3\xA9", "\xE4\xB8\xAD",
    "\xF0\x9F\x98\x80", "\xCC\x81", "\xE2\x80\x8B", "\xEF\xBF\xBD", "\xD7\xA9\xD7\x9C",
    "\xE2\x80\x8F", "\r", "0123456789abcdef", "\n\n", "10:00:00.100 ", "23:59:60.999 ",
    "24:00:00.000 ", "1:00:00.000 "};
const LogTag tags[] = {LogTag::rx, LogTag::tx, LogTag::info, LogTag::timestamp};

LogTag pick_tag(FuzzInput& input)
{
    return tags[input.byte() % 4];
}

// A few pieces, the last one repeated: now and then thousands of times, for a long line.
std::string some_text(FuzzInput& input, bool feeds)
{
    std::string text;
    const int count = input.byte() % 4;
    for (int k = 0; k < count; ++k) {
        const char* piece = pieces[input.byte() % std::size(pieces)];
        if (!feeds && std::string_view(piece).find('\n') != std::string_view::npos)
            piece = "-";
        text += piece;
    }
    if (input.byte() == 0xFF && !text.empty()) {
        const std::string once = text;
        for (int k = 1 + input.byte() * 4; k > 0; --k)
            text += once;
    }
    return text;
}

std::vector<LogRun> some_runs(FuzzInput& input, bool feeds)
{
    std::vector<LogRun> runs;
    for (int k = input.byte() % 3; k > 0; --k)
        append_run(runs, some_text(input, feeds), pick_tag(input));
    return runs;
}

std::size_t chars_in(const std::vector<LogRun>& runs)
{
    std::size_t chars = 0;
    for (const LogRun& run : runs)
        chars += LogModel::decode(run.text, run.tag).size();
    return chars;
}

std::vector<LogModel::Char> model_chars(const std::vector<LogRun>& runs)
{
    std::vector<LogModel::Char> out;
    for (const LogRun& run : runs) {
        const auto chars = LogModel::decode(run.text, run.tag);
        out.insert(out.end(), chars.begin(), chars.end());
    }
    return out;
}

// A character of the model, now and then the end.
std::size_t some_index(FuzzInput& input, const LogModel& model)
{
    const std::size_t count = model.chars().size();
    const std::size_t value = std::size_t{input.byte()} << 8 | input.byte();
    return value % (count + 1);
}

// An edit as the editor keeps it: where it went, what it removed and how much it put in.
struct Step {
    std::uint64_t at;
    std::vector<LogRun> removed;
    std::uint64_t inserted_units;
};

class Run {
public:
    void step(FuzzInput& input)
    {
        const std::uint8_t choice = input.byte();
        switch (choice % 12) {
        case 0:
        case 1:
        case 2:
            return _traffic(input, choice);
        case 3:
            return _write_text(input);
        case 4:
            return _write_hex(input);
        case 5:
            return _write_line_piece(input);
        case 6:
        case 7:
            return _replace_range(input);
        case 8:
            return _line_edit(input);
        case 9:
            return _undo_or_redo(choice / 12 % 2 == 0);
        case 10:
            return choice % 5 == 0 ? _clear() : _traffic(input, choice);
        default:
            return _undo_or_redo(true);
        }
    }

    void check(FuzzInput& input) const;

private:
    bool _room_for(std::size_t chars) const { return _model.chars().size() + chars <= most_chars; }

    void _traffic(FuzzInput& input, std::uint8_t choice)
    {
        const auto direction = static_cast<Direction>(choice / 16 % 3);
        const DisplayFormat format = choice & 0x80 ? DisplayFormat::hex : DisplayFormat::text;
        std::string bytes = input.take(input.byte() % 64);
        if (input.byte() % 8 == 0)
            bytes = some_text(input, true); // text a device prints, now and then a long line
        if (!_room_for(bytes.size() * 3 + 16))
            return;
        const char* const prefix = choice & 0x40 ? "12:34:56.789 " : "12:34:56.790 ";
        const auto raw =
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        _state_for_store.render_event(direction, raw, prefix, format, _store);
        std::vector<LogRun> runs;
        _state_for_model.render_event(direction, raw, prefix, format, runs);
        _model.append_runs(runs);
    }
    void _write_text(FuzzInput& input)
    {
        const std::string text = some_text(input, true);
        const LogTag tag = pick_tag(input);
        if (!_room_for(text.size()))
            return;
        _store.write_text(text, tag);
        _model.append(text, tag);
    }
    void _write_hex(FuzzInput& input)
    {
        const std::string bytes = input.take(input.byte() % 16);
        const LogTag tag = pick_tag(input);
        if (!_room_for(bytes.size() * 3))
            return;
        const auto raw =
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        _store.write_hex(raw, tag);
        std::string pairs;
        append_hex_pairs(raw, pairs);
        _model.append(pairs, tag);
    }
    void _write_line_piece(FuzzInput& input)
    {
        const std::string piece = some_text(input, false);
        const LogTag tag = pick_tag(input);
        const std::uint8_t how = input.byte();
        const std::string prefix = how & 1 ? pieces[16 + how / 2 % 4] : "";
        const bool closes = (how & 2) != 0;
        if (!_room_for(piece.size() + prefix.size() + 1))
            return;
        _store.write_line_piece(piece, tag, prefix, closes, nullptr);
        _model.append(prefix, LogTag::timestamp);
        _model.append(piece, tag);
        if (closes)
            _model.append("\n", tag);
    }
    void _replace_range(FuzzInput& input)
    {
        std::size_t begin = some_index(input, _model);
        std::size_t end = begin;
        const std::uint8_t reach = input.byte();
        if (reach < 128)
            end = std::min(begin + reach % 8, _model.chars().size()); // a key or a word
        else
            end = some_index(input, _model); // a selection
        if (begin > end)
            std::swap(begin, end);
        const std::vector<LogRun> text = some_runs(input, true);
        if (!_room_for(chars_in(text)))
            return;
        _apply(begin, end, text);
        _redo.clear();
    }
    // An edit of [begin, end) of the model's characters, remembered for undo.
    void _apply(std::size_t begin, std::size_t end, const std::vector<LogRun>& text)
    {
        const std::uint64_t at = _model.position_of(begin);
        const std::uint64_t to = at + (_model.position_of(end) - _model.position_of(begin));
        const std::vector<LogModel::Char> inserted = model_chars(text);
        std::uint64_t inserted_units = 0;
        for (const LogModel::Char& c : inserted)
            inserted_units += LogModel::units_of(c.code);
        _undo.push_back({at, _model.runs(begin, end), inserted_units});
        _store.replace_range(at, to, text);
        _model.replace(begin, end, inserted);
    }
    // The last edit turned around: the text it put in becomes the text it removed.
    void _undo_or_redo(bool undo)
    {
        std::vector<Step>& from = undo ? _undo : _redo;
        std::vector<Step>& to = undo ? _redo : _undo;
        if (from.empty())
            return;
        const Step last = from.back();
        from.pop_back();
        const std::size_t begin = _model.index_of(last.at);
        const std::size_t end = _model.index_of(last.at + last.inserted_units);
        require(_model.position_of(begin) == last.at
                && _model.position_of(end) == last.at + last.inserted_units,
            "an edit undone starts and ends between characters");
        const std::vector<LogModel::Char> removed = model_chars(last.removed);
        std::uint64_t units = 0;
        for (const LogModel::Char& c : removed)
            units += LogModel::units_of(c.code);
        to.push_back({last.at, _model.runs(begin, end), units});
        _store.replace_range(last.at, last.at + last.inserted_units, last.removed);
        _model.replace(begin, end, removed);
    }
    // A line's whole text replaced, or a line split in two; the history is forgotten.
    void _line_edit(FuzzInput& input)
    {
        const std::vector<LogModel::Line> lines = _model.lines();
        const LogModel::Line& line = lines[input.byte() % lines.size()];
        const std::size_t number = static_cast<std::size_t>(&line - lines.data());
        const std::vector<LogRun> head = some_runs(input, false);
        const std::uint8_t how = input.byte();
        if (how % 2 == 0) {
            if (!_room_for(chars_in(head)))
                return;
            _store.replace_line(number, head);
            _model.replace(line.begin, line.end, model_chars(head));
        } else {
            const std::vector<LogRun> tail = some_runs(input, false);
            const LogTag end_tag = tags[how / 2 % 4];
            if (!_room_for(chars_in(head) + chars_in(tail) + 1))
                return;
            _store.split_line(number, head, tail, end_tag);
            std::vector<LogModel::Char> text = model_chars(head);
            text.push_back({'\n', end_tag});
            const std::vector<LogModel::Char> after = model_chars(tail);
            text.insert(text.end(), after.begin(), after.end());
            _model.replace(line.begin, line.end, text);
        }
        _undo.clear();
        _redo.clear();
    }
    void _clear()
    {
        _store.clear();
        _model.clear();
        _undo.clear();
        _redo.clear();
    }

    LogStore _store;
    LogModel _model;
    LogLineState _state_for_store;
    LogLineState _state_for_model;
    std::vector<Step> _undo;
    std::vector<Step> _redo;
};

void Run::check(FuzzInput& input) const
{
    const std::vector<LogModel::Line> lines = _model.lines();
    const std::vector<std::uint64_t> positions = _model.positions();
    require(_store.char_count() == _model.units(), "the store counts the model's positions");
    require(_store.line_count() == lines.size(), "the store has the model's lines");
    require(_store.runs() == _model.runs(0, _model.chars().size()),
        "the store's runs are the model's, line feeds in their line's colour");
    require_same(_store.text(0, _store.char_count()), _model.text(0, _model.chars().size()),
        "the store's text is the model's");
    // Every line's length, feed and colour; where a line starts and which line holds a position
    // (a walk through up to a group of lines each) for the first, the last and a few the input
    // picks.
    for (std::size_t number = 0; number < lines.size(); ++number) {
        const LogModel::Line& line = lines[number];
        require(_store.line_chars(number) == line.units, "a line is as long as the model's");
        require(_store.line_closed(number) == line.closed, "a line is closed as the model's is");
        if (line.closed)
            require(
                _store.line_end_tag(number) == line.end_tag, "a line ends in its feed's colour");
    }
    for (int probe = 0; probe < 4; ++probe) {
        const std::size_t number = probe == 0 ? 0
            : probe == 1                      ? lines.size() - 1
                         : (std::size_t{input.byte()} << 8 | input.byte()) % lines.size();
        const LogModel::Line& line = lines[number];
        require(_store.line_start(number) == line.start, "a line starts where the model's does");
        require(_store.line_at(line.start) == number, "a line's start is in that line");
        require(_store.line_at(line.start + line.units) == number, "a line's end is in that line");
    }
    if (_model.chars().empty())
        return;

    // Probes where the input says: a line's cells and rows, a range of text, a stretch.
    for (int probe = input.byte() % 4; probe >= 0; --probe) {
        const std::size_t at = some_index(input, _model);
        const std::size_t number = _store.line_at(positions[at]);
        const LogModel::Line& line = lines[number];
        const std::vector<std::uint64_t> widths = _model.cell_widths(line);
        std::uint64_t cells = 0;
        for (const std::uint64_t width : widths)
            cells += width;
        require(_store.line_cells(number) == cells, "a line takes the model's cells");
        require(_store.line_runs(number) == _model.runs(line.begin, line.end),
            "a line's runs are the model's");

        // The cell a character starts at, and the character a cell falls in.
        const std::size_t in_line = std::clamp(at, line.begin, line.end) - line.begin;
        std::uint64_t cell = 0;
        for (std::size_t i = 0; i < in_line; ++i)
            cell += widths[i];
        const std::uint64_t offset = positions[line.begin + in_line] - positions[line.begin];
        require(_store.cell_of_char(number, offset) == cell, "a position is at the model's cell");
        const std::uint64_t asked = (std::uint64_t{input.byte()} << 8 | input.byte()) % (cells + 2);
        std::uint64_t found = asked == 0 ? 0 : line.units;
        for (std::size_t i = 0, c = 0, units = 0; asked > 0 && i < widths.size(); ++i) {
            if (asked >= c && asked < c + widths[i]) {
                found = units;
                break;
            }
            c += widths[i];
            units += LogModel::units_of(_model.chars()[line.begin + i].code);
        }
        require(_store.char_of_cell(number, asked) == found, "a cell is in the model's character");

        // One row of the line, as wide as the input says.
        const std::uint64_t columns = 1 + input.byte() % 100;
        const std::uint64_t first = asked / columns * columns;
        std::string shown;
        for (const LogRun& run : _store.line_cells_text(number, first, first + columns))
            shown += run.text;
        const std::string row = _model.row_text(line, first, first + columns);
        require_same(shown, row, "a row shows the model's characters");

        // A range of text, cut between characters at a limit.
        const std::size_t other = some_index(input, _model);
        const std::size_t begin = std::min(at, other);
        const std::size_t end = std::max(at, other);
        const std::size_t limit = input.byte() % 2 ? std::string::npos : input.byte();
        std::string expected;
        for (std::size_t i = begin; i < end; ++i) {
            std::string one;
            LogModel::encode(_model.chars()[i].code, one);
            if (expected.size() + one.size() > limit)
                break;
            expected += one;
        }
        require_same(_store.text(positions[begin], positions[end], limit), expected,
            "a range of text is the model's, cut between characters");

        // The stretch of one colour around a character, within its line.
        if (at >= _model.chars().size())
            continue;
        const std::uint64_t position = positions[at];
        const LogStore::Stretch stretch = _store.stretch_at(position);
        require(stretch.begin <= position && position < stretch.end, "a stretch holds its place");
        require(stretch.tag == _model.chars()[at].tag, "a stretch has the character's colour");
        const auto index_of = [&](std::uint64_t place) {
            return static_cast<std::size_t>(
                std::lower_bound(positions.begin(), positions.end(), place) - positions.begin());
        };
        const std::size_t from = index_of(stretch.begin);
        const std::size_t to = index_of(stretch.end);
        require(from >= line.begin && to <= line.end + 1, "a stretch stays in its line");
        for (std::size_t i = from; i < to; ++i)
            require(_model.chars()[i].tag == stretch.tag, "a stretch is of one colour");
        // Only a long line's stretches may be cut short.
        if (at < line.end && line.units < 2000) {
            require(from == line.begin || _model.chars()[from - 1].tag != stretch.tag,
                "a stretch reaches back to its colour's start");
            require(to == line.end || _model.chars()[to].tag != stretch.tag,
                "a stretch reaches on to its colour's end");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    Run run;
    for (int step = 0; step < 200 && !input.empty(); ++step) {
        run.step(input);
        run.check(input);
    }
    return 0;
}
