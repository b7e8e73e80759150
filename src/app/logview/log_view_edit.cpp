// The user's edits of the log, each through the editor and the store's range edit: the lines an
// edit touches keep pointing at the bytes held already, and traffic keeps appending at the end.

#include "app/logview/int_position.h"
#include "app/logview/log_view.h"
#include "app/qt_text/utf8_qstring.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace {

constexpr qint64 word_window = 4096; // UTF-16 units either side of the caret a word may reach

} // namespace

// A selection too large for the clipboard stays where it is: deleting it would lose the rest.
void LogView::cut()
{
    if (_anchor == _caret)
        return;
    const std::optional<QString> text = _selection_within_limit();
    if (!text) {
        _refuse_copy(QStringLiteral("Cut"), QStringLiteral("cut"));
        return;
    }
    QApplication::clipboard()->setText(*text);
    _delete_selection_or(0);
}

void LogView::paste()
{
    QString text = QApplication::clipboard()->text();
    // Lines from other programs may end in CR LF or CR; the log's lines end in LF alone.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    if (!text.isEmpty())
        _replace_selection(text, LogEditor::Kind::other);
}

void LogView::undo()
{
    if (const auto change = _editor.undo())
        _edited(*change);
}

void LogView::redo()
{
    if (const auto change = _editor.redo())
        _edited(*change);
}

void LogView::replace_text(qint64 begin, qint64 end, const QString& text)
{
    _edited(_editor.replace(std::min(begin, end), std::max(begin, end), text));
}

void LogView::_edited(const LogEditor::Change& change)
{
    // Text without a line feed, typed or removed within a line, changes that line alone.
    if (_rows_counted == _store.line_count()
        && _store.line_at(static_cast<std::uint64_t>(change.caret)) == change.first_line)
        _rows.update_line(_store, change.first_line);
    else
        _rows.update(_store, change.first_line);
    _rows_counted = _store.line_count();
    _update_scroll_range();
    viewport()->update();
    _move_caret(change.caret, false);
    _goal_cell = _cell_in_row(_caret);
    _notify_text_change(change);
    emit text_edited();
}

// Screen readers speak what was typed or deleted from these events. No platform bridge, no
// events: Qt drops them unless assistive technology is listening.
void LogView::_notify_text_change(const LogEditor::Change& change)
{
    if (!QAccessible::isActive())
        return;
    const int at = clamp_to_int(static_cast<std::uint64_t>(change.begin));
    const QString removed = from_utf8(change.removed);
    const QString inserted = from_utf8(_store.text(
        static_cast<std::uint64_t>(change.begin), static_cast<std::uint64_t>(change.caret)));
    if (removed.isEmpty() && inserted.isEmpty())
        return;
    if (removed.isEmpty()) {
        QAccessibleTextInsertEvent event(this, at, inserted);
        QAccessible::updateAccessibility(&event);
    } else if (inserted.isEmpty()) {
        QAccessibleTextRemoveEvent event(this, at, removed);
        QAccessible::updateAccessibility(&event);
    } else {
        QAccessibleTextUpdateEvent event(this, at, removed, inserted);
        QAccessible::updateAccessibility(&event);
    }
}

void LogView::_replace_selection(const QString& text, LogEditor::Kind kind)
{
    _edited(_editor.replace(std::min(_anchor, _caret), std::max(_anchor, _caret), text, kind));
}

void LogView::_insert_typed(const QString& typed)
{
    _replace_selection(typed, LogEditor::Kind::typing);
}

// Deletes the selection, or else the character before (direction -1) or after (1) the caret; a
// line feed too, which joins two lines.
void LogView::_delete_selection_or(int direction)
{
    if (_anchor != _caret) {
        _replace_selection({}, LogEditor::Kind::other);
        return;
    }
    const auto end = static_cast<qint64>(_store.char_count());
    if (direction == 0 || (direction < 0 && _caret == 0) || (direction > 0 && _caret == end))
        return;
    // The editor takes a character beyond the BMP, two positions, whole.
    if (direction < 0)
        _edited(_editor.replace(_caret - 1, _caret, {}, LogEditor::Kind::erasing_back));
    else
        _edited(_editor.replace(_caret, _caret + 1, {}, LogEditor::Kind::erasing_forward));
}

// Ctrl+Backspace and Ctrl+Delete: to the start of the word before the caret, or to the start of
// the word after it, within the line; at the line's edge, the line feed, joining two lines.
void LogView::_delete_word(int direction)
{
    if (_anchor != _caret) {
        _replace_selection({}, LogEditor::Kind::other);
        return;
    }
    const Place place = _place_of(_caret);
    const qint64 start = _position_of(place.line, 0);
    const qint64 end = start + static_cast<qint64>(_store.line_chars(place.line));
    if (direction < 0 ? _caret == start : _caret == end) {
        _delete_selection_or(direction);
        return;
    }
    // The words near the caret, not the whole of a long line.
    const qint64 from = std::max(start, _caret - word_window);
    const qint64 to = std::min(end, _caret + word_window);
    const QString before = from_utf8(
        _store.text(static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(_caret)));
    const QString line = before
        + from_utf8(
            _store.text(static_cast<std::uint64_t>(_caret), static_cast<std::uint64_t>(to)));
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, line);
    qsizetype at = before.size();
    if (direction < 0) {
        while (at > 0 && line.at(at - 1).isSpace())
            --at;
        words.setPosition(at);
        at = at > 0 ? std::max<qsizetype>(0, words.toPreviousBoundary()) : 0;
    } else {
        words.setPosition(at);
        const qsizetype next = words.toNextBoundary();
        at = next < 0 ? line.size() : next;
        while (at < line.size() && line.at(at).isSpace())
            ++at;
    }
    const qint64 edge = _caret + (at - before.size());
    _edited(_editor.replace(std::min(edge, _caret), std::max(edge, _caret), {}));
}

void LogView::_split_line()
{
    _replace_selection(QStringLiteral("\n"), LogEditor::Kind::other);
}
