/*
 * Searches the log in short timed steps, so that a long log does not hold up the UI thread. A
 * changed term or a find key goes through _ask, which notes the direction and the start position;
 * _step then answers from the matches counted so far, looks ahead of the count or counts on. _show
 * selects the match found, and counting continues afterwards to complete the total and the match's
 * rank. Separately, the log view calls _marks_in for the matches to highlight in a range.
 */
#include "app/window/find_bar.h"

#include "app/qt_text/utf8_qstring.h"

#include <QAccessible>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

#include <algorithm>

namespace {

// While counting runs, the label changes at most about four times a second, which also spares a
// screen reader a stream of announcements.
constexpr qint64 count_speaks_every_ms = 250;
// Marks reach back to the start of the first line in sight when it is at most this long before.
constexpr std::uint64_t mark_lookback_chars = 4096;

QToolButton* new_tool_button(const char* object_name, const QString& name, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(object_name));
    button->setAccessibleName(name);
    button->setToolTip(name);
    button->setAutoRaise(true);
    return button;
}

} // namespace

FindBar::FindBar(LogView* log, QWidget* parent)
    : QFrame(parent), _log(log), _search(log->store()),
      _steps(std::chrono::milliseconds(step_budget_ms),
          [this](std::chrono::milliseconds budget) { return _step(budget); })
{
    setObjectName(QStringLiteral("find_bar"));
    setFrameShape(QFrame::NoFrame);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 5, 0, 0);
    row->setSpacing(5);

    entry_find = new QLineEdit(this);
    entry_find->setObjectName(QStringLiteral("entry_find"));
    entry_find->setPlaceholderText(QStringLiteral("Find in the log"));
    entry_find->setAccessibleName(QStringLiteral("Find"));
    entry_find->setAccessibleDescription(entry_find->placeholderText());
    entry_find->setClearButtonEnabled(true);
    entry_find->installEventFilter(this);
    btn_find_previous =
        new_tool_button("btn_find_previous", QStringLiteral("Previous match (Shift+F3)"), this);
    btn_find_previous->setArrowType(Qt::UpArrow);
    btn_find_next = new_tool_button("btn_find_next", QStringLiteral("Next match (F3)"), this);
    btn_find_next->setArrowType(Qt::DownArrow);
    chk_match_case = new QCheckBox(QStringLiteral("Match case"), this);
    chk_match_case->setObjectName(QStringLiteral("chk_match_case"));
    lbl_find_count = new QLabel(this);
    lbl_find_count->setObjectName(QStringLiteral("lbl_find_count"));
    lbl_find_count->setAccessibleDescription(QStringLiteral("Matches in the log"));
    // Room for a typical count is reserved, so the entry does not change width as the digits grow.
    lbl_find_count->setMinimumWidth(
        fontMetrics().horizontalAdvance(QStringLiteral("000 of 000000")));
    btn_find_close = new_tool_button("btn_find_close", QStringLiteral("Close find bar"), this);
    btn_find_close->setText(QStringLiteral("✕"));

    row->addWidget(entry_find, 1);
    row->addWidget(btn_find_previous);
    row->addWidget(btn_find_next);
    row->addWidget(chk_match_case);
    row->addWidget(lbl_find_count);
    row->addWidget(btn_find_close);

    connect(entry_find, &QLineEdit::textChanged, this, &FindBar::_term_changed);
    connect(chk_match_case, &QCheckBox::toggled, this, &FindBar::_term_changed);
    connect(btn_find_previous, &QToolButton::clicked, this, &FindBar::find_previous);
    connect(btn_find_next, &QToolButton::clicked, this, &FindBar::find_next);
    connect(btn_find_close, &QToolButton::clicked, this, &FindBar::close_bar);
    connect(log, &LogView::text_appended, this, &FindBar::_resume);
    connect(log, &LogView::text_edited, this, &FindBar::_restart_count);
    connect(log, &LogView::text_cleared, this, &FindBar::_log_cleared);
    hide();
}

void FindBar::open()
{
    const bool was_hidden = isHidden();
    show();
    entry_find->setFocus(Qt::ShortcutFocusReason);
    entry_find->selectAll();
    // close_bar took the marker off but left the term in _search, so reopening puts the marker
    // back and picks up the count where it stands. show() has to come first, because _resume does
    // nothing while the bar is invisible.
    if (was_hidden && _search.has_term()) {
        _log->set_marker([this](qint64 begin, qint64 end) { return _marks_in(begin, end); });
        _resume();
        _show_count(true);
    }
}

void FindBar::close_bar()
{
    _steps.stop();
    _want = Want::nothing;
    _log->set_marker({});
    hide();
    _log->setFocus(Qt::OtherFocusReason);
    emit closed();
}

void FindBar::find_next()
{
    if (isHidden() || !_search.has_term()) {
        open();
        return;
    }
    const auto anchor = static_cast<std::uint64_t>(_log->anchor());
    const auto caret = static_cast<std::uint64_t>(_log->caret());
    // With a selection, the search starts one past its beginning, so the selected match is not
    // found again but one overlapping it can be: a selection from 10 to 14 searches from 11.
    // Without a selection, a match starting right at the caret qualifies.
    _ask(Want::next, anchor != caret ? std::min(anchor, caret) + 1 : caret);
}

void FindBar::find_previous()
{
    if (isHidden() || !_search.has_term()) {
        open();
        return;
    }
    _ask(Want::previous, _selection_begin());
}

std::uint64_t FindBar::_selection_begin() const
{
    return static_cast<std::uint64_t>(std::min(_log->anchor(), _log->caret()));
}

bool FindBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != entry_find || event->type() != QEvent::KeyPress)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        return false;
    if (key->modifiers() & Qt::ShiftModifier)
        find_previous();
    else
        find_next();
    // Return is consumed here; other keys go on to the entry.
    return true;
}

void FindBar::keyPressEvent(QKeyEvent* event)
{
    // Escape in any control of the bar comes here: none of them takes it.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close_bar();
        return;
    }
    QFrame::keyPressEvent(event);
}

// ---- Searching -----------------------------------------------------------------------------

void FindBar::_term_changed()
{
    _search.set_term(to_utf8(entry_find->text()), chk_match_case->isChecked());
    // The old match belongs to the old term, and its rank would be wrong among the new matches.
    _current.reset();
    _current_rank.reset();
    if (!_search.has_term()) {
        _steps.stop();
        _want = Want::nothing;
        _log->set_marker({});
        _show_count(true);
        return;
    }
    _log->set_marker([this](qint64 begin, qint64 end) { return _marks_in(begin, end); });
    // Typing on keeps the match found so far when it still matches.
    _ask(Want::next, _selection_begin());
}

void FindBar::_ask(Want want, std::uint64_t from)
{
    _want = want;
    _from = from;
    _seek_at.reset();
    _seek_wrapped = false;
    if (want == Want::next && from > _search.counted_to()) {
        // Far ahead of the count: look from there on rather than wait for the count to arrive.
        const LogStore& store = _log->store();
        // Sought from the start of the line holding from. With the count at 50,000 and from at
        // 900,000 in a line that begins at 899,950, the seek starts at 899,950, and _seek_slice
        // passes over matches before 900,000. A previous search has no such shortcut and waits for
        // the count to reach from.
        _seek_at = store.line_start(store.line_at(from));
    }
    _steps.step_now(); // a match among what is counted shows at once
    _resume();
}

void FindBar::_restart_count()
{
    _search.restart();
    if (_seek_at) { // what was sought may have moved: from the line of _from again
        const LogStore& store = _log->store();
        _seek_at = store.line_start(store.line_at(_from));
        _seek_wrapped = false;
    }
    // The match itself is kept; _step works out its rank again once the new count has passed its
    // beginning.
    _current_rank.reset();
    _resume();
    _show_count(true);
}

void FindBar::_log_cleared()
{
    // The open request and the seek go before the restart, which would otherwise look up the line
    // of _from in a log that no longer has it.
    _want = Want::nothing;
    _seek_at.reset();
    _current.reset();
    _restart_count();
}

void FindBar::_resume()
{
    if (isVisible() && _search.has_term() && (_want != Want::nothing || !_search.counting_done()))
        _steps.start();
}

// True while there is more to search or count.
bool FindBar::_step(std::chrono::milliseconds budget)
{
    const BudgetClock clock(budget);
    while (!clock.spent()) {
        // An open request comes before counting: first the matches already counted are tried, then
        // one slice ahead of the count. A seek that has reached the end of the log without a match
        // sets _seek_wrapped, and from then on counting supplies the wrapped match.
        if (_want != Want::nothing && _resolve())
            continue;
        if (_want == Want::next && _seek_at && !_seek_wrapped) {
            _seek_slice();
            continue;
        }
        // Once all is counted, _resolve settles whatever is asked, with or without a match, so
        // this break leaves no request open.
        if (_search.counting_done())
            break;
        _search.count_step();
    }
    const bool done = _want == Want::nothing && _search.counting_done();
    if (_current && !_current_rank && _current->begin < _search.counted_to())
        _current_rank = _search.counted_before(_current->begin);
    // The last step forces the label, so the final total is not held back by the rate limit.
    _show_count(done);
    return !done;
}

// Settles the match asked for, when what is counted or sought so far is enough to tell.
bool FindBar::_resolve()
{
    const bool all_counted = _search.counting_done();
    std::optional<LogSearch::Match> match;
    if (_want == Want::next) {
        if (_from < _search.counted_to() || all_counted)
            match = _search.next_counted(_from);
        if (!match && (all_counted || _seek_wrapped))
            match = _search.next_counted(0); // wrapped: before _from, if anywhere
    } else {
        // Once the count has reached _from, the matches that begin before it are known. Wrapping
        // round to the last match of the log has to wait for the full count.
        if (_from <= _search.counted_to() || all_counted)
            match = _search.previous_counted(_from);
        if (!match && all_counted)
            match = _search.previous_counted(_log->store().char_count() + 1);
    }
    // The request stays open, and _step goes on to seek or count before asking again.
    if (!match && !all_counted)
        return false;
    _want = Want::nothing;
    _seek_at.reset();
    if (match)
        _show(*match);
    else
        _current.reset();
    return true;
}

bool FindBar::_seek_slice()
{
    std::vector<std::uint64_t> starts;
    const LogSearch::SliceScan scanned = _search.scan(*_seek_at, LogSearch::slice_chars, &starts);
    // The first slice can begin before _from, so earlier starts are skipped: with starts 100, 250
    // and 400 and _from at 240, the match at 250 is taken. The starts must be in ascending order
    // for this.
    const auto found = std::lower_bound(starts.begin(), starts.end(), _from);
    if (found != starts.end()) {
        _want = Want::nothing;
        _seek_at.reset();
        _show({*found, *found + _search.term_chars()});
        return true;
    }
    _seek_at = scanned.end;
    _seek_wrapped = scanned.end >= _log->store().char_count();
    return false;
}

void FindBar::_show(const LogSearch::Match& match)
{
    _current = match;
    _current_rank.reset();
    // A match found by seeking ahead can lie beyond the count; its rank then stays empty until
    // _step fills it in.
    if (match.begin < _search.counted_to())
        _current_rank = _search.counted_before(match.begin);
    _log->set_selection(static_cast<qint64>(match.begin), static_cast<qint64>(match.end));
    // The end is scrolled to first and the beginning last, so the beginning wins when the match
    // does not fit in the view.
    _log->scroll_to_position(static_cast<qint64>(match.end));
    _log->scroll_to_position(static_cast<qint64>(match.begin));
    // This has to follow set_selection, because count_text gives a rank only while the match is
    // selected.
    _show_count(true);
    emit match_shown();
}

bool FindBar::_current_is_selected() const
{
    // Direction matters: the same range selected backwards, with the caret at its beginning, does
    // not count as the current match.
    return _current && _log->anchor() == static_cast<qint64>(_current->begin)
        && _log->caret() == static_cast<qint64>(_current->end);
}

QString FindBar::count_text() const
{
    if (!_search.has_term())
        return {};
    const std::uint64_t total = _search.count();
    if (total == 0)
        return _search.counting_done() ? QStringLiteral("No matches")
                                       : QStringLiteral("Searching…");
    // The rank is the number of matches before this one, hence the one added: with 2 before it and
    // 17 in total, the text is "3 of 17". While counting runs, the total is the number found so
    // far.
    if (_current_rank && _current_is_selected())
        return QStringLiteral("%1 of %2").arg(*_current_rank + 1).arg(total);
    return total == 1 ? QStringLiteral("1 match") : QStringLiteral("%1 matches").arg(total);
}

void FindBar::_show_count(bool now)
{
    if (!now && _count_shown.isValid() && _count_shown.elapsed() < count_speaks_every_ms)
        return;
    // The wait starts anew even when the text turns out unchanged below.
    _count_shown.start();
    const QString text = count_text();
    if (text == lbl_find_count->text())
        return;
    lbl_find_count->setText(text);
    // The count is the label's name; the entry, where the focus is while finding, says it in
    // its description, so a screen reader there hears it change.
    QAccessibleEvent changed(lbl_find_count, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
    entry_find->setAccessibleDescription(text.isEmpty()
            ? entry_find->placeholderText()
            : QStringLiteral("%1: %2").arg(entry_find->placeholderText(), text));
}

LogView::Marks FindBar::_marks_in(qint64 begin, qint64 end) const
{
    LogView::Marks marks;
    // A reversed range is refused here because the length computed below is unsigned and could
    // wrap to a huge number.
    if (!_search.has_term() || end < begin)
        return marks;
    const LogStore& store = _log->store();
    auto from = static_cast<std::uint64_t>(begin);
    const std::uint64_t line_start = store.line_start(store.line_at(from));
    // Starting at the line's beginning finds a match that begins before the range and runs into
    // it. For begin at 10,000 and a line start at 9,000 the scan starts at 9,000; with the line
    // start at 2,000 the distance of 8,000 is over the limit, and it starts at 10,000.
    if (from - line_start <= mark_lookback_chars)
        from = line_start;
    std::vector<std::uint64_t> starts;
    _search.scan(from, static_cast<std::uint64_t>(end) + 1 - from, &starts);
    for (std::uint64_t start : starts) {
        const std::uint64_t stop = start + _search.term_chars();
        // Matches from the lookback that end at or before begin are left out.
        if (stop > static_cast<std::uint64_t>(begin))
            marks.emplace_back(static_cast<qint64>(start), static_cast<qint64>(stop));
    }
    return marks;
}
