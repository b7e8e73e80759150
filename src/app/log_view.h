#pragma once

#include "core/log_render.h"

#include <QPlainTextEdit>

#include <vector>

// The traffic log on screen. The window talks to it only through append_runs, clear_log and
// scroll_to_end, and reads it back through text and runs, so the view behind them can change.
// The user may click into it and edit; the program only ever appends at the end.
class LogView : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit LogView(QWidget* parent = nullptr);

    // Appends the runs at the end in one edit. The view does not move: scrolling is separate.
    void append_runs(const std::vector<LogRun>& runs);
    void clear_log();
    void scroll_to_end();

    // The whole log as plain text, and as runs of one colour each.
    QString text() const;
    std::vector<LogRun> runs() const;

    static QColor tag_colour(LogTag tag);
    // "Consolas" at 13 points, or the system's fixed-pitch font at that size where it is missing.
    static QFont log_font();
};
