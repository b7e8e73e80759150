#include "app/logview/log_scroll_bar.h"

#include <QEvent>
#include <QPaintEvent>
#include <QRegion>
#include <QStyle>
#include <QStyleOptionSlider>

#include <algorithm>

bool LogScrollBar::event(QEvent* event)
{
    const bool handled = QScrollBar::event(event);
    // The style paints every pixel of the bar: what lies behind it need not be painted first.
    // Polishing the bar for a style clears this, so it is set again after.
    if (event->type() == QEvent::Polish)
        setAttribute(Qt::WA_OpaquePaintEvent);
    return handled;
}

void LogScrollBar::show_changes()
{
    if (!_changed)
        return;
    _changed = false;
    const Look now = _look();
    if (now != _painted)
        _update_between(_painted, now);
    _painted = now;
}

void LogScrollBar::sliderChange(SliderChange change)
{
    if (_held) {
        _changed = true;
        return;
    }
    QScrollBar::sliderChange(change);
}

void LogScrollBar::paintEvent(QPaintEvent* event)
{
    // A part painted with a look the rest does not show yet: the rest follows.
    const Look now = _look();
    if (now != _painted && !event->rect().contains(rect()))
        _update_between(_painted, now);
    _painted = now;
    QScrollBar::paintEvent(event);
}

LogScrollBar::Look LogScrollBar::_look() const
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    return {
        style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
        value() == minimum(), value() == maximum()};
}

// The groove looks the same under the handle wherever it is, and the handle the same along its
// length: a handle that moved or changed its length repaints about its two ends, where it was and
// where it is, with the outline a style draws just outside it. Small strips, too, keep the painter
// from splitting a tall fill across threads. An end reached or left may change the arrows too:
// all of it then.
void LogScrollBar::_update_between(const Look& before, const Look& after)
{
    constexpr int outline = 2; // pixels
    if (before.at_minimum != after.at_minimum || before.at_maximum != after.at_maximum) {
        update();
        return;
    }
    const int left = std::min(before.handle.left(), after.handle.left()) - outline;
    const int right = std::max(before.handle.right(), after.handle.right()) + outline;
    const auto strip = [&](int y1, int y2) {
        return QRect(
            QPoint(left, std::min(y1, y2) - outline), QPoint(right, std::max(y1, y2) + outline));
    };
    update(QRegion(strip(before.handle.top(), after.handle.top()))
        + strip(before.handle.bottom(), after.handle.bottom()));
}
