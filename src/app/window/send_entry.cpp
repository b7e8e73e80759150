/*
 * A one-line text entry painted and edited by hand, made so that a very long text costs little: a
 * layout covers only about as much as fits in the entry. Input moves _caret and _anchor, whose
 * span is the selection, or changes _text; edits end in _changed(), which drops the cached layout,
 * scrolls and repaints. A long text that shares its characters with another string is copied on a
 * worker thread, and _settle_copy() takes that copy in or drops it.
 */
#include "app/window/send_entry.h"

#include "app/window/send_entry_accessible.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

#include <algorithm>
#include <limits>

namespace {

// A line edit's own margins inside its frame.
constexpr int horizontal_margin = 2;
constexpr int vertical_margin = 1;
// A text at least this long is copied beside the window rather than by the next key; the copy
// keeps room for this many more characters.
constexpr qsizetype own_copy_from = qsizetype{1} << 20;
constexpr qsizetype own_copy_room = 4096;
// At most this far a double click looks for the ends of a word.
constexpr qsizetype word_reach = 256;

bool is_word_character(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

// A typed character that belongs in the text: not a control character such as Tab or Escape.
bool is_typed_text(const QString& text)
{
    // Tab (0x09), Return (0x0D) and Escape (0x1B) fail, a space (0x20) passes. An empty text, as
    // from a bare modifier key, fails as well.
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
        return c.unicode() >= 0x20 && c.unicode() != 0x7F
            && !(c.unicode() >= 0x80 && c.unicode() < 0xA0);
    });
}

} // namespace

SendEntry::SendEntry(QWidget* parent) : QWidget(parent)
{
    install_send_entry_accessibility();
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setAttribute(Qt::WA_MacShowFocusRect);
    setCursor(Qt::IBeamCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QTextOption option;
    // The rest of the code reads only lineAt(0), so the text must not wrap.
    option.setWrapMode(QTextOption::NoWrap);
    _layout.setTextOption(option);
}

// The worker writes to a member, and destroying a std::thread that is still joinable ends the
// program, so it has to be joined first.
SendEntry::~SendEntry()
{
    _settle_copy();
}

void SendEntry::setText(const QString& text)
{
    _text = text;
    _first_shown = 0;
    _caret = _anchor = _text.size();
    _changed();
}

void SendEntry::setPlaceholderText(const QString& text)
{
    _placeholder = text;
    update();
}

void SendEntry::setCursorPosition(qsizetype position)
{
    _move_caret(position, false);
}

void SendEntry::select_to(qsizetype position)
{
    _move_caret(position, true);
}

QString SendEntry::selectedText() const
{
    const auto [from, to] = std::minmax(_anchor, _caret);
    return _text.mid(from, to - from);
}

void SendEntry::selectAll()
{
    _anchor = 0;
    _caret = _text.size();
    _keep_caret_in_sight();
    update();
}

void SendEntry::home(bool mark)
{
    _move_caret(0, mark);
}

void SendEntry::end(bool mark)
{
    _move_caret(_text.size(), mark);
}

// Replaces the selection, if there is one. Caret and anchor both end up after the new text:
// inserting "xy" at 3 leaves them at 5.
void SendEntry::insert(const QString& text)
{
    _settle_copy(); // a copy under way is taken rather than made again
    _remove_selection();
    if (_text.isEmpty())
        _text = text; // shared, not copied: a paste into an empty entry costs nothing more
    else
        _text.insert(_caret, text);
    _caret += text.size();
    _anchor = _caret;
    _changed();
}

void SendEntry::cut()
{
    if (!hasSelectedText())
        return;
    copy();
    // Settling before the removal lets it work on the entry's own copy when one was being made.
    _settle_copy();
    _remove_selection();
    _changed();
}

void SendEntry::copy() const
{
    if (hasSelectedText())
        QApplication::clipboard()->setText(selectedText());
}

void SendEntry::paste()
{
    // Line breaks and other control characters stay in the text, to be sent as pasted; they show
    // as blanks.
    insert(QApplication::clipboard()->text());
}

// Room for 17 letters x and at least 14 pixels of height, plus what the style adds for a line
// edit. Polishing comes first because it can change the font.
QSize SendEntry::sizeHint() const
{
    ensurePolished();
    const QFontMetrics metrics(font());
    const int height = std::max(metrics.height(), 14) + 2 * vertical_margin;
    const int width = metrics.horizontalAdvance(QLatin1Char('x')) * 17 + 2 * horizontal_margin;
    QStyleOptionFrame option;
    _init_frame(&option);
    return style()->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(width, height), this);
}

QSize SendEntry::minimumSizeHint() const
{
    ensurePolished();
    const QFontMetrics metrics(font());
    const int height = metrics.height() + 2 * vertical_margin;
    const int width = metrics.maxWidth() + 2 * horizontal_margin;
    QStyleOptionFrame option;
    _init_frame(&option);
    return style()->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(width, height), this);
}

QVariant SendEntry::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImEnabled:
        return true;
    // One pixel wide at the caret, in widget coordinates, for the input method to place its own
    // window by. The clamp keeps the index within the stretch laid out.
    case Qt::ImCursorRectangle: {
        _lay_out();
        const QRect area = _content_rect();
        const qreal x = _layout.lineAt(0).cursorToX(static_cast<int>(
            std::clamp<qsizetype>(_caret - _first_shown, 0, _layout.text().size())));
        return QRect(area.x() + static_cast<int>(x), area.y(), 1, area.height());
    }
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition:
        return 0; // the surrounding text given is empty
    case Qt::ImSurroundingText:
    case Qt::ImCurrentSelection:
        return QString();
    default:
        return QWidget::inputMethodQuery(query);
    }
}

bool SendEntry::event(QEvent* event)
{
    // The window's shortcuts (Ctrl+F, Ctrl+S, F3) stay; the keys an entry edits with are its own.
    if (event->type() == QEvent::ShortcutOverride
        && _handles_shortcut(static_cast<QKeyEvent*>(event))) {
        // Accepting a ShortcutOverride makes Qt deliver the key as an ordinary key press instead
        // of triggering a shortcut.
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

bool SendEntry::_handles_shortcut(const QKeyEvent* key) const
{
    for (const auto sequence : {QKeySequence::SelectAll, QKeySequence::Copy, QKeySequence::Cut,
             QKeySequence::Paste, QKeySequence::MoveToStartOfLine, QKeySequence::MoveToEndOfLine,
             QKeySequence::SelectStartOfLine, QKeySequence::SelectEndOfLine}) {
        if (key->matches(sequence))
            return true;
    }
    switch (key->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
        return true;
    default:
        return (key->modifiers() & Qt::ControlModifier) == 0 && is_typed_text(key->text());
    }
}

// The standard sequences are tested before the plain keys because a platform may bind one to such
// a key: Shift+Delete is Cut on some, and must not reach the Delete branch. Left and Right without
// Shift collapse a selection to an edge: with anchor 2 and caret 5, Left goes to 2 and Right to 5.
void SendEntry::keyPressEvent(QKeyEvent* key)
{
    const bool mark = (key->modifiers() & Qt::ShiftModifier) != 0;
    if (key->matches(QKeySequence::SelectAll))
        selectAll();
    else if (key->matches(QKeySequence::Copy))
        copy();
    else if (key->matches(QKeySequence::Cut))
        cut();
    else if (key->matches(QKeySequence::Paste))
        paste();
    else if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        // The slots run first: whatever they keep of the text shares its characters, and the call
        // after them then starts a copy if the text is long.
        emit returnPressed();
        _own_text_beside();
    } else if (key->key() == Qt::Key_Left)
        _move_caret(
            hasSelectedText() && !mark ? std::min(_anchor, _caret) : _step(_caret, -1), mark);
    else if (key->key() == Qt::Key_Right)
        _move_caret(
            hasSelectedText() && !mark ? std::max(_anchor, _caret) : _step(_caret, +1), mark);
    else if (key->key() == Qt::Key_Home)
        home(mark);
    else if (key->key() == Qt::Key_End)
        end(mark);
    else if (key->key() == Qt::Key_Backspace)
        _erase(-1);
    else if (key->key() == Qt::Key_Delete)
        _erase(+1);
    else if ((key->modifiers() & Qt::ControlModifier) == 0 && is_typed_text(key->text()))
        insert(key->text());
    else {
        key->ignore();
        return;
    }
    key->accept();
}

void SendEntry::inputMethodEvent(QInputMethodEvent* event)
{
    if (!event->commitString().isEmpty())
        insert(event->commitString());
    event->accept();
}

void SendEntry::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    _move_caret(_position_at(event->position().toPoint().x()),
        (event->modifiers() & Qt::ShiftModifier) != 0);
}

void SendEntry::mouseMoveEvent(QMouseEvent* event)
{
    if ((event->buttons() & Qt::LeftButton) != 0)
        _move_caret(_position_at(event->position().toPoint().x()), true);
}

// In "ab cd" a double click at position 4 selects from 3 to 5. Each scan stops after word_reach
// characters, so a long run without breaks stays cheap. With no word character on either side,
// nothing is selected.
void SendEntry::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const qsizetype at = _position_at(event->position().toPoint().x());
    qsizetype from = at;
    qsizetype to = at;
    while (from > 0 && at - from < word_reach && is_word_character(_text.at(from - 1)))
        --from;
    while (to < _text.size() && to - at < word_reach && is_word_character(_text.at(to)))
        ++to;
    _move_caret(from, false);
    _move_caret(to, true);
}

void SendEntry::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    menu.addAction(tr("Cu&t"), this, &SendEntry::cut)->setEnabled(hasSelectedText());
    menu.addAction(tr("&Copy"), this, &SendEntry::copy)->setEnabled(hasSelectedText());
    menu.addAction(tr("&Paste"), this, &SendEntry::paste)
        ->setEnabled(!QApplication::clipboard()->text().isEmpty());
    menu.addSeparator();
    menu.addAction(tr("Select All"), this, &SendEntry::selectAll)->setEnabled(!_text.isEmpty());
    menu.exec(event->globalPos());
}

void SendEntry::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QStyleOptionFrame panel;
    _init_frame(&panel);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &painter, this);

    const QRect area = _content_rect();
    painter.setClipRect(area);
    const QFontMetrics metrics(font());
    const QPointF origin(area.x(), area.y() + (area.height() - metrics.height() + 1) / 2);
    if (_text.isEmpty() && !_placeholder.isEmpty()) {
        painter.setPen(palette().placeholderText().color());
        painter.drawText(QRectF(origin, QSizeF(area.width(), metrics.height())),
            Qt::AlignLeft | Qt::AlignVCenter,
            metrics.elidedText(_placeholder, Qt::ElideRight, area.width()));
    }
    _lay_out();
    const qsizetype shown = _layout.text().size();
    QList<QTextLayout::FormatRange> selections;
    const auto [from, to] = std::minmax(_anchor, _caret);
    // The selection is cut to the stretch laid out: with _first_shown at 100 and a selection from
    // 90 to 110, the first 10 characters of the layout are marked.
    const qsizetype start = std::clamp<qsizetype>(from - _first_shown, 0, shown);
    const qsizetype stop = std::clamp<qsizetype>(to - _first_shown, 0, shown);
    if (stop > start) {
        QTextLayout::FormatRange range;
        range.start = static_cast<int>(start);
        range.length = static_cast<int>(stop - start);
        range.format.setBackground(palette().highlight());
        range.format.setForeground(palette().highlightedText());
        selections.append(range);
    }
    painter.setPen(palette().text().color());
    _layout.draw(&painter, origin, selections);
    if (hasFocus() && _caret >= _first_shown && _caret - _first_shown <= shown) {
        _layout.drawCursor(&painter, origin, static_cast<int>(_caret - _first_shown),
            style()->pixelMetric(QStyle::PM_TextCursorWidth, nullptr, this));
    }
}

void SendEntry::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    update();
}

void SendEntry::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    update();
}

void SendEntry::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    _laid_out = false;
    _keep_caret_in_sight();
}

void SendEntry::_init_frame(QStyleOptionFrame* option) const
{
    option->initFrom(this);
    option->rect = contentsRect();
    option->lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, option, this);
    option->midLineWidth = 0;
    option->state |= QStyle::State_Sunken;
    option->features = QStyleOptionFrame::None;
}

QRect SendEntry::_content_rect() const
{
    QStyleOptionFrame option;
    _init_frame(&option);
    return style()
        ->subElementRect(QStyle::SE_LineEditContents, &option, this)
        .adjusted(horizontal_margin, vertical_margin, -horizontal_margin, -vertical_margin);
}

// As many characters as the entry is wide in pixels, and a few more: no character that shows is
// narrower than a pixel. Zero-width marks past them are not drawn.
qsizetype SendEntry::_span_in_sight() const
{
    return std::min<qsizetype>(max_laid_out, std::max(0, _content_rect().width()) + 64);
}

// Does nothing while _laid_out holds, so whatever changes the characters, _first_shown or the
// width has to clear the flag. Layout positions count from _first_shown, not from the start of the
// text.
void SendEntry::_lay_out() const
{
    if (_laid_out)
        return;
    _layout.setFont(font());
    QString shown = _text.mid(_first_shown, _span_in_sight());
    // One blank replaces one control character, so positions in the layout still match those in
    // the text.
    for (QChar& c : shown) {
        if (c.unicode() < 0x20)
            c = QLatin1Char(' ');
    }
    _layout.setText(shown);
    _layout.beginLayout();
    _layout.createLine();
    _layout.endLayout();
    _laid_out = true;
}

// A position outside the text is clamped to it. With mark the anchor stays, so the selection grows
// or shrinks; without it the anchor follows and the selection goes.
void SendEntry::_move_caret(qsizetype position, bool mark)
{
    _caret = std::clamp<qsizetype>(position, 0, _text.size());
    if (!mark)
        _anchor = _caret;
    _keep_caret_in_sight();
    update();
}

void SendEntry::_remove_selection()
{
    const auto [from, to] = std::minmax(_anchor, _caret);
    _text.remove(from, to - from);
    _caret = _anchor = from;
}

// With nothing selected, the anchor steps over one character to select it: Backspace at 3 moves it
// to 2 and removes what lies between. Backspace at the start and Delete at the end leave it in
// place, and nothing is removed.
void SendEntry::_erase(int direction)
{
    _settle_copy();
    if (!hasSelectedText())
        _anchor = _step(_caret, direction);
    _remove_selection();
    _changed();
}

// A copy is made only for a long text that shares its characters, since the next edit of such a
// text would have to copy all of it on the UI thread.
void SendEntry::_own_text_beside()
{
    if (_text.size() < own_copy_from || _text.isDetached())
        return;
    // Assigning to a std::thread that is still joinable ends the program, so an earlier copy is
    // settled first. That may replace _text, which is why the source is taken afterwards.
    _settle_copy();
    _copy_source = _text;
    // The destructor joins the thread, and a call posted to a widget that has gone is dropped.
    _copier = std::thread([this] {
        // The shared block never changes: whoever edits the text first copies it. Until the
        // thread is joined, _own_copy is its alone and _copy_source is not touched.
        _own_copy.reserve(_copy_source.size() + own_copy_room);
        _own_copy.append(_copy_source);
        QMetaObject::invokeMethod(this, &SendEntry::_settle_copy, Qt::QueuedConnection);
    });
}

// Runs on the UI thread, either posted by the worker or called ahead of an edit, where it waits
// for the worker. A posted call that finds the copy already settled has no effect.
void SendEntry::_settle_copy()
{
    if (!_copier.joinable())
        return;
    _copier.join();
    // The same storage and size mean that _text has not changed since the copy began. _copy_source
    // keeps the old block alive, so another string cannot have come to its address.
    if (_text.constData() == _copy_source.constData() && _text.size() == _copy_source.size())
        _text = std::move(_own_copy);
    _own_copy = QString();
    _copy_source = QString();
}

// The layout has to be marked stale before scrolling, as _keep_caret_in_sight() measures with it.
// The caret position is capped because the accessibility event counts in int.
void SendEntry::_changed()
{
    _own_text_beside();
    _laid_out = false;
    _keep_caret_in_sight();
    update();
    if (QAccessible::isActive()) {
        QAccessibleTextCursorEvent moved(
            this, static_cast<int>(std::min<qsizetype>(_caret, std::numeric_limits<int>::max())));
        QAccessible::updateAccessibility(&moved);
    }
}

// The first character shown when the text up to end ends at the entry's right edge.
qsizetype SendEntry::_first_for_right_edge(qsizetype end) const
{
    const qsizetype from = std::max<qsizetype>(0, end - _span_in_sight());
    QTextLayout before(_text.mid(from, end - from), font());
    before.setTextOption(_layout.textOption());
    before.beginLayout();
    const QTextLine line = before.createLine();
    before.endLayout();
    // The pixels that do not fit. With 20 characters of 10 pixels and room for 97, left is 103.
    // The nearest boundary is 10, at 100, which would leave 3 pixels outside, so first becomes 11
    // and the last 90 pixels show.
    const qreal left = line.cursorToX(static_cast<int>(end - from)) - _content_rect().width();
    if (left <= 0)
        return from;
    qsizetype first = line.xToCursor(left, QTextLine::CursorBetweenCharacters);
    if (line.cursorToX(static_cast<int>(first)) < left)
        ++first;
    return from + first;
}

// Scrolls back to a caret left of the view, or forward until a caret past the right edge sits at
// that edge. A caret beyond the span is not measured with the current layout, which does not reach
// that far.
void SendEntry::_keep_caret_in_sight()
{
    const qsizetype span = _span_in_sight();
    qsizetype first = _first_shown;
    if (_caret < first) {
        first = _caret;
    } else if (_caret - first > span) {
        first = _first_for_right_edge(_caret);
    } else {
        _lay_out();
        if (_layout.lineAt(0).cursorToX(static_cast<int>(_caret - first)) > _content_rect().width())
            first = _first_for_right_edge(_caret);
    }
    // Near the end of the text, no blank is left at the right while text is hidden at the left.
    if (first > 0 && _text.size() - first <= span)
        first = std::min(first, _first_for_right_edge(_text.size()));
    // The view must not begin with the second half of a surrogate pair, which could not be drawn
    // as its character.
    if (first > 0 && first < _text.size() && _text.at(first).isLowSurrogate()
        && _text.at(first - 1).isHighSurrogate())
        ++first;
    if (first != _first_shown) {
        _first_shown = first;
        _laid_out = false;
    }
}

// Gives the caret position nearest to x. As x is in widget coordinates, the left edge of the
// content is taken off first.
qsizetype SendEntry::_position_at(int x) const
{
    _lay_out();
    const int at = _layout.lineAt(0).xToCursor(x - _content_rect().x());
    return std::min<qsizetype>(_first_shown + at, _text.size());
}

// Steps over a surrogate pair as one character: with the units a, high, low, b, going left from 3
// gives 1 and going right from 1 gives 3. At the ends of the text the position stays.
qsizetype SendEntry::_step(qsizetype position, int direction) const
{
    if (direction < 0) {
        if (position <= 0)
            return 0;
        --position;
        if (position > 0 && _text.at(position).isLowSurrogate()
            && _text.at(position - 1).isHighSurrogate())
            --position;
        return position;
    }
    if (position >= _text.size())
        return _text.size();
    ++position;
    if (position < _text.size() && _text.at(position).isLowSurrogate()
        && _text.at(position - 1).isHighSurrogate())
        ++position;
    return position;
}
