// Painting the view: when it repaints (the schedule), and what a repaint paints, the rows in sight
// with their marks, the selection and the caret.

#include "app/logview/log_view.h"

#include <QElapsedTimer>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

void LogView::set_marker(Marker marker)
{
    _marker = std::move(marker);
    viewport()->update();
}

// After a quiet spell the rows are painted now, with the bar, in one pass and one flush: no
// update request goes round the event loop first.
void LogView::_paint_changes()
{
    const bool quiet = _paint_schedule.begin_pass();
    _bar->show_changes();
    const LogPaintSchedule::Pass pass =
        _paint_schedule.take_pass(_top_row, static_cast<std::uint64_t>(_visible_rows()) + 1,
            _rows.total_rows(), _row_painter.row_height(), viewport()->rect());
    if (pass.shift > 0)
        viewport()->scroll(0, -pass.shift);
    if (quiet && isVisible())
        viewport()->repaint(pass.changed);
    else if (!pass.changed.isEmpty())
        viewport()->update(pass.changed);
}

void LogView::paintEvent(QPaintEvent* event)
{
    QElapsedTimer painting;
    painting.start();
    const QRect asked = event->rect();
    _paint_schedule.painting(asked, viewport()->rect(), _top_row);
    QPainter painter(viewport());
    painter.fillRect(asked, palette().color(QPalette::Base));
    painter.setFont(font());
    const std::vector<LineInSight> lines = _lines_in_sight(asked);
    const std::vector<LineMarks> marks = _marks_in_cells(lines);
    const QColor highlight = palette().color(QPalette::Highlight);
    for (std::size_t i = 0; i < lines.size(); ++i)
        _paint_line(painter, lines[i], marks[i], highlight);
    if (_caret_shown)
        _paint_caret(painter);
    _paint_schedule.painted(std::chrono::nanoseconds(painting.nsecsElapsed()));
}

// The rows that meet the part asked for, line by line. Lines wholly above it (a device's new
// line asks for the last row alone) are passed over without looking at their text.
std::vector<LogView::LineInSight> LogView::_lines_in_sight(const QRect& asked) const
{
    std::vector<LineInSight> lines;
    const int row_height = _row_painter.row_height();
    const int bottom = std::min(asked.bottom(), viewport()->height() - 1);
    const auto rows_in_sight = static_cast<std::uint64_t>(_visible_rows()) + 1;
    std::size_t line = _rows.line_at_row(_store, _top_row);
    std::uint64_t row_in_line = _top_row - _rows.first_row(_store, line);
    int y = 0;
    for (; line < _store.line_count() && y <= bottom; ++line, row_in_line = 0) {
        const std::uint64_t rows = _rows.rows(_store, line);
        const int line_bottom =
            y + static_cast<int>(std::min(rows - row_in_line, rows_in_sight)) * row_height;
        if (line_bottom <= asked.top()) {
            y = line_bottom;
            continue;
        }
        LineInSight part{line, 0, 0, rows, 0};
        for (std::uint64_t row = row_in_line; row < rows && y <= bottom; ++row, y += row_height) {
            if (y + row_height <= asked.top())
                continue;
            if (part.end_row == 0) {
                part.first_row = row;
                part.y = y;
            }
            part.end_row = row + 1;
        }
        if (part.end_row > 0)
            lines.push_back(part);
    }
    return lines;
}

// The selection and the marks of the rows in sight, turned from positions into each line's cells
// once per paint. The marker is asked for the positions of the whole view.
std::vector<LineMarks> LogView::_marks_in_cells(const std::vector<LineInSight>& lines) const
{
    const qint64 selection_begin = std::min(_anchor, _caret);
    const qint64 selection_end = std::max(_anchor, _caret);
    const Marks marks = _marker ? _marker(_position_at_row(_top_row, 0),
                            _position_at_row(_top_row + static_cast<std::uint64_t>(_visible_rows()),
                                _rows.columns()))
                                : Marks();
    auto next_mark = marks.begin();
    std::vector<LineMarks> in_cells(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t line = lines[i].line;
        LineMarks& cells = in_cells[i];
        const auto start = static_cast<qint64>(_store.line_start(line));
        const auto chars = static_cast<qint64>(_store.line_chars(line));
        // A selected line feed shows as one more cell.
        if (selection_begin < selection_end && selection_begin <= start + chars
            && selection_end > start) {
            const auto from =
                static_cast<std::uint64_t>(std::max<qint64>(0, selection_begin - start));
            const auto to = static_cast<std::uint64_t>(std::min(selection_end - start, chars));
            cells.selected_from = _store.cell_of_char(line, from);
            cells.selected_to =
                _store.cell_of_char(line, to) + (selection_end > start + chars ? 1 : 0);
        }
        while (next_mark != marks.end() && next_mark->second <= start)
            ++next_mark;
        for (auto mark = next_mark; mark != marks.end() && mark->first < start + chars; ++mark) {
            const auto from = static_cast<std::uint64_t>(std::max<qint64>(0, mark->first - start));
            const auto to = static_cast<std::uint64_t>(std::min(mark->second - start, chars));
            cells.marked.emplace_back(
                _store.cell_of_char(line, from), _store.cell_of_char(line, to));
        }
    }
    return in_cells;
}

void LogView::_paint_line(
    QPainter& painter, const LineInSight& part, const LineMarks& marks, const QColor& highlight)
{
    const std::uint64_t columns = _rows.columns();
    int y = part.y;
    for (std::uint64_t row = part.first_row; row < part.end_row; ++row) {
        const std::uint64_t first = row * columns;
        const std::uint64_t last = first + columns;
        _row_painter.paint_row(painter, _store.line_cell_runs(part.line, first, last), marks, first,
            last, row + 1 == part.rows, y, highlight);
        y += _row_painter.row_height();
    }
}

void LogView::_paint_caret(QPainter& painter) const
{
    const QRect at = position_rect(_caret);
    painter.fillRect(QRect(at.left(), at.top(), 2, at.height()), palette().color(QPalette::Text));
}
