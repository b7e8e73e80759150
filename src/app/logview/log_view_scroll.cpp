// The view's layout and scrolling: rows of the view's width, the top row, and the scroll bar that
// shows it, scaled when the log has more rows than the bar counts.

#include "app/logview/log_view.h"

#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

// The scroll bar counts at most this many steps; a log with more rows scales onto them.
constexpr std::uint64_t bar_steps = std::uint64_t{1} << 30;

} // namespace

void LogView::_lay_out()
{
    _row_painter.set_font(font(), viewport());
    const int usable = viewport()->width() - 2 * LogRowPainter::text_margin;
    const auto columns = static_cast<std::uint64_t>(
        std::max(1.0, std::floor(usable / _row_painter.pixels_per_cell())));
    if (columns == _rows.columns() && _rows_counted == _store.line_count())
        return;
    _paint_schedule.whole_due();

    // The line at the top stays at the top, and a view at the end stays at the end.
    const bool at_end = _top_row == _last_top_row() && _top_row > 0;
    const std::size_t top_line = first_visible_line();
    const std::uint64_t rows_into = _top_row - _rows.first_row(_store, top_line);
    const std::uint64_t cells_into = rows_into * _rows.columns();
    _rows.set_columns(_store, columns);
    _rows_counted = _store.line_count();
    _update_scroll_range();
    if (at_end) {
        scroll_to_end();
    } else {
        const std::uint64_t rows = _rows.rows(_store, top_line);
        set_top_row(_rows.first_row(_store, top_line) + std::min(cells_into / columns, rows - 1));
    }
}

int LogView::_visible_rows() const
{
    return std::max(1, viewport()->height() / _row_painter.row_height());
}

std::uint64_t LogView::_last_top_row() const
{
    const std::uint64_t total = _rows.total_rows();
    const auto visible = static_cast<std::uint64_t>(_visible_rows());
    return total > visible ? total - visible : 0;
}

// The bar counts rows one for one while it can; past bar_steps rows each step stands for
// last / bar_steps rows, its end still the last row.
//
// The bar takes its new range and value at once. Now and then, it shows them with the view's next
// repaint, and only what changed; while traffic pours in, it repaints at each change, as Qt's bar
// does: holding it then made the feed take in a text flood in smaller, more frequent slices and
// take in less (a pseudo-terminal's text flood, 70-95 against 120-180 MB/s here).
void LogView::_update_scroll_range()
{
    const std::uint64_t last = _last_top_row();
    const std::uint64_t steps = std::min(last, bar_steps);
    _moving_bar = true;
    _bar->hold(_paint_schedule.quiet());
    _bar->setRange(0, static_cast<int>(steps));
    _bar->setPageStep(last > bar_steps ? 1 : _visible_rows());
    _bar->setSingleStep(1);
    _bar->hold(false);
    _moving_bar = false;
    _top_row = std::min(_top_row, last);
    _show_top_row_on_bar();
}

void LogView::_show_top_row_on_bar()
{
    const std::uint64_t last = _last_top_row();
    const auto steps = static_cast<std::uint64_t>(_bar->maximum());
    const std::uint64_t value = last <= bar_steps ? _top_row
        : _top_row == last                        ? steps
                           : static_cast<std::uint64_t>(static_cast<long double>(_top_row)
                               / static_cast<long double>(last) * static_cast<long double>(steps));
    _moving_bar = true;
    _bar->hold(_paint_schedule.quiet());
    _bar->setValue(static_cast<int>(std::min(value, steps)));
    _bar->hold(false);
    _moving_bar = false;
    _paint_schedule.schedule();
}

void LogView::set_top_row(std::uint64_t row)
{
    row = std::min(row, _last_top_row());
    if (row == _top_row && !_moving_bar)
        return _show_top_row_on_bar();
    _top_row = row;
    _show_top_row_on_bar();
    _paint_schedule.schedule();
}

void LogView::scroll_to_end()
{
    set_top_row(_last_top_row());
}

bool LogView::at_end() const
{
    return _top_row >= _last_top_row();
}

std::size_t LogView::first_visible_line() const
{
    return _rows.line_at_row(_store, _top_row);
}

void LogView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    _lay_out();
    _update_scroll_range();
}

void LogView::scrollContentsBy(int, int)
{
    if (!_moving_bar) {
        // The user moved the bar: its value picks the top row, scaled back when it counts steps.
        const auto value = static_cast<std::uint64_t>(verticalScrollBar()->value());
        const auto steps = static_cast<std::uint64_t>(verticalScrollBar()->maximum());
        const std::uint64_t last = _last_top_row();
        _top_row = last <= bar_steps || steps == 0
            ? std::min(value, last)
            : value * (last / steps) + value * (last % steps) / steps;
        emit user_scrolled();
    }
    _paint_schedule.schedule();
}

void LogView::wheelEvent(QWheelEvent* event)
{
    // Three rows a notch, counted in rows, however far a step of the bar reaches.
    const int notches = event->angleDelta().y() / 40;
    if (notches == 0) {
        QAbstractScrollArea::wheelEvent(event);
        return;
    }
    const auto rows = static_cast<std::uint64_t>(std::abs(notches));
    set_top_row(notches > 0 ? _top_row - std::min(_top_row, rows) : _top_row + rows);
    event->accept();
    emit user_scrolled();
}

void LogView::scroll_to_position(qint64 position)
{
    const std::uint64_t row = _row_of(position);
    const auto visible = static_cast<std::uint64_t>(_visible_rows());
    if (row < _top_row)
        set_top_row(row);
    else if (row >= _top_row + visible)
        set_top_row(row - visible + 1);
}
