/*
 * Shows a coloured traffic log as wrapped rows of fixed-width cells and lets the user select, copy
 * and edit it. The text lives in _store and its division into rows in _rows; after the text
 * changes, _rows and _rows_counted are brought up to date first, then the scroll range, then the
 * screen. Places in the log travel as character positions, which the position methods turn into
 * rows and cells and back for the painter, the mouse and the keys.
 */
#include "app/log_view.h"

#include "app/log_view_accessible.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <limits>

namespace {

constexpr int log_font_points = 13;
constexpr int text_margin = 4; // around the text, as Qt's text views keep
constexpr std::chrono::milliseconds paint_interval{16};

// The length is passed along, so a NUL byte inside the log does not end the text early.
QString from_utf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A line's text with the colour of each UTF-16 unit, for editing it.
struct LineText {
    QString text;
    std::vector<LogTag> tags;
};

// Text and tags grow in step, one tag per unit, so one index serves both. An edit has to change
// the same range in each before calling runs_of.
LineText line_text(const LogStore& store, std::size_t line)
{
    LineText result;
    for (const LogRun& run : store.line_runs(line)) {
        const QString piece = from_utf8(run.text);
        result.text += piece;
        result.tags.insert(result.tags.end(), static_cast<std::size_t>(piece.size()), run.tag);
    }
    return result;
}

// Cuts [begin, end) into stretches of one colour: rx rx tx gives a run of two units and a run of
// one. An empty range gives no runs.
std::vector<LogRun> runs_of(
    const QString& text, const std::vector<LogTag>& tags, qsizetype begin, qsizetype end)
{
    std::vector<LogRun> runs;
    qsizetype from = begin;
    for (qsizetype i = begin; i <= end; ++i) {
        // Testing i == end first closes the last run without reading tags there, which may be one
        // past its last element.
        if (i == end || tags[static_cast<std::size_t>(i)] != tags[static_cast<std::size_t>(from)]) {
            if (i > from)
                runs.push_back(
                    {text.mid(from, i - from).toStdString(), tags[static_cast<std::size_t>(from)]});
            from = i;
        }
    }
    return runs;
}

// Columns a piece of shown text takes: one per character.
qsizetype cells_of(const std::string& utf8)
{
    // UTF-8 continuation bytes look like 10xxxxxx, so counting the others counts characters: the
    // bytes C3 A9 make one.
    return std::count_if(utf8.begin(), utf8.end(),
        [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// Scroll bars and accessibility events take int; a 64-bit row or position beyond that stops at the
// maximum instead of turning negative.
int clamp_to_int(std::uint64_t value)
{
    return static_cast<int>(std::min<std::uint64_t>(value, std::numeric_limits<int>::max()));
}

} // namespace

// _store refers to the object _shared_store keeps alive, so store must not be null and
// _shared_store must be initialised first. _lay_out comes last because it measures the font.
LogView::LogView(std::shared_ptr<LogStore> store, QWidget* parent)
    : QAbstractScrollArea(parent), _shared_store(std::move(store)), _store(*_shared_store)
{
    install_log_view_accessibility();
    setFont(log_font());
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A bar that is there even when the log fits keeps the viewport's width, and so the wrapping,
    // steady as the log grows.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setAutoFillBackground(false);
    _paint_timer.setSingleShot(true);
    _paint_timer.setInterval(paint_interval);
    connect(&_paint_timer, &QTimer::timeout, viewport(), qOverload<>(&QWidget::update));
    _lay_out();
}

QColor LogView::tag_colour(LogTag tag)
{
    switch (tag) {
    case LogTag::rx:
        return QColor("#00FF00");
    case LogTag::tx:
        return QColor("#00BFFF");
    case LogTag::info:
        return QColor("#FFA500");
    case LogTag::timestamp:
        return QColor("#888888");
    }
    return QColor("#FFA500");
}

QFont LogView::log_font()
{
    if (QFontDatabase::hasFamily("Consolas"))
        return QFont("Consolas", log_font_points);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(log_font_points);
    return font;
}

// ---- Content -------------------------------------------------------------------------------

void LogView::appended()
{
    // The line that was open may have grown; lines after it are new.
    _rows.update(_store, _rows_counted > 0 ? _rows_counted - 1 : 0);
    _rows_counted = _store.line_count();
    _update_scroll_range();
    _schedule_paint();
}

void LogView::append_runs(const std::vector<LogRun>& runs)
{
    if (runs.empty())
        return;
    for (const LogRun& run : runs)
        _store.write_text(run.text, run.tag);
    appended();
}

void LogView::clear_log()
{
    _store.clear();
    _rows.clear();
    _rows.update(_store, 0);
    _rows_counted = _store.line_count();
    // The old positions would lie past the end of the emptied log.
    _anchor = _caret = 0;
    _update_scroll_range();
    verticalScrollBar()->setValue(0);
    viewport()->update();
}

void LogView::scroll_to_end()
{
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bar->maximum());
}

QString LogView::text() const
{
    return from_utf8(_store.text(0, _store.char_count()));
}

std::vector<LogRun> LogView::runs() const
{
    return _store.runs();
}

// ---- Layout --------------------------------------------------------------------------------

void LogView::_lay_out()
{
    // In a viewport 808 pixels wide, cells of 8 pixels give 100 columns. One narrower than a cell
    // still gives 1, so the divisions by the column count stay valid.
    const QFontMetricsF metrics(font());
    _cell_width = std::max<qreal>(1, metrics.horizontalAdvance(QLatin1Char('0')));
    _row_height = std::max(1, QFontMetrics(font()).lineSpacing());
    _ascent = QFontMetrics(font()).ascent();
    const int usable = viewport()->width() - 2 * text_margin;
    const auto columns =
        static_cast<std::uint64_t>(std::max(1.0, std::floor(usable / _cell_width)));
    // The same column count is not enough to stop: lines added to the store since the last count
    // still need rows.
    if (columns == _rows.columns() && _rows_counted == _store.line_count())
        return;

    // The line at the top stays at the top, and a view at the end stays at the end.
    QScrollBar* bar = verticalScrollBar();
    const bool at_end = bar->value() == bar->maximum() && bar->value() > 0;
    const std::size_t top_line = first_visible_line();
    // The old place is read before set_columns, while the bar still matches the old rows, and is
    // kept in cells because row numbers depend on the width: 3 rows of 80 columns are 240 cells,
    // which lie in row 2 at 100 columns.
    const std::uint64_t rows_into =
        static_cast<std::uint64_t>(bar->value()) - _rows.first_row(_store, top_line);
    const std::uint64_t cells_into = rows_into * _rows.columns();
    _rows.set_columns(_store, columns);
    _rows_counted = _store.line_count();
    _update_scroll_range();
    if (at_end) {
        scroll_to_end();
    } else {
        const std::uint64_t rows = _rows.rows(_store, top_line);
        bar->setValue(clamp_to_int(
            _rows.first_row(_store, top_line) + std::min(cells_into / columns, rows - 1)));
    }
}

int LogView::_visible_rows() const
{
    return std::max(1, viewport()->height() / _row_height);
}

// The bar's value is the row at the top, so 1000 rows with 40 visible give 0 to 960. Comparing
// before subtracting keeps the unsigned difference from wrapping when the log is shorter than the
// view.
void LogView::_update_scroll_range()
{
    QScrollBar* bar = verticalScrollBar();
    const std::uint64_t total = _rows.total_rows();
    const auto visible = static_cast<std::uint64_t>(_visible_rows());
    bar->setPageStep(_visible_rows());
    bar->setSingleStep(1);
    bar->setRange(0, clamp_to_int(total > visible ? total - visible : 0));
}

// A running timer is left alone; restarting it would keep postponing the repaint while traffic is
// steady.
void LogView::_schedule_paint()
{
    if (!_paint_timer.isActive())
        _paint_timer.start();
}

std::size_t LogView::first_visible_line() const
{
    return _rows.line_at_row(_store, static_cast<std::uint64_t>(verticalScrollBar()->value()));
}

void LogView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    _lay_out();
    // _lay_out returns early when the columns are unchanged, but a new height still alters how
    // many rows fit.
    _update_scroll_range();
}

void LogView::scrollContentsBy(int, int)
{
    _schedule_paint();
}

// ---- Positions -----------------------------------------------------------------------------

LogView::Place LogView::_place_of(qint64 position) const
{
    // A position on a line feed gives an offset equal to the line's length. The inner min stops
    // the unsigned difference from wrapping if at lies before start.
    const auto at = static_cast<std::uint64_t>(std::max<qint64>(0, position));
    const std::size_t line = _store.line_at(at);
    const std::uint64_t start = _store.line_start(line);
    return {line, std::min(at - std::min(at, start), _store.line_chars(line))};
}

qint64 LogView::_position_of(std::size_t line, std::uint64_t offset) const
{
    return static_cast<qint64>(_store.line_start(line) + offset);
}

// The cap serves the place after the last character of a line that fills its rows: at cell 80 of
// one 80-column row, 80 / 80 would name the next line's row, so row 0 is kept. _cell_in_row uses
// the same cap and gives 80; the two must agree.
std::uint64_t LogView::_row_of(qint64 position) const
{
    const Place place = _place_of(position);
    const std::uint64_t cell = _store.cell_of_char(place.line, place.offset);
    const std::uint64_t row = std::min(cell / _rows.columns(), _rows.rows(_store, place.line) - 1);
    return _rows.first_row(_store, place.line) + row;
}

std::uint64_t LogView::_cell_in_row(qint64 position) const
{
    const Place place = _place_of(position);
    const std::uint64_t cell = _store.cell_of_char(place.line, place.offset);
    const std::uint64_t row = std::min(cell / _rows.columns(), _rows.rows(_store, place.line) - 1);
    return cell - row * _rows.columns();
}

// Cells past the row's width or the line's end are pulled back: with 80 columns, cell 10 of row 1
// is cell 90, and a line of 85 cells gives its end. _rows must hold at least one row.
qint64 LogView::_position_at_row(std::uint64_t row, std::uint64_t cell) const
{
    row = std::min(row, _rows.total_rows() - 1);
    const std::size_t line = _rows.line_at_row(_store, row);
    const std::uint64_t row_in_line = row - _rows.first_row(_store, line);
    const std::uint64_t at = std::min(
        row_in_line * _rows.columns() + std::min(cell, _rows.columns()), _store.line_cells(line));
    return _position_of(line, _store.char_of_cell(line, at));
}

QRect LogView::position_rect(qint64 position) const
{
    const auto row = static_cast<qint64>(_row_of(position)) - verticalScrollBar()->value();
    const auto x = text_margin + static_cast<qreal>(_cell_in_row(position)) * _cell_width;
    return QRect(static_cast<int>(x), static_cast<int>(row) * _row_height,
        static_cast<int>(std::ceil(_cell_width)), _row_height);
}

// Points above the viewport count as its first row and points below the text as the end of the
// log.
qint64 LogView::position_at(QPoint point) const
{
    const std::uint64_t row = static_cast<std::uint64_t>(verticalScrollBar()->value())
        + static_cast<std::uint64_t>(std::max(0, point.y()) / _row_height);
    if (row >= _rows.total_rows())
        return static_cast<qint64>(_store.char_count());
    // Half a cell is added to pick the nearer edge: with cells of 8 pixels, 11 pixels into the
    // text gives 1.875, so edge 1, and 13 gives 2.125, so edge 2.
    const qreal cells = (point.x() - text_margin) / _cell_width + 0.5;
    return _position_at_row(row, static_cast<std::uint64_t>(std::max<qreal>(0, cells)));
}

// Scrolls no further than needed: with rows 0 to 39 in view, row 50 sets the bar to 11 and becomes
// the bottom row.
void LogView::scroll_to_position(qint64 position)
{
    const auto row = static_cast<qint64>(_row_of(position));
    QScrollBar* bar = verticalScrollBar();
    if (row < bar->value())
        bar->setValue(static_cast<int>(row));
    else if (row >= bar->value() + _visible_rows())
        bar->setValue(static_cast<int>(row - _visible_rows() + 1));
}

// ---- Painting ------------------------------------------------------------------------------

void LogView::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), palette().color(QPalette::Base));
    painter.setFont(font());
    const std::uint64_t columns = _rows.columns();
    const auto first_row = static_cast<std::uint64_t>(verticalScrollBar()->value());
    const qint64 selection_begin = std::min(_anchor, _caret);
    const qint64 selection_end = std::max(_anchor, _caret);
    const QColor highlight = palette().color(QPalette::Highlight);

    // The top row may fall inside a wrapped line, so the first line starts at row_in_line and
    // later ones at 0.
    std::size_t line = _rows.line_at_row(_store, first_row);
    std::uint64_t row_in_line = first_row - _rows.first_row(_store, line);
    int y = 0;
    for (; line < _store.line_count() && y < viewport()->height(); ++line, row_in_line = 0) {
        const std::uint64_t rows = _rows.rows(_store, line);
        const auto start = static_cast<qint64>(_store.line_start(line));
        const auto chars = static_cast<qint64>(_store.line_chars(line));
        // The selected columns of this line; a selected line feed shows as one more column.
        std::uint64_t selected_from = 0;
        std::uint64_t selected_to = 0;
        // The line feed sits at start + chars, hence the <=. For a line starting at 10 with 5
        // characters, a selection from 12 to 20 gives offsets 2 to 5, plus the line feed's column
        // because 20 > 15.
        if (selection_begin < selection_end && selection_begin <= start + chars
            && selection_end > start) {
            const auto from =
                static_cast<std::uint64_t>(std::max<qint64>(0, selection_begin - start));
            const auto to = static_cast<std::uint64_t>(std::min(selection_end - start, chars));
            selected_from = _store.cell_of_char(line, from);
            selected_to = _store.cell_of_char(line, to) + (selection_end > start + chars ? 1 : 0);
        }
        for (std::uint64_t row = row_in_line; row < rows && y < viewport()->height(); ++row) {
            const std::uint64_t first = row * columns;
            const std::uint64_t last = first + columns;
            const std::uint64_t lit_from = std::max(selected_from, first);
            // The last row may light one column beyond its width, so the line feed shows when the
            // text fills the row.
            const std::uint64_t lit_to = std::min(selected_to, row + 1 == rows ? last + 1 : last);
            if (lit_from < lit_to)
                painter.fillRect(
                    QRectF(text_margin + static_cast<qreal>(lit_from - first) * _cell_width, y,
                        static_cast<qreal>(lit_to - lit_from) * _cell_width, _row_height),
                    highlight);
            qreal x = text_margin;
            // x advances by whole cells, not by the font's own measure, so runs stay lined up with
            // the highlight, the caret and position_at.
            for (const LogRun& run : _store.line_cells_text(line, first, last)) {
                painter.setPen(tag_colour(run.tag));
                painter.drawText(QPointF(x, y + _ascent), from_utf8(run.text));
                x += static_cast<qreal>(cells_of(run.text)) * _cell_width;
            }
            y += _row_height;
        }
    }
    if (_caret_shown) {
        const QRect at = position_rect(_caret);
        painter.fillRect(
            QRect(at.left(), at.top(), 2, at.height()), palette().color(QPalette::Text));
    }
}

// ---- Caret, selection and the clipboard ------------------------------------------------------

void LogView::set_selection(qint64 anchor, qint64 caret)
{
    // Both ends are clamped to the log. Unlike _move_caret this does not scroll, so select_all
    // leaves the view in place.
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

QString LogView::selected_text() const
{
    const auto begin = static_cast<std::uint64_t>(std::min(_anchor, _caret));
    const auto end = static_cast<std::uint64_t>(std::max(_anchor, _caret));
    return from_utf8(_store.text(begin, end, copy_limit_bytes));
}

void LogView::copy() const
{
    if (_anchor != _caret)
        QApplication::clipboard()->setText(selected_text());
}

// The target is clamped, so Left at position 0 stays there. _rows must already match the store,
// because scrolling looks up the caret's row; _goal_cell is left to the caller.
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

// A right click keeps the selection, which the context menu's Copy needs.
void LogView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const bool extend = (event->modifiers() & Qt::ShiftModifier) != 0;
    _move_caret(position_at(event->position().toPoint()), extend);
    _goal_cell = _cell_in_row(_caret);
}

void LogView::mouseMoveEvent(QMouseEvent* event)
{
    if ((event->buttons() & Qt::LeftButton) == 0)
        return;
    _move_caret(position_at(event->position().toPoint()), true);
}

void LogView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The whole line under the pointer, as a quick way to take one chunk.
    const Place place = _place_of(position_at(event->position().toPoint()));
    const qint64 start = _position_of(place.line, 0);
    set_selection(start, start + static_cast<qint64>(_store.line_chars(place.line)));
}

void LogView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    QAction* copy_action = menu.addAction(QStringLiteral("Copy"), this, &LogView::copy);
    copy_action->setShortcut(QKeySequence::Copy);
    copy_action->setEnabled(_anchor != _caret);
    QAction* all_action = menu.addAction(QStringLiteral("Select All"), this, &LogView::select_all);
    all_action->setShortcut(QKeySequence::SelectAll);
    all_action->setEnabled(_store.char_count() > 0);
    menu.exec(event->globalPos());
}

// Returns false for other keys, which keyPressEvent then treats as editing. Sideways moves leave
// the switch to refresh _goal_cell; vertical moves return early to keep it.
bool LogView::_handle_movement(QKeyEvent* event)
{
    const bool extend = (event->modifiers() & Qt::ShiftModifier) != 0;
    const bool control = (event->modifiers() & Qt::ControlModifier) != 0;
    const auto row = static_cast<qint64>(_row_of(_caret));
    const qint64 page = _visible_rows();
    // Carries the goal cell across short rows: from cell 30, down over a 10-cell line and on to a
    // longer one, the caret goes to 10 and back to 30.
    auto to_row = [&](qint64 target) {
        const qint64 last = static_cast<qint64>(_rows.total_rows()) - 1;
        const qint64 goal = _goal_cell;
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
        // The view and the caret move by the same page, so a caret in view keeps its height until
        // an end of the log is reached.
        verticalScrollBar()->setValue(verticalScrollBar()->value() - static_cast<int>(page));
        to_row(row - page);
        return true;
    case Qt::Key_PageDown:
        verticalScrollBar()->setValue(verticalScrollBar()->value() + static_cast<int>(page));
        to_row(row + page);
        return true;
    case Qt::Key_Home:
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

void LogView::keyPressEvent(QKeyEvent* event)
{
    if (event == QKeySequence::Copy) {
        copy();
        return;
    }
    if (event == QKeySequence::SelectAll) {
        select_all();
        return;
    }
    if (_handle_movement(event))
        return;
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
    // Escape carries text that is not printable, and Control or Meta marks a command; these go to
    // the base class.
    if (!typed.isEmpty() && !command && typed.at(0).isPrint()) {
        _insert_typed(typed);
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

// ---- Editing -------------------------------------------------------------------------------
//
// An edit rewrites one line of the store into its side table; the bytes that traffic wrote stay
// where they are, and traffic keeps appending at the end. A selection reaching over more than one
// line is not deleted by typing: the text goes in at the caret.

bool LogView::_selection_in_one_line() const
{
    // Also true without a selection, so callers compare _anchor with _caret too. Taking in the
    // line feed makes it two lines.
    return _place_of(_anchor).line == _place_of(_caret).line;
}

// Called before _move_caret, which would otherwise look the caret up in rows laid out for the old
// text.
void LogView::_line_edited(std::size_t line)
{
    _rows.update(_store, line);
    _rows_counted = _store.line_count();
    _update_scroll_range();
    viewport()->update();
}

void LogView::_insert_typed(const QString& typed)
{
    if (_anchor != _caret && _selection_in_one_line())
        _delete_selection_or(0);
    _anchor = _caret;
    const Place place = _place_of(_caret);
    LineText line = line_text(_store, place.line);
    const auto at = static_cast<qsizetype>(place.offset);
    // Typed text takes the colour of the text it is typed after.
    const LogTag tag = at > 0 ? line.tags[static_cast<std::size_t>(at - 1)]
        : !line.tags.empty()  ? line.tags.front()
                              : LogTag::info;
    line.text.insert(at, typed);
    line.tags.insert(line.tags.begin() + at, static_cast<std::size_t>(typed.size()), tag);
    _store.replace_line(place.line, runs_of(line.text, line.tags, 0, line.text.size()));
    _line_edited(place.line);
    _move_caret(_caret + typed.size(), false);
}

// A direction of 0 is for callers that have checked there is a selection; without one it would
// delete forwards.
void LogView::_delete_selection_or(int direction)
{
    qint64 begin = std::min(_anchor, _caret);
    qint64 end = std::max(_anchor, _caret);
    if (begin == end) {
        begin = direction < 0 ? _caret - 1 : _caret;
        end = direction < 0 ? _caret : _caret + 1;
    }
    const Place from = _place_of(begin);
    // Backspace at position 0 gives begin < 0; Backspace at a line's start or Delete at its end
    // spans two lines; Delete at the end of the last line is caught by the last test, since
    // _place_of caps the offset and hides the overrun.
    if (begin < 0 || from.line != _place_of(end).line
        || end > _position_of(from.line, _store.line_chars(from.line)))
        return; // joining lines is not an edit the log offers
    LineText line = line_text(_store, from.line);
    const auto at = static_cast<qsizetype>(from.offset);
    const auto count = static_cast<qsizetype>(end - begin);
    line.text.remove(at, count);
    line.tags.erase(line.tags.begin() + at, line.tags.begin() + at + count);
    _store.replace_line(from.line, runs_of(line.text, line.tags, 0, line.text.size()));
    _line_edited(from.line);
    _move_caret(begin, false);
}

void LogView::_split_line()
{
    if (_anchor != _caret && _selection_in_one_line())
        _delete_selection_or(0);
    const Place place = _place_of(_caret);
    const LineText line = line_text(_store, place.line);
    const auto at = static_cast<qsizetype>(place.offset);
    // Colour for the break: that of the text before the caret or, at a line's start, of the line's
    // own ending if it has one.
    const LogTag tag = at > 0            ? line.tags[static_cast<std::size_t>(at - 1)]
        : _store.line_closed(place.line) ? _store.line_end_tag(place.line)
                                         : LogTag::info;
    _store.split_line(place.line, runs_of(line.text, line.tags, 0, at),
        runs_of(line.text, line.tags, at, line.text.size()), tag);
    _line_edited(place.line);
    // Steps past the new line feed to the start of the second half.
    _move_caret(_caret + 1, false);
}
