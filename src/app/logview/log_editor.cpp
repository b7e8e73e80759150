#include "app/logview/log_editor.h"

#include <QAccessible>

#include <algorithm>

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
    std::vector<LogRun> runs;
    append_run(runs, text.toStdString(), _colour_for(begin, end));
    const std::size_t first = _store.line_at(static_cast<std::uint64_t>(begin));
    Step step{begin, {}, _store.excerpt_of(runs), kind};
    _store.replace_with(static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(end),
        step.inserted, &step.removed);
    Change change{first, begin, begin + step.inserted_chars(), _text_for_listeners(step.removed)};
    if (_bytes(step) <= history_bytes)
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
    if (from.empty() || !_still_there(from.back().at + from.back().inserted_chars()))
        return std::nullopt;
    Step step = std::move(from.back());
    from.pop_back();
    const auto begin = static_cast<std::uint64_t>(step.at);
    const std::size_t first = _store.line_at(begin);
    _store.replace_with(
        begin, begin + static_cast<std::uint64_t>(step.inserted_chars()), step.removed);
    Change change{
        first, step.at, step.at + step.removed_chars(), _text_for_listeners(step.inserted)};
    std::swap(step.removed, step.inserted);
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

// Screen readers are told what an edit removed; nobody else needs its text.
std::string LogEditor::_text_for_listeners(const LogStore::Excerpt& excerpt) const
{
    if (excerpt.empty() || !QAccessible::isActive())
        return {};
    return _store.text_of(excerpt);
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
        if (!step.removed.empty() || step.at != last.at + last.inserted_chars())
            return false;
        last.inserted.append(std::move(step.inserted));
        break;
    case Kind::erasing_back:
        if (!step.inserted.empty() || step.at + step.removed_chars() != last.at)
            return false;
        step.removed.append(std::move(last.removed));
        last.removed = std::move(step.removed);
        last.at = step.at;
        break;
    case Kind::erasing_forward:
        if (!step.inserted.empty() || step.at != last.at)
            return false;
        last.removed.append(std::move(step.removed));
        break;
    case Kind::other:
        return false;
    }
    _undo_bytes += _bytes(last) - before;
    return true;
}

std::size_t LogEditor::_bytes(const Step& step)
{
    return step.removed.bytes_held() + step.inserted.bytes_held();
}
