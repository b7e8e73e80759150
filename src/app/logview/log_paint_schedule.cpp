#include "app/logview/log_paint_schedule.h"

#include <algorithm>
#include <utility>

LogPaintSchedule::LogPaintSchedule(std::function<void()> paint_changes)
{
    _timer.setSingleShot(true);
    QObject::connect(&_timer, &QTimer::timeout, std::move(paint_changes));
}

bool LogPaintSchedule::quiet() const
{
    return !_since_paint.isValid() || _since_paint.elapsed() >= quiet_spell.count();
}

// While changes keep coming, each waits a refresh, so traffic pouring in keeps most of the time
// for itself; one after a quiet spell (a device's line now and then) is painted on the event
// loop's next turn, in the same wake-up that brought it.
void LogPaintSchedule::schedule()
{
    if (_timer.isActive())
        return;
    _timer.start(quiet() ? std::chrono::milliseconds(0) : interval());
}

std::chrono::milliseconds LogPaintSchedule::interval() const
{
    const auto waited =
        std::chrono::ceil<std::chrono::milliseconds>(_last_painting * wait_per_painting);
    return std::clamp(waited, paint_interval, longest_interval);
}

bool LogPaintSchedule::begin_pass()
{
    const bool was_quiet = quiet();
    _since_paint.start();
    return was_quiet;
}

// What is on screen moves by the rows the view scrolled, and only the rows that changed or came
// into sight are painted: a device's new line costs painting that line, not the whole view.
LogPaintSchedule::Pass LogPaintSchedule::take_pass(std::uint64_t top_row,
    std::uint64_t rows_in_sight, std::uint64_t total_rows, int row_height, const QRect& whole)
{
    Pass pass{0, whole};
    if (!_whole_paint_due && top_row >= _painted_top_row
        && top_row - _painted_top_row < rows_in_sight) {
        pass.shift = static_cast<int>(top_row - _painted_top_row) * row_height;
        const std::uint64_t end_row = std::min(total_rows, top_row + rows_in_sight);
        pass.changed = QRect();
        if (_first_changed_row < end_row) {
            const int y = _first_changed_row > top_row
                ? static_cast<int>(_first_changed_row - top_row) * row_height
                : 0;
            const int bottom = static_cast<int>(end_row - top_row) * row_height;
            pass.changed = QRect(0, y, whole.width(), bottom - y);
        }
    }
    _painted_top_row = top_row;
    _first_changed_row = std::numeric_limits<std::uint64_t>::max();
    _whole_paint_due = false;
    return pass;
}

void LogPaintSchedule::painting(const QRect& asked, const QRect& whole, std::uint64_t top_row)
{
    if (asked.contains(whole)) {
        _painted_top_row = top_row;
    } else if (_painted_top_row != top_row) {
        _whole_paint_due = true;
        schedule();
    }
}
