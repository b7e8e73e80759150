#pragma once

#include <QElapsedTimer>
#include <QRect>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

// When the log repaints, and how much of it. A change asks for a repaint; at most one comes per
// screen refresh while changes keep coming, and one after a quiet spell comes on the event
// loop's next turn. While changes keep coming, a screen that is slow to paint (rows of random
// bytes shown as text, a large window) is painted less often, down to 25 times a second, so that
// painting keeps to a tenth of the UI thread's time and the traffic has the rest. It keeps what is
// on screen in mind (its top row, and the first row changed since), so that a repaint moves what is
// shown by the rows scrolled and paints only the rows that changed or came into sight. UI thread
// only; owned by the view, whose paint it calls.
class LogPaintSchedule {
public:
    static constexpr std::chrono::milliseconds paint_interval{16};
    // The longest wait between repaints, and how many times its painting time the screen waits
    // before it is painted again, while changes keep coming.
    static constexpr std::chrono::milliseconds longest_interval{40};
    static constexpr int wait_per_painting = 9;
    // No repaint asked for this long: changes come now and then, not pouring in.
    static constexpr std::chrono::milliseconds quiet_spell{2 * paint_interval};

    // What a repaint does to the screen: moves it up by `shift` pixels, then paints `changed`.
    struct Pass {
        int shift = 0;
        QRect changed;
    };

    explicit LogPaintSchedule(std::function<void()> paint_changes);

    bool quiet() const;
    // A repaint is on its way: asked for, and not yet begun.
    bool due() const { return _timer.isActive(); }
    // One repaint, unless one is due already.
    void schedule();
    // Rows from `row` on changed since they were painted.
    void rows_changed_from(std::uint64_t row)
    {
        _first_changed_row = std::min(_first_changed_row, row);
    }
    // What is on screen cannot be moved into place: the next repaint paints it all.
    void whole_due() { _whole_paint_due = true; }

    // The repaint is starting: the quiet spell ends. Gives whether it was quiet.
    bool begin_pass();
    // The view took `took` to paint what it was asked to.
    void painted(std::chrono::nanoseconds took) { _last_painting = took; }
    // How long a change waits for its repaint while changes keep coming.
    std::chrono::milliseconds interval() const;
    // What the repaint does, with the top row now, the rows a view holds (a part row included)
    // and the log's rows; from now on what is on screen is that.
    Pass take_pass(std::uint64_t top_row, std::uint64_t rows_in_sight, std::uint64_t total_rows,
        int row_height, const QRect& whole);
    // The view paints `asked` of `whole` with top_row at its top. A part painted while the
    // screen around it shows other rows leaves the screen unfit to move: all is painted next.
    void painting(const QRect& asked, const QRect& whole, std::uint64_t top_row);

private:
    QTimer _timer; // one repaint per screen refresh while traffic pours in
    QElapsedTimer _since_paint; // since the last repaint was asked for
    std::uint64_t _painted_top_row = 0; // the top row of what is on screen
    std::uint64_t _first_changed_row = 0; // rows from here on changed since they were painted
    bool _whole_paint_due = true; // what is on screen cannot be moved into place
    std::chrono::nanoseconds _last_painting{0};
};
