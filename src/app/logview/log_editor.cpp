#include "app/logview/log_editor.h"

#include "core/text/utf8.h"

#include <algorithm>
#include <string_view>

namespace {

qint64 utf16_units(const std::vector<LogRun>& runs)
{
    std::uint64_t units = 0;
    for (const LogRun& run : runs)
        units += utf16_length(run.text);
    return static_cast<qint64>(units);
}

std::string joined(const std::vector<LogRun>& runs)
{
    std::string text;
    for (const LogRun& run : runs)
        text += run.text;
    return text;
}

void append_runs(std::vector<LogRun>& out, const std::vector<LogRun>& runs)
{
    for (const LogRun& run : runs)
        append_run(out, run.text, run.tag);
}

} // namespace

LogEditor::Change LogEditor::replace(qint64 begin, qint64 end, const QString& text, Kind kind)
{
    const auto count = static_cast<qint64>(_store.char_count());
    begin = std::clamp<qint64>(begin, 0, count);
    end = std::clamp<qint64>(end, begin, count);
    // A position between the two halves of a character beyond the BMP: text goes in after the
    // character, and a deletion takes the whole character.
    if (begin == end && _inside_pair(begin))
        begin = end = begin + 1;
    if (_inside_pair(begin))
        --begin;
    if (_inside_pair(end))
        ++end;
    if (begin == end && text.isEmpty())
        return {_store.line_at(static_cast<std::uint64_t>(begin)), begin, begin, {}};
    std::vector<LogRun> inserted;
    append_run(inserted, text.toStdString(), _colour_for(begin, end));

    // UTF-8 takes at most three bytes for each UTF-16 unit.
    const bool rememberable = static_cast<std::size_t>(end - begin) * 3 <= history_bytes
        && text.size() * 3 <= static_cast<qsizetype>(history_bytes);
    Step step{begin, {}, inserted, end - begin, utf16_units(inserted), kind};
    Change change = _apply(begin, end, inserted, rememberable ? &step.removed : nullptr);
    change.removed = joined(step.removed);
    if (rememberable)
        _remember(std::move(step));
    else
        forget();
    return change;
}

std::optional<LogEditor::Change> LogEditor::undo()
{
    auto change = _reverse_last(_undo, _redo);
    if (change)
        _undo_bytes -= _bytes(_redo.back());
    return change;
}

std::optional<LogEditor::Change> LogEditor::redo()
{
    auto change = _reverse_last(_redo, _undo);
    if (change)
        _undo_bytes += _bytes(_undo.back());
    return change;
}

// Undo and redo are one move: the last step of `from` is applied backwards (the text it inserted
// gives way to the text it removed), turned around and put on `to`, where applying it backwards
// again takes it back. A step turned twice is the step as it was done.
std::optional<LogEditor::Change> LogEditor::_reverse_last(
    std::deque<Step>& from, std::deque<Step>& to)
{
    if (from.empty() || !_still_there(from.back().at + from.back().inserted_chars))
        return std::nullopt;
    Step step = std::move(from.back());
    from.pop_back();
    Change change = _apply(step.at, step.at + step.inserted_chars, step.removed, nullptr);
    change.removed = joined(step.inserted);
    std::swap(step.removed, step.inserted);
    std::swap(step.removed_chars, step.inserted_chars);
    to.push_back(std::move(step));
    _may_merge = false;
    return change;
}

void LogEditor::forget()
{
    _undo = decltype(_undo)();
    _redo = decltype(_redo)();
    _undo_bytes = 0;
    _may_merge = false;
}

LogEditor::Change LogEditor::_apply(
    qint64 begin, qint64 end, const std::vector<LogRun>& text, std::vector<LogRun>* removed)
{
    const auto from = static_cast<std::uint64_t>(begin);
    const auto to = static_cast<std::uint64_t>(end);
    if (removed) {
        // Stretch by stretch of one colour; a line feed is a stretch of its own.
        for (std::uint64_t at = from; at < to;) {
            const LogStore::Stretch stretch = _store.stretch_at(at);
            const std::uint64_t stop = std::min(std::max(stretch.end, at + 1), to);
            append_run(*removed, _store.text(at, stop), stretch.tag);
            at = stop;
        }
    }
    const std::size_t first = _store.line_at(from);
    _store.replace_range(from, to, text);
    return {first, begin, begin + utf16_units(text), {}};
}

// Traffic only appends, so a step's text stays where it was; should the store have been emptied
// behind the editor's back, the history is dropped rather than applied to other text.
bool LogEditor::_still_there(qint64 end)
{
    if (static_cast<std::uint64_t>(end) <= _store.char_count())
        return true;
    forget();
    return false;
}

bool LogEditor::_inside_pair(qint64 position) const
{
    if (position <= 0 || static_cast<std::uint64_t>(position) >= _store.char_count())
        return false;
    const auto at = static_cast<std::uint64_t>(position);
    return _store.text(at - 1, at).size() == 4; // the UTF-8 of one character of two units
}

LogTag LogEditor::_colour_for(qint64 begin, qint64 end) const
{
    const auto from = static_cast<std::uint64_t>(begin);
    const auto to = static_cast<std::uint64_t>(end);
    if (from > _store.line_start(_store.line_at(from)))
        return _store.stretch_at(from - 1).tag;
    if (to < _store.char_count())
        return _store.stretch_at(to).tag; // a line feed there has its own colour
    return LogTag::info;
}

void LogEditor::_remember(Step step)
{
    _redo.clear();
    if (!_may_merge || !_merge(step)) {
        _undo_bytes += _bytes(step);
        _undo.push_back(std::move(step));
    }
    // Dropping the oldest steps leaves the newer ones valid: they are undone first.
    while (_undo.size() > history_steps || _undo_bytes > history_bytes) {
        _undo_bytes -= _bytes(_undo.front());
        _undo.pop_front();
    }
    _may_merge = true;
}

// Folds the step into the last one when it goes on where that one ended, with the same key.
bool LogEditor::_merge(Step& step)
{
    if (_undo.empty() || _undo.back().kind != step.kind)
        return false;
    Step& last = _undo.back();
    const std::size_t before = _bytes(last);
    switch (step.kind) {
    case Kind::typing:
        if (!step.removed.empty() || step.at != last.at + last.inserted_chars)
            return false;
        append_runs(last.inserted, step.inserted);
        last.inserted_chars += step.inserted_chars;
        break;
    case Kind::erasing_back:
        if (!step.inserted.empty() || step.at + step.removed_chars != last.at)
            return false;
        append_runs(step.removed, last.removed);
        last.removed = std::move(step.removed);
        last.removed_chars += step.removed_chars;
        last.at = step.at;
        break;
    case Kind::erasing_forward:
        if (!step.inserted.empty() || step.at != last.at)
            return false;
        append_runs(last.removed, step.removed);
        last.removed_chars += step.removed_chars;
        break;
    case Kind::other:
        return false;
    }
    _undo_bytes += _bytes(last) - before;
    return true;
}

std::size_t LogEditor::_bytes(const Step& step)
{
    std::size_t bytes = 0;
    for (const LogRun& run : step.removed)
        bytes += run.text.size();
    for (const LogRun& run : step.inserted)
        bytes += run.text.size();
    return bytes;
}
