#pragma once

#include "app/logview/log_editor.h"
#include "app/logview/log_paint_schedule.h"
#include "app/logview/log_row_painter.h"
#include "app/logview/log_scroll_bar.h"
#include "core/log/log_render.h"
#include "core/log/log_store.h"

#include <QAbstractScrollArea>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QPainter;

// The traffic log on screen: a view over a LogStore that lays out and paints only the rows in
// sight, so a log of any length appends, scrolls and resizes in about the same time.
//
// Rows are `columns()` cells of the fixed-pitch log font; a long line wraps at the view's width,
// at any cell. A character takes the cells cell_width() gives it and is drawn within them: a
// glyph wider than its cells (a fallback font's) is squeezed to fit, so the screen and the
// store's cells agree. Rows and positions are 64-bit; the scroll bar, an int, shows the top row
// scaled when a log has more rows than it can count, while keys and the wheel move by rows.
// Positions in the text (caret, selection, the accessible text) count UTF-16 code units, as Qt's
// own text views do.
//
// The view only displays the store it is given: the log's feed renders traffic into it and then
// calls appended(); the log reads back through text() and runs(). The user may select, copy and
// edit as in any text view: type, delete, cut and paste over several lines, join and split lines,
// undo and redo; an edit changes only the text before the end, and traffic keeps arriving after
// it. Everything here runs on the UI thread.
class LogView : public QAbstractScrollArea {
    Q_OBJECT
public:
    // Copy and Cut take a selection of at most this much UTF-8 unless told otherwise, so a huge
    // selection cannot take the clipboard, and the process, down with it; a larger one they leave
    // where it is, whole, and say so (copy_refused). The accessible text stops at this size too.
    static constexpr std::size_t copy_limit_bytes = std::size_t{64} << 20;

    // Shows store; whoever writes into it calls appended() after, and clear_log() to empty it.
    explicit LogView(std::shared_ptr<LogStore> store, QWidget* parent = nullptr);

    LogStore& store() { return _store; }
    const LogStore& store() const { return _store; }
    // After text was written into store() at its end: lays out the new rows and schedules one
    // repaint for the next screen refresh. The view does not move; scrolling is separate.
    void appended();
    // A repaint of what changed is scheduled and has not come yet.
    bool repaint_due() const { return _paint_schedule.due(); }

    void clear_log();
    void scroll_to_end();
    // The last row is in sight: the view shows the end of the log.
    bool at_end() const;

    // The whole log as plain text, and as runs of one colour each.
    QString text() const;
    std::vector<LogRun> runs() const;

    static QColor tag_colour(LogTag tag);
    // "Consolas" at 13 points, or the system's fixed-pitch font at that size where it is missing,
    // or failing that any fixed-pitch family the system has.
    static QFont log_font();

    // The user may always type into the log.
    bool isReadOnly() const { return false; }

    // Caret and selection; the selection runs from the anchor to the caret.
    qint64 caret() const { return _caret; }
    qint64 anchor() const { return _anchor; }
    void set_selection(qint64 anchor, qint64 caret);
    void select_all();
    void copy();
    // The selection's text, cut at the copy limit.
    QString selected_text() const;
    // The limit of Copy and Cut, in bytes of UTF-8 (copy_limit_bytes unless set).
    std::size_t copy_limit() const { return _copy_limit; }
    void set_copy_limit(std::size_t bytes) { _copy_limit = bytes; }

    // Edits, each one step to undo. replace_text puts text (with line feeds) in place of [begin,
    // end) and leaves the caret after it.
    void cut();
    void paste();
    void undo();
    void redo();
    void replace_text(qint64 begin, qint64 end, const QString& text);

    // Layout, in viewport coordinates.
    int columns() const { return static_cast<int>(_rows.columns()); }
    const LogRowPainter& row_painter() const { return _row_painter; }
    std::uint64_t total_rows() const { return _rows.total_rows(); }
    std::uint64_t top_row() const { return _top_row; }
    void set_top_row(std::uint64_t row);
    std::size_t first_visible_line() const;
    QRect position_rect(qint64 position) const;
    qint64 position_at(QPoint point) const;
    void scroll_to_position(qint64 position);

    // Stretches [begin, end) to mark on screen, such as the matches of a search: asked on each
    // paint for the positions in sight, given as the start of the first row shown and the end of
    // the last. No marker, no marks.
    using Marks = std::vector<std::pair<qint64, qint64>>;
    using Marker = std::function<Marks(qint64 begin, qint64 end)>;
    void set_marker(Marker marker);
    // Offered after Copy and Select All in the context menu.
    void add_menu_action(QAction* action) { _menu_actions.push_back(action); }

signals:
    // Text came at the end; the text before it is as it was.
    void text_appended();
    // The user edited a line: positions after it may have moved.
    void text_edited();
    void text_cleared();
    // Copy or Cut left a selection larger than the copy limit as it was, the clipboard
    // untouched: the message tells the user so, in a sentence.
    void copy_refused(const QString& message);
    // The user moved the view: the wheel, the scroll bar, or a key that moved the caret.
    void user_scrolled();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool event(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // Positions, rows and cells (log_view.cpp).
    struct Place {
        std::size_t line;
        std::uint64_t offset; // within the line
    };
    Place _place_of(qint64 position) const;
    qint64 _position_of(std::size_t line, std::uint64_t offset) const;
    std::uint64_t _row_of(qint64 position) const;
    std::uint64_t _cell_in_row(qint64 position) const;
    qint64 _position_at_row(std::uint64_t row, std::uint64_t cell) const;

    // Layout and the scroll bar (log_view_scroll.cpp).
    void _lay_out();
    int _visible_rows() const;
    std::uint64_t _last_top_row() const;
    void _update_scroll_range();
    void _show_top_row_on_bar();

    // Repaints (log_view_paint.cpp). The rows of one line that a paint covers.
    struct LineInSight {
        std::size_t line;
        std::uint64_t first_row; // the first of the line's rows to paint
        std::uint64_t end_row; // past the last
        std::uint64_t rows; // the line's rows, all told
        int y; // where first_row goes
    };
    void _paint_changes();
    std::vector<LineInSight> _lines_in_sight(const QRect& asked) const;
    std::vector<LineMarks> _marks_in_cells(const std::vector<LineInSight>& lines) const;
    void _paint_line(QPainter& painter, const LineInSight& part, const LineMarks& marks,
        const QColor& highlight);
    void _paint_caret(QPainter& painter) const;

    // Caret, selection and keys (log_view_input.cpp).
    void _move_caret(qint64 position, bool keep_anchor);
    void _ensure_caret_visible();
    void _notify_caret();
    bool _handle_movement(QKeyEvent* event);
    // The whole selection, or nothing when it is larger than the copy limit.
    std::optional<QString> _selection_within_limit() const;
    // Says that Copy or Cut (named by its menu item and its past tense) refused the selection.
    void _refuse_copy(const QString& command, const QString& done);

    // Edits (log_view_edit.cpp).
    void _insert_typed(const QString& typed);
    void _delete_selection_or(int direction);
    void _delete_word(int direction);
    void _split_line();
    void _replace_selection(const QString& text, LogEditor::Kind kind);
    void _edited(const LogEditor::Change& change);
    void _notify_text_change(const LogEditor::Change& change);

    const std::shared_ptr<LogStore> _shared_store; // the store shown, which the feed writes
    LogStore& _store;
    LogEditor _editor{_store};
    LogRowIndex _rows;
    LogScrollBar* _bar; // the vertical one, the view's child
    LogRowPainter _row_painter; // the font's cells and glyphs
    LogPaintSchedule _paint_schedule{[this] { _paint_changes(); }};
    std::uint64_t _top_row = 0; // the row at the top of the viewport
    bool _moving_bar = false; // the view sets the bar: its change is no scroll by the user
    std::size_t _rows_counted = 0; // lines the row index has seen
    qint64 _anchor = 0;
    qint64 _caret = 0;
    std::uint64_t _goal_cell = 0; // where Up and Down aim, in its row
    bool _caret_shown = false;
    Marker _marker;
    std::vector<QAction*> _menu_actions;
    std::size_t _copy_limit = copy_limit_bytes;
};
