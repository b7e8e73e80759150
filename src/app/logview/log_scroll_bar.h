#pragma once

#include <QRect>
#include <QScrollBar>

// The log's scroll bar. Traffic moves its range and value on every line while its handle, at a
// pixel's grain, mostly stays where it was; repainting it each time would cost as much as
// painting the line. While the view holds it, changes of range and value repaint nothing; the
// view then asks once, with its own repaint, and the bar repaints only what would look
// different. Changes the user makes (dragging, clicking, the wheel) repaint at once as usual.
class LogScrollBar : public QScrollBar {
public:
    explicit LogScrollBar(QWidget* parent = nullptr) : QScrollBar(Qt::Vertical, parent) {}

    // While held, range and value change without a repaint.
    void hold(bool held) { _held = held; }
    // Repaints when what the bar shows now differs from what it last painted.
    void show_changes();

protected:
    bool event(QEvent* event) override;
    void sliderChange(SliderChange change) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // What a style draws from the range and the value: where the handle is and whether either
    // end is reached (some styles grey out an arrow there).
    struct Look {
        QRect handle;
        bool at_minimum = false;
        bool at_maximum = false;
        bool operator==(const Look&) const = default;
    };
    Look _look() const;
    void _update_between(const Look& before, const Look& after);

    bool _held = false;
    bool _changed = false; // changed while held since the last look
    Look _painted; // as last painted
};
