#pragma once

#include "app/feed/budgeted_steps.h"
#include "app/logview/log_view.h"
#include "core/log/log_search.h"

#include <QElapsedTimer>
#include <QFrame>

#include <chrono>
#include <cstdint>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;

// The find bar under the log: a search entry, previous and next buttons, "Match case" and the
// count of matches ("3 of 120", "No matches"). Hidden until the user asks to find something.
//
// It searches the text as the log shows it, from the caret on, wrapping at the ends. However long
// the log, the UI thread only ever does a few milliseconds of it at a time: a zero timer runs
// steps, each reading slices within a time budget, to find the match asked for and to count the
// rest. The count follows as traffic arrives; an edit or a Clear Log counts again. Every match
// on screen is marked, and the current one is the log's selection. UI thread only.
class FindBar : public QFrame {
    Q_OBJECT
public:
    // The longest one step of searching may take on the UI thread.
    static constexpr qint64 step_budget_ms = 8;

    FindBar(LogView* log, QWidget* parent);

    // Shows the bar with the focus in its entry, the entry's text selected.
    void open();
    // Hides it, gives the focus back to the log and drops the marks.
    void close_bar();
    void find_next();
    void find_previous();

    QString count_text() const;
    // Still searching or counting: steps are scheduled.
    bool busy() const { return _steps.active(); }
    const LogSearch& search() const { return _search; }

signals:
    // A match became the log's selection and was scrolled into sight.
    void match_shown();
    // The bar was closed; the log has the focus back.
    void closed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    enum class Want { nothing, next, previous };
    void _term_changed();
    void _ask(Want want, std::uint64_t from);
    void _restart_count();
    void _log_cleared();
    void _resume();
    bool _step(std::chrono::milliseconds budget);
    bool _resolve();
    bool _seek_slice();
    void _show(const LogSearch::Match& match);
    void _show_count(bool now);
    std::uint64_t _selection_begin() const;
    bool _current_is_selected() const;
    LogView::Marks _marks_in(qint64 begin, qint64 end) const;

    LogView* _log;
    LogSearch _search;
    QLineEdit* entry_find = nullptr;
    QToolButton* btn_find_previous = nullptr;
    QToolButton* btn_find_next = nullptr;
    QCheckBox* chk_match_case = nullptr;
    QLabel* lbl_find_count = nullptr;
    QToolButton* btn_find_close = nullptr;

    BudgetedSteps _steps;
    Want _want = Want::nothing;
    std::uint64_t _from = 0; // next: at or after it; previous: before it
    // Looking ahead of the count for the next match: where the next slice starts, and whether it
    // has reached the end of the log (the match then lies before _from, if anywhere).
    std::optional<std::uint64_t> _seek_at;
    bool _seek_wrapped = false;
    std::optional<LogSearch::Match> _current;
    std::optional<std::uint64_t> _current_rank; // from 0, once the count has passed it
    QElapsedTimer _count_shown; // the count speaks a few times a second at most while it runs
};
