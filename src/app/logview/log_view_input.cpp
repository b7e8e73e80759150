// The user's hands on the view: the caret and the selection, the mouse, the keys, the clipboard
// and the context menu, and what assistive technology hears of the caret.

#include "app/logview/int_position.h"
#include "app/logview/log_view.h"
#include "app/qt_text/utf8_qstring.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>

#include <algorithm>
#include <cstdlib>

namespace {

// Turns keys, mouse and menu choices into moves of two positions, _anchor and _caret, and into
// calls of the edit methods. The selection is what lies between the two, in either order, and none
// when they are equal. A key press meets event() first, which claims it from the window's
// shortcuts, then keyPressEvent(), which tries commands, movement, deletion and line splitting,
// and last plain typing. Moves pass through _move_caret() or set_selection(), which clamp to the
// store's length, ask for a repaint and tell assistive technology. _goal_cell holds the cell that
// moves up and down aim for.
enum class KeyCommand {
    none,
    copy,
    select_all,
    cut,
    paste,
    undo,
    redo,
    delete_word_back,
    delete_word_forward
};

// The command a key stands for on this platform. Cut and Paste come before the plain keys: they
// include Shift+Delete and Shift+Insert. Ctrl+Y redoes everywhere, as users of other systems
// expect.
KeyCommand command_of(const QKeyEvent* key)
{
    if (key->matches(QKeySequence::Copy))
        return KeyCommand::copy;
    if (key->matches(QKeySequence::SelectAll))
        return KeyCommand::select_all;
    if (key->matches(QKeySequence::Cut))
        return KeyCommand::cut;
    if (key->matches(QKeySequence::Paste))
        return KeyCommand::paste;
    if (key->matches(QKeySequence::Undo))
        return KeyCommand::undo;
    // The added test compares the modifiers for equality, so Ctrl+Shift+Y does not count as
    // Ctrl+Y.
    if (key->matches(QKeySequence::Redo)
        || (key->key() == Qt::Key_Y && key->modifiers() == Qt::ControlModifier))
        return KeyCommand::redo;
    if (key->matches(QKeySequence::DeleteStartOfWord))
        return KeyCommand::delete_word_back;
    if (key->matches(QKeySequence::DeleteEndOfWord))
        return KeyCommand::delete_word_forward;
    return KeyCommand::none;
}

// A size as the user reads it: "64 MiB", "512 KiB", "1000 bytes".
QString size_text(std::size_t bytes)
{
    constexpr std::size_t kib = 1024;
    // A larger unit is used only when it divides the size exactly, so the text is never rounded:
    // 1572864 bytes is no whole number of MiB and reads "1536 KiB", while 1536 bytes stays "1536
    // bytes".
    if (bytes >= kib * kib && bytes % (kib * kib) == 0)
        return QStringLiteral("%1 MiB").arg(bytes / (kib * kib));
    if (bytes >= kib && bytes % kib == 0)
        return QStringLiteral("%1 KiB").arg(bytes / kib);
    return QStringLiteral("%1 bytes").arg(bytes);
}

} // namespace

// Clamps each end by itself and keeps their order, so the caret may come before the anchor. Unlike
// _move_caret() it does not scroll: selecting everything leaves the rows in sight where they are.
void LogView::set_selection(qint64 anchor, qint64 caret)
{
    const auto end = static_cast<qint64>(_store.char_count());
    _anchor = std::clamp<qint64>(anchor, 0, end);
    _caret = std::clamp<qint64>(caret, 0, end);
    _goal_cell = _cell_in_row(_caret);
    viewport()->update();
    _notify_caret();
}

void LogView::select_all()
{
    set_selection(0, static_cast<qint64>(_store.char_count()));
}

// The result may be shorter than the selection, since the store stops at _copy_limit. A caller
// that needs all or nothing goes through _selection_within_limit().
QString LogView::selected_text() const
{
    const auto begin = static_cast<std::uint64_t>(std::min(_anchor, _caret));
    const auto end = static_cast<std::uint64_t>(std::max(_anchor, _caret));
    return from_utf8(_store.text(begin, end, _copy_limit));
}

std::optional<QString> LogView::_selection_within_limit() const
{
    // Each position takes a byte of UTF-8 or more: a selection of more positions than the limit
    // is refused before any of it is read.
    if (static_cast<std::uint64_t>(std::abs(_caret - _anchor)) > _copy_limit)
        return std::nullopt;
    QString text = selected_text();
    // Positions and QString sizes both count UTF-16 units, so a shorter text means that bytes were
    // left out. With a limit of 10, ten letters "é" pass the first test as ten positions, but take
    // 20 bytes and come back short.
    if (text.size() != std::abs(_caret - _anchor))
        return std::nullopt; // cut at the limit
    return text;
}

// Shared by copy() and cut(), which pass the command's name and its past form. With a limit of 64
// MiB, Copy gives "The selection is larger than 64 MiB, more than Copy takes: nothing was copied."
void LogView::_refuse_copy(const QString& command, const QString& done)
{
    emit copy_refused(QStringLiteral("The selection is larger than %1, more than %2 takes: "
                                     "nothing was %3.")
                          .arg(size_text(_copy_limit), command, done));
}

// A selection too large for the clipboard is not copied in part: the user would paste a log cut
// short without knowing it.
void LogView::copy()
{
    // Without a selection the clipboard keeps what it held.
    if (_anchor == _caret)
        return;
    if (const std::optional<QString> text = _selection_within_limit())
        QApplication::clipboard()->setText(*text);
    else
        _refuse_copy(QStringLiteral("Copy"), QStringLiteral("copied"));
}

// Callers may pass a position just outside the log: Left at the start passes -1, which becomes 0.
// Without keep_anchor the selection collapses onto the caret. _goal_cell is left to the callers,
// because moves up and down must keep it while others set it anew.
void LogView::_move_caret(qint64 position, bool keep_anchor)
{
    const auto end = static_cast<qint64>(_store.char_count());
    _caret = std::clamp<qint64>(position, 0, end);
    if (!keep_anchor)
        _anchor = _caret;
    _ensure_caret_visible();
    viewport()->update();
    _notify_caret();
}

void LogView::_ensure_caret_visible()
{
    scroll_to_position(_caret);
}

void LogView::_notify_caret()
{
    if (!QAccessible::isActive())
        return;
    // Qt's accessibility events carry int offsets while the log counts in 64 bits, hence
    // clamp_to_int(). The selection is reported from its lower to its higher end, whichever way it
    // was made.
    QAccessibleTextCursorEvent moved(this, clamp_to_int(static_cast<std::uint64_t>(_caret)));
    QAccessible::updateAccessibility(&moved);
    if (_anchor != _caret) {
        QAccessibleTextSelectionEvent selected(this,
            clamp_to_int(static_cast<std::uint64_t>(std::min(_anchor, _caret))),
            clamp_to_int(static_cast<std::uint64_t>(std::max(_anchor, _caret))));
        QAccessible::updateAccessibility(&selected);
    }
}

void LogView::focusInEvent(QFocusEvent* event)
{
    _caret_shown = true;
    viewport()->update();
    QAbstractScrollArea::focusInEvent(event);
}

void LogView::focusOutEvent(QFocusEvent* event)
{
    _caret_shown = false;
    viewport()->update();
    QAbstractScrollArea::focusOutEvent(event);
}

void LogView::mousePressEvent(QMouseEvent* event)
{
    // A right click must not move the caret, or it would drop the selection that the context menu
    // is about to act on.
    if (event->button() != Qt::LeftButton)
        return;
    const bool extend = (event->modifiers() & Qt::ShiftModifier) != 0;
    _move_caret(position_at(event->position().toPoint()), extend);
    _goal_cell = _cell_in_row(_caret);
}

void LogView::mouseMoveEvent(QMouseEvent* event)
{
    // A move event names no button of its own, so the held ones are asked for. The anchor stays
    // where the press put it, and the drag selects from there.
    if ((event->buttons() & Qt::LeftButton) == 0)
        return;
    _move_caret(position_at(event->position().toPoint()), true);
}

void LogView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The whole line under the pointer, as a quick way to take one chunk.
    const Place place = _place_of(position_at(event->position().toPoint()));
    const qint64 start = _position_of(place.line, 0);
    // The line feed stays out: a line of 20 characters starting at position 100 is selected from
    // 100 to 120, and deleting that leaves an empty line.
    set_selection(start, start + static_cast<qint64>(_store.line_chars(place.line)));
}

void LogView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    const bool selected = _anchor != _caret;
    QAction* undo_action = menu.addAction(QStringLiteral("Undo"), this, &LogView::undo);
    // The shortcuts here tell the user the keys. These actions exist only while the menu is open;
    // at other times the keys reach the same commands through keyPressEvent().
    undo_action->setShortcut(QKeySequence::Undo);
    undo_action->setEnabled(_editor.can_undo());
    QAction* redo_action = menu.addAction(QStringLiteral("Redo"), this, &LogView::redo);
    redo_action->setShortcut(QKeySequence::Redo);
    redo_action->setEnabled(_editor.can_redo());
    menu.addSeparator();
    QAction* cut_action = menu.addAction(QStringLiteral("Cut"), this, &LogView::cut);
    cut_action->setShortcut(QKeySequence::Cut);
    cut_action->setEnabled(selected);
    QAction* copy_action = menu.addAction(QStringLiteral("Copy"), this, &LogView::copy);
    copy_action->setShortcut(QKeySequence::Copy);
    copy_action->setEnabled(selected);
    QAction* paste_action = menu.addAction(QStringLiteral("Paste"), this, &LogView::paste);
    paste_action->setShortcut(QKeySequence::Paste);
    paste_action->setEnabled(!QApplication::clipboard()->text().isEmpty());
    QAction* delete_action =
        menu.addAction(QStringLiteral("Delete"), this, [this] { _delete_selection_or(0); });
    delete_action->setEnabled(selected);
    menu.addSeparator();
    QAction* all_action = menu.addAction(QStringLiteral("Select All"), this, &LogView::select_all);
    all_action->setShortcut(QKeySequence::SelectAll);
    all_action->setEnabled(_store.char_count() > 0);
    if (!_menu_actions.empty()) {
        menu.addSeparator();
        // Adding an existing action does not make the menu its owner, so these outlive the menu,
        // which is destroyed on return.
        for (QAction* action : _menu_actions)
            menu.addAction(action);
    }
    menu.exec(event->globalPos());
}

// Returns false for a key that moves nothing, so that keyPressEvent() goes on with it. Moves
// within the text leave the switch by break and set a new goal cell; moves by rows return early
// and keep the old one, so a caret passing through a short row can come back to its column.
bool LogView::_handle_movement(QKeyEvent* event)
{
    const bool extend = (event->modifiers() & Qt::ShiftModifier) != 0;
    const bool control = (event->modifiers() & Qt::ControlModifier) != 0;
    const auto row = static_cast<qint64>(_row_of(_caret));
    const qint64 page = _visible_rows();
    auto to_row = [&](qint64 target) {
        const qint64 last = static_cast<qint64>(_rows.total_rows()) - 1;
        const qint64 goal = _goal_cell;
        // Rows are signed here so that a target above the log can be clamped: Up in row 0 asks for
        // row -1 and gets row 0.
        _move_caret(
            _position_at_row(static_cast<std::uint64_t>(std::clamp<qint64>(target, 0, last)),
                static_cast<std::uint64_t>(goal)),
            extend);
        _goal_cell = static_cast<std::uint64_t>(goal);
    };
    switch (event->key()) {
    case Qt::Key_Left:
        _move_caret(_caret - 1, extend);
        break;
    case Qt::Key_Right:
        _move_caret(_caret + 1, extend);
        break;
    case Qt::Key_Up:
        to_row(row - 1);
        return true;
    case Qt::Key_Down:
        to_row(row + 1);
        return true;
    case Qt::Key_PageUp:
        // The view moves by a page before the caret does, so the caret keeps its height in the
        // window: with a page of 30, top row 100 and caret row 110 become 70 and 80. The inner
        // minimum keeps the unsigned subtraction from wrapping near the start: top row 5 gives 0.
        set_top_row(_top_row - std::min(_top_row, static_cast<std::uint64_t>(page)));
        to_row(row - page);
        return true;
    case Qt::Key_PageDown:
        set_top_row(_top_row + static_cast<std::uint64_t>(page));
        to_row(row + page);
        return true;
    case Qt::Key_Home:
        // Home and End work on the wrapped row, not the whole line; with Ctrl they go to the ends
        // of the log.
        _move_caret(control ? 0 : _position_at_row(static_cast<std::uint64_t>(row), 0), extend);
        break;
    case Qt::Key_End:
        _move_caret(control ? static_cast<qint64>(_store.char_count())
                            : _position_at_row(static_cast<std::uint64_t>(row), _rows.columns()),
            extend);
        break;
    default:
        return false;
    }
    _goal_cell = _cell_in_row(_caret);
    return true;
}

bool LogView::event(QEvent* event)
{
    // While the log has the focus, its editing keys win over the window's shortcuts, as in Qt's
    // own text views.
    if (event->type() == QEvent::ShortcutOverride) {
        // Qt sends this event before it looks for a matching shortcut. Accepting it makes the key
        // arrive as an ordinary key press instead.
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool command = (key->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) != 0;
        const bool editing = key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Delete
            || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter
            || (!command && !key->text().isEmpty() && key->text().at(0).isPrint());
        if (editing || command_of(key) != KeyCommand::none) {
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

void LogView::keyPressEvent(QKeyEvent* event)
{
    // Commands must come first: the switch on plain keys further down ignores modifiers and would
    // take Ctrl+Delete for Delete.
    switch (command_of(event)) {
    case KeyCommand::copy:
        copy();
        return;
    case KeyCommand::select_all:
        select_all();
        return;
    case KeyCommand::cut:
        cut();
        return;
    case KeyCommand::paste:
        paste();
        return;
    case KeyCommand::undo:
        undo();
        return;
    case KeyCommand::redo:
        redo();
        return;
    case KeyCommand::delete_word_back:
        _delete_word(-1);
        return;
    case KeyCommand::delete_word_forward:
        _delete_word(1);
        return;
    case KeyCommand::none:
        break;
    }
    if (_handle_movement(event)) {
        // Sent for each movement key handled, even if the top row stayed the same, and after the
        // move, so that a listener sees the new place.
        emit user_scrolled();
        return;
    }
    switch (event->key()) {
    case Qt::Key_Backspace:
        _delete_selection_or(-1);
        return;
    case Qt::Key_Delete:
        _delete_selection_or(1);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        _split_line();
        return;
    default:
        break;
    }
    const QString typed = event->text();
    const bool command = (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) != 0;
    // Keys such as Escape and Tab carry a control character as their text; isPrint() keeps it out
    // of the log, and the key goes to the base class.
    if (!typed.isEmpty() && !command && typed.at(0).isPrint()) {
        _insert_typed(typed);
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}
