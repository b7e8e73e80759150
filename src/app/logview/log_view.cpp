// The view itself: what it shows (the store, its rows) and how positions in the text map onto
// rows and cells. Its other parts live beside it: log_view_scroll.cpp (layout and the scroll
// bar), log_view_paint.cpp (repaints), log_view_input.cpp (caret, selection, keys, mouse, menu),
// log_view_edit.cpp (edits); log_row_painter.cpp paints a row.

#include "app/logview/log_view.h"

#include "app/logview/log_view_accessible.h"
#include "app/qt_text/utf8_qstring.h"

#include <QFontDatabase>
#include <QFontInfo>

#include <algorithm>
#include <cmath>

namespace {

constexpr int log_font_points = 13;

} // namespace

LogView::LogView(std::shared_ptr<LogStore> store, QWidget* parent)
    : QAbstractScrollArea(parent), _shared_store(std::move(store)), _store(*_shared_store),
      _bar(new LogScrollBar(this))
{
    setVerticalScrollBar(_bar);
    install_log_view_accessibility();
    setFont(log_font());
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent); // paintEvent fills all it is asked to paint
    _lay_out();
}

QColor LogView::tag_colour(LogTag tag)
{
    return LogRowPainter::tag_colour(tag);
}

QFont LogView::log_font()
{
    if (QFontDatabase::hasFamily("Consolas"))
        return QFont("Consolas", log_font_points);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(log_font_points);
    if (QFontInfo(font).fixedPitch())
        return font;
    // The system's fixed-pitch family is missing too (Windows names Courier New, which a bare
    // system may lack): any fixed-pitch family at hand keeps the columns of hexadecimal pairs.
    for (const QString& family : QFontDatabase::families()) {
        if (QFontDatabase::isFixedPitch(family) && !QFontDatabase::isBitmapScalable(family)
            && QFontDatabase::isSmoothlyScalable(family))
            return QFont(family, log_font_points);
    }
    return font;
}

// ---- Content -------------------------------------------------------------------------------

void LogView::appended()
{
    // The line that was open may have grown; lines after it are new. What it held keeps its
    // cells, so the rows to paint start at the log's last row as it was, where its last
    // character may take a mark. A match marked may reach back over more rows than that.
    const std::size_t open_line = _rows_counted > 0 ? _rows_counted - 1 : 0;
    const std::uint64_t rows_before = _rows.total_rows();
    _rows.update(_store, open_line);
    _rows_counted = _store.line_count();
    _paint_schedule.rows_changed_from(
        _marker || rows_before == 0 ? _rows.first_row(_store, open_line) : rows_before - 1);
    _update_scroll_range();
    _paint_schedule.schedule();
    emit text_appended();
}

void LogView::clear_log()
{
    _store.clear();
    _editor.forget();
    _rows.clear();
    _rows.update(_store, 0);
    _rows_counted = _store.line_count();
    _anchor = _caret = 0;
    _top_row = 0;
    _update_scroll_range();
    _paint_schedule.whole_due();
    viewport()->update();
    emit text_cleared();
}

QString LogView::text() const
{
    return from_utf8(_store.text(0, _store.char_count()));
}

std::vector<LogRun> LogView::runs() const
{
    return _store.runs();
}

// ---- Positions -----------------------------------------------------------------------------

LogView::Place LogView::_place_of(qint64 position) const
{
    const auto at = static_cast<std::uint64_t>(std::max<qint64>(0, position));
    const std::size_t line = _store.line_at(at);
    const std::uint64_t start = _store.line_start(line);
    return {line, std::min(at - std::min(at, start), _store.line_chars(line))};
}

qint64 LogView::_position_of(std::size_t line, std::uint64_t offset) const
{
    return static_cast<qint64>(_store.line_start(line) + offset);
}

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
    const auto row = static_cast<qint64>(_row_of(position)) - static_cast<qint64>(_top_row);
    const qreal x = _row_painter.x_of_cell(_cell_in_row(position));
    const int row_height = _row_painter.row_height();
    return QRect(static_cast<int>(x), static_cast<int>(row) * row_height,
        static_cast<int>(std::ceil(_row_painter.pixels_per_cell())), row_height);
}

qint64 LogView::position_at(QPoint point) const
{
    const std::uint64_t row =
        _top_row + static_cast<std::uint64_t>(std::max(0, point.y()) / _row_painter.row_height());
    if (row >= _rows.total_rows())
        return static_cast<qint64>(_store.char_count());
    const qreal cells =
        (point.x() - LogRowPainter::text_margin) / _row_painter.pixels_per_cell() + 0.5;
    return _position_at_row(row, static_cast<std::uint64_t>(std::max<qreal>(0, cells)));
}
