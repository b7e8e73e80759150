/*
 * Drives the log's editing through keys, the context menu, the accessibility interface and direct
 * calls, and compares the result with the text a plain string would hold. The five tests on a
 * small log build a Window, fill it with start_with and act on the view it points to; the two
 * larger ones put a LogView on a LogStore of their own and call appended() after each batch of
 * writes. Positions count UTF-16 units from the start of the log, a line feed being one unit. The
 * clipboard is shared by all tests, so those that paste set it first.
 */
#include "app/logview/log_view.h"
#include "support/app_test_main.h"
#include "support/event_loop.h"
#include "support/log_view_checks.h"
#include "support/log_view_host.h"

#include <QAccessible>
#include <QClipboard>
#include <QMenu>
#include <QShortcut>
#include <QTest>
#include <QTestEventList>
#include <QTimer>

#include <deque>
#include <functional>
#include <random>

namespace {

// The log every key test starts from: three status lines and the empty open line after them.
const QString three_lines = QStringLiteral("alpha\nbeta\ngamma\n");

// The log as the window holds it, shown and with the focus.
struct Window {
    LogViewHost host;
    // Borrowed from the host. Members are initialised in the order they are declared, so host has
    // to stay above this line.
    LogView* view = host.view;

    // qFatal ends the whole run; a failed QVERIFY here would merely return from the constructor
    // and let the test go on with a window that is not there.
    Window()
    {
        if (!host.show())
            qFatal("the window was never shown");
    }
    // Logs the text one message per line. SkipEmptyParts drops the empty piece after the last line
    // feed, which would otherwise be logged as a message of its own. It drops blank lines inside
    // the text too, so the text given should have none, and should end in a line feed, as a logged
    // message does.
    void start_with(const QString& text)
    {
        host.clear_log();
        for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            host.log_message(line.toStdString());
        settle();
    }
};

// Builds a list of key clicks to play later: nothing is sent until simulate() is called on a
// widget. An empty {} as the modifiers means no modifier.
QTestEventList keys(std::initializer_list<std::pair<Qt::Key, Qt::KeyboardModifiers>> clicks)
{
    QTestEventList events;
    for (const auto& [key, modifiers] : clicks)
        events.addKeyClick(key, modifiers);
    return events;
}

// Plays text as one key click per character, where keys() names key codes. A list may mix both, as
// "typing over everything" does.
QTestEventList typed(const QString& text)
{
    QTestEventList events;
    events.addKeyClicks(text);
    return events;
}

// Opens the log's context menu and chooses an entry, as the user would. False when the entry
// was missing or greyed out.
bool choose_from_menu(LogView& view, const QString& entry)
{
    bool chosen = false;
    // Set before the event is sent, because it has to fire while the menu is open. The result is
    // read as soon as sendEvent returns, and the lambda writes to a local by reference, so it must
    // have run by then.
    QTimer::singleShot(0, &view, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (QAction* action : menu->actions()) {
            // The whole text has to match; a mnemonic's ampersand in the action's text would make
            // the entry count as missing.
            if (action->text() == entry && action->isEnabled()) {
                chosen = true;
                action->trigger();
            }
        }
        // Closes the menu even when no entry matched; left open, it would hold up the caller and
        // stay in the way of the next step.
        menu->close();
    });
    const QPoint at(10, 10);
    // The event goes to the viewport, which is where a scroll area gets its mouse and menu events,
    // so the position is in viewport coordinates. sendEvent does not take ownership, so the event
    // can live on the stack.
    QContextMenuEvent event(
        QContextMenuEvent::Mouse, at, view.viewport()->mapToGlobal(at), Qt::NoModifier);
    QCoreApplication::sendEvent(view.viewport(), &event);
    return chosen;
}

} // namespace

// Qt Test runs the private slots in the order declared and pairs a slot with the one of the same
// name plus _data, which supplies its rows. Renaming one of such a pair means renaming the other.
class LogEditTest : public QObject {
    Q_OBJECT
private slots:
    void keys_edit_across_lines_data();
    void keys_edit_across_lines();
    void undo_and_redo_walk_back_and_forth();
    void the_context_menu_edits();
    void window_shortcuts_leave_the_log_its_keys();
    void assistive_technology_edits_as_the_keys_do();
    void random_edits_undos_and_traffic_match_a_plain_text();
    void select_all_delete_undo_and_redo_of_a_large_log();
};

void LogEditTest::keys_edit_across_lines_data()
{
    // QFETCH asks for exactly the type a column was added with, which is why the numbers in the
    // rows are wrapped in qint64: a bare literal would be an int and stop the test.
    QTest::addColumn<qint64>("anchor");
    QTest::addColumn<qint64>("caret");
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QTestEventList>("events");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<qint64>("expected_caret");
    QTest::addColumn<QString>("expected_clipboard");

    // "alpha\nbeta\ngamma\n": alpha 0-5, its line feed 5, beta 6-10, gamma 11-16, the end 17.
    const auto ctrl = Qt::ControlModifier;
    const auto none = Qt::NoModifier;
    // Put on the clipboard where an edit has to leave it alone; finding it there afterwards shows
    // that nothing was copied.
    const QString keep = QStringLiteral("kept");
    // CR LF and a lone CR each go in as one line feed, so the nine units on the clipboard become
    // seven and the caret ends at 2 + 7 = 9. The clipboard itself keeps its original line ends.
    QTest::newRow("paste of several lines")
        << qint64(2) << qint64(2) << QStringLiteral("X\nY\r\nZ\rW") << keys({{Qt::Key_V, ctrl}})
        << QStringLiteral("alX\nY\nZ\nWpha\nbeta\ngamma\n") << qint64(9)
        << QStringLiteral("X\nY\r\nZ\rW");
    // Units 3 to 7, "ha\nbe", go and three units come in, so the caret ends at 3 + 3 = 6.
    QTest::newRow("paste over a selection across lines")
        << qint64(3) << qint64(8) << QStringLiteral("1\n2") << keys({{Qt::Key_V, ctrl}})
        << QStringLiteral("alp1\n2ta\ngamma\n") << qint64(6) << QStringLiteral("1\n2");
    QTest::newRow("paste at the end")
        << qint64(17) << qint64(17) << QStringLiteral("end\n") << keys({{Qt::Key_V, ctrl}})
        << QStringLiteral("alpha\nbeta\ngamma\nend\n") << qint64(21) << QStringLiteral("end\n");
    QTest::newRow("cut across lines")
        << qint64(3) << qint64(8) << keep << keys({{Qt::Key_X, ctrl}})
        << QStringLiteral("alpta\ngamma\n") << qint64(3) << QStringLiteral("ha\nbe");
    // The anchor lies after the caret here; the range cut is the same as for a downward selection,
    // and the caret ends at its lower end.
    QTest::newRow("cut of whole lines, selected upwards")
        << qint64(11) << qint64(0) << keep << keys({{Qt::Key_X, ctrl}}) << QStringLiteral("gamma\n")
        << qint64(0) << QStringLiteral("alpha\nbeta\n");
    QTest::newRow("Shift+Insert pastes")
        << qint64(5) << qint64(5) << QStringLiteral("\n-")
        << keys({{Qt::Key_Insert, Qt::ShiftModifier}}) << QStringLiteral("alpha\n-\nbeta\ngamma\n")
        << qint64(7) << QStringLiteral("\n-");
    // A plain deletion would leave the same text and caret, so the clipboard is what tells the two
    // apart.
    QTest::newRow("Shift+Delete cuts, not deletes")
        << qint64(4) << qint64(7) << keep << keys({{Qt::Key_Delete, Qt::ShiftModifier}})
        << QStringLiteral("alpheta\ngamma\n") << qint64(4) << QStringLiteral("a\nb");
    // With nothing selected, a cut must not replace what is on the clipboard with an empty text.
    QTest::newRow("cut without a selection")
        << qint64(3) << qint64(3) << keep << keys({{Qt::Key_X, ctrl}}) << three_lines << qint64(3)
        << keep;
    QTest::newRow("Backspace at a line's start joins")
        << qint64(6) << qint64(6) << keep << keys({{Qt::Key_Backspace, none}})
        << QStringLiteral("alphabeta\ngamma\n") << qint64(5) << keep;
    // The line feed at 16 goes, so the log then ends in "gamma" without an open line after it.
    QTest::newRow("Backspace on the empty last line")
        << qint64(17) << qint64(17) << keep << keys({{Qt::Key_Backspace, none}})
        << QStringLiteral("alpha\nbeta\ngamma") << qint64(16) << keep;
    QTest::newRow("Backspace at the start of the log")
        << qint64(0) << qint64(0) << keep << keys({{Qt::Key_Backspace, none}}) << three_lines
        << qint64(0) << keep;
    QTest::newRow("Delete at a line's end joins")
        << qint64(5) << qint64(5) << keep << keys({{Qt::Key_Delete, none}})
        << QStringLiteral("alphabeta\ngamma\n") << qint64(5) << keep;
    // The first Delete takes the line feed at 10. End then moves to the end of the joined line, 6
    // + 9 = 15, and the second Delete takes the line feed there.
    QTest::newRow("Delete twice joins three lines")
        << qint64(10) << qint64(10) << keep
        << keys({{Qt::Key_Delete, none}, {Qt::Key_End, none}, {Qt::Key_Delete, none}})
        << QStringLiteral("alpha\nbetagamma") << qint64(15) << keep;
    QTest::newRow("Delete at the end of the log")
        << qint64(17) << qint64(17) << keep << keys({{Qt::Key_Delete, none}}) << three_lines
        << qint64(17) << keep;
    // The word ends at the line's start: four units go, and the line feed at 5 stays, leaving an
    // empty line.
    QTest::newRow("Ctrl+Backspace takes the word before")
        << qint64(10) << qint64(10) << keep << keys({{Qt::Key_Backspace, ctrl}})
        << QStringLiteral("alpha\n\ngamma\n") << qint64(6) << keep;
    // The paste puts the caret at 17 + 9 = 26. One Ctrl+Backspace takes the two blanks and "two",
    // five units, and stops at 21, behind the blank after "one".
    QTest::newRow("Ctrl+Backspace over blanks and a word")
        << qint64(17) << qint64(17) << QStringLiteral("one two  ")
        << keys({{Qt::Key_V, ctrl}, {Qt::Key_Backspace, ctrl}})
        << QStringLiteral("alpha\nbeta\ngamma\none ") << qint64(21) << QStringLiteral("one two  ");
    QTest::newRow("Ctrl+Backspace at a line's start joins")
        << qint64(11) << qint64(11) << keep << keys({{Qt::Key_Backspace, ctrl}})
        << QStringLiteral("alpha\nbetagamma\n") << qint64(10) << keep;
    // The first press takes "ta" and stops before the line feed; the second takes just the line
    // feed, not the word after it.
    QTest::newRow("Ctrl+Delete takes the word after, then the line feed")
        << qint64(8) << qint64(8) << keep << keys({{Qt::Key_Delete, ctrl}, {Qt::Key_Delete, ctrl}})
        << QStringLiteral("alpha\nbegamma\n") << qint64(8) << keep;
    // "x" replaces the five selected units and "y" follows it, so the caret ends at 3 + 2 = 5.
    QTest::newRow("typing replaces a selection across lines")
        << qint64(8) << qint64(3) << keep << typed(QStringLiteral("xy"))
        << QStringLiteral("alpxyta\ngamma\n") << qint64(5) << keep;
    QTest::newRow("Return replaces a selection across lines")
        << qint64(3) << qint64(13) << keep << keys({{Qt::Key_Return, none}})
        << QStringLiteral("alp\nmma\n") << qint64(4) << keep;
    QTest::newRow("Backspace deletes a selection across lines")
        << qint64(3) << qint64(13) << keep << keys({{Qt::Key_Backspace, none}})
        << QStringLiteral("alpmma\n") << qint64(3) << keep;
    QTest::newRow("Delete deletes everything selected")
        << qint64(0) << qint64(0) << keep << keys({{Qt::Key_A, ctrl}, {Qt::Key_Delete, none}})
        << QString() << qint64(0) << keep;
    QTestEventList select_all_and_type = keys({{Qt::Key_A, ctrl}});
    select_all_and_type.addKeyClicks(QStringLiteral("new"));
    QTest::newRow("typing over everything") << qint64(0) << qint64(0) << keep << select_all_and_type
                                            << QStringLiteral("new") << qint64(3) << keep;
    // The character is two UTF-16 units. Pasted at 2, it puts the caret at 4, and one Backspace
    // takes both units. Pasted again at 1, it ends at 3; Left moves by a single unit, so two
    // presses lead back to 1, where one Delete takes both units again.
    QTest::newRow("a character beyond the BMP goes in one key")
        << qint64(2) << qint64(2) << QString::fromUtf8("\xF0\x9F\x98\x80")
        << keys({{Qt::Key_V, ctrl}, {Qt::Key_Backspace, none}, {Qt::Key_Left, none},
               {Qt::Key_V, ctrl}, {Qt::Key_Left, none}, {Qt::Key_Left, none},
               {Qt::Key_Delete, none}})
        << three_lines << qint64(1) << QString::fromUtf8("\xF0\x9F\x98\x80");
    // The paste leaves the caret at 4 and Left puts it at 3, inside the pair. The "x" must not
    // split the pair: it goes in behind it, at 4, with the caret at 5. Two Lefts lead back to 3,
    // and Delete there takes both halves, so the caret ends at 2.
    QTestEventList between_halves = keys({{Qt::Key_V, ctrl}, {Qt::Key_Left, none}});
    between_halves.addKeyClicks(QStringLiteral("x"));
    between_halves.addKeyClick(Qt::Key_Left);
    between_halves.addKeyClick(Qt::Key_Left);
    between_halves.addKeyClick(Qt::Key_Delete);
    QTest::newRow("the caret between the halves of a character beyond the BMP")
        << qint64(2) << qint64(2) << QString::fromUtf8("\xF0\x9F\x98\x80") << between_halves
        << QStringLiteral("alxpha\nbeta\ngamma\n") << qint64(2)
        << QString::fromUtf8("\xF0\x9F\x98\x80");
}

void LogEditTest::keys_edit_across_lines()
{
    QFETCH(qint64, anchor);
    QFETCH(qint64, caret);
    QFETCH(QString, clipboard);
    QFETCH(QTestEventList, events);
    QFETCH(QString, expected);
    QFETCH(qint64, expected_caret);
    QFETCH(QString, expected_clipboard);

    Window window;
    window.start_with(three_lines);
    // Checked before any key is sent, so that a fault in the setup is not taken for one in the
    // edit.
    QCOMPARE(window.view->text(), three_lines);
    QGuiApplication::clipboard()->setText(clipboard);
    // Equal anchor and caret mean no selection, just a caret at that place.
    window.view->set_selection(anchor, caret);
    events.simulate(window.view);

    QCOMPARE(window.view->text(), expected);
    QCOMPARE(window.view->caret(), expected_caret);
    // No selection may be left after an edit, so the anchor has to have moved along with the
    // caret.
    QCOMPARE(window.view->anchor(), expected_caret);
    QCOMPARE(QGuiApplication::clipboard()->text(), expected_clipboard);
    check_lines_match_text(*window.view);
}

void LogEditTest::undo_and_redo_walk_back_and_forth()
{
    Window window;
    window.start_with(three_lines);
    LogView* view = window.view;
    const std::vector<LogRun> first_runs = view->runs();
    // states[i] is the text after i steps, with the untouched log at 0. Undo and redo are checked
    // against it by walking the index down and up.
    QStringList states{view->text()};
    // Runs one group of keys that has to count as a single step of the history, since the loops
    // below press Undo or Redo once for each state. The event list is copied because simulate() is
    // not const.
    auto step = [&](qint64 anchor, qint64 caret, const QTestEventList& events) {
        view->set_selection(anchor, caret);
        QTestEventList(events).simulate(view);
        states << view->text();
    };
    step(0, 0, typed(QStringLiteral("ab"))); // one step, however many keys
    step(8, 8, keys({{Qt::Key_Backspace, {}}}));
    QGuiApplication::clipboard()->setText(QStringLiteral("1\n2"));
    step(11, 11, keys({{Qt::Key_V, Qt::ControlModifier}}));
    step(0, 2, keys({{Qt::Key_X, Qt::ControlModifier}}));
    // Two Deletes from one place make one step: they take the line feed at 12 and the "g" after
    // it.
    step(12, 12, keys({{Qt::Key_Delete, {}}, {Qt::Key_Delete, {}}}));
    // Two Backspaces likewise make one step, taking "p" and then "l" from "alphabeta1".
    step(3, 3, keys({{Qt::Key_Backspace, {}}, {Qt::Key_Backspace, {}}}));
    step(0, 0, keys({{Qt::Key_Return, {}}}));
    QCOMPARE(states.back(), QStringLiteral("\nahabeta1\n2amma\n"));

    for (qsizetype i = states.size() - 1; i > 0; --i) {
        QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(view->text(), states[i - 1]);
        check_lines_match_text(*view);
    }
    QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier); // nothing left to undo
    QCOMPARE(view->text(), three_lines);
    QCOMPARE(view->runs(), first_runs); // the colours come back too

    for (qsizetype i = 1; i < states.size(); ++i) {
        // Odd steps are redone with Ctrl+Y and even ones with Ctrl+Shift+Z, so both keys are shown
        // to walk the same history.
        if (i % 2 == 0)
            QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        else
            QTest::keyClick(view, Qt::Key_Y, Qt::ControlModifier);
        QCOMPARE(view->text(), states[i]);
    }

    // A new edit after an undo: what was undone cannot come back.
    QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
    view->set_selection(0, 0);
    QTest::keyClicks(view, QStringLiteral("n"));
    const QString edited = view->text();
    QTest::keyClick(view, Qt::Key_Y, Qt::ControlModifier);
    QCOMPARE(view->text(), edited);
    // Undo takes back the "n" alone and arrives at the state before the last step, the one the
    // edit was made on.
    QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(view->text(), states[states.size() - 2]);

    // Clear Log takes the history with it: nothing comes back into the empty log.
    window.host.clear_log();
    QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_Y, Qt::ControlModifier);
    QCOMPARE(view->text(), QString());
    window.host.log_message("after");
    QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
    // A logged message is no edit, so Undo has nothing to take back and the message stays.
    QCOMPARE(view->text(), QStringLiteral("after\n"));
}

void LogEditTest::the_context_menu_edits()
{
    Window window;
    window.start_with(three_lines);
    struct Step {
        const char* entry;
        qint64 anchor;
        qint64 caret;
        const char* expected;
    };
    // Each step starts from the text the one before it left. The selection is set before Undo and
    // Redo as well, so moving the caret must not cost the log its redo history. The last Paste
    // puts in what Cut took, as Delete, Undo and Redo leave the clipboard alone.
    const Step steps[] = {
        {"Paste", 2, 2, "al1\n2pha\nbeta\ngamma\n"},
        {"Cut", 4, 11, "al1\nta\ngamma\n"}, // the clipboard now holds "2pha\nbe"
        {"Delete", 0, 4, "ta\ngamma\n"},
        {"Undo", 0, 0, "al1\nta\ngamma\n"},
        {"Undo", 0, 0, "al1\n2pha\nbeta\ngamma\n"},
        {"Redo", 0, 0, "al1\nta\ngamma\n"},
        {"Paste", 3, 3, "al12pha\nbe\nta\ngamma\n"},
    };
    QGuiApplication::clipboard()->setText(QStringLiteral("1\n2"));
    for (const Step& step : steps) {
        const QString entry = QString::fromLatin1(step.entry);
        window.view->set_selection(step.anchor, step.caret);
        QVERIFY2(choose_from_menu(*window.view, entry), step.entry);
        QCOMPARE(window.view->text(), QString::fromLatin1(step.expected));
    }
    window.view->set_selection(0, 0);
    QVERIFY(!choose_from_menu(*window.view, QStringLiteral("Cut"))); // nothing selected
    // The Delete undone above could still have been redone after the Redo step; the Paste that
    // followed dropped it, which is why the entry is greyed out.
    QVERIFY(!choose_from_menu(*window.view, QStringLiteral("Redo"))); // nothing undone
}

void LogEditTest::window_shortcuts_leave_the_log_its_keys()
{
    Window window;
    window.start_with(three_lines);
    // A window shortcut fires only in the active window. Without this wait, the count of taken
    // keys could stay at 0 without proving anything.
    QVERIFY(QTest::qWaitForWindowActive(&window.host.window));
    window.view->setFocus();
    QCOMPARE(QApplication::focusWidget(), window.view);
    int taken = 0;
    for (const QKeySequence& keys :
        {QKeySequence(QKeySequence::Paste), QKeySequence(QKeySequence::Undo),
            QKeySequence(Qt::Key_Backspace), QKeySequence(Qt::Key_X)}) {
        // Qt offers a key to the focus widget as a shortcut override before it looks for
        // shortcuts. These four compete for keys the log edits with, even a plain letter, so the
        // log has to claim them at that point.
        auto* shortcut = new QShortcut(keys, &window.host.window);
        connect(shortcut, &QShortcut::activated, [&taken] { ++taken; });
    }
    QGuiApplication::clipboard()->setText(QStringLiteral("1\n2"));
    window.view->set_selection(2, 2);
    QTest::keyClick(window.view, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(window.view, Qt::Key_Backspace);
    QTest::keyClick(window.view, Qt::Key_X);
    QCOMPARE(window.view->text(), QStringLiteral("al1\nxpha\nbeta\ngamma\n"));
    // Three undos for three edits: the paste, the Backspace that took the "2", and the typed "x"
    // are separate steps.
    QTest::keyClick(window.view, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(window.view, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(window.view, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(window.view->text(), three_lines);
    QCOMPARE(taken, 0);

    // Tab is no edit: it takes the focus on, out of the log.
    QTest::keyClick(window.view, Qt::Key_Tab);
    QVERIFY(QApplication::focusWidget() != window.view);
    QCOMPARE(window.view->text(), three_lines);
}

void LogEditTest::assistive_technology_edits_as_the_keys_do()
{
    Window window;
    window.start_with(three_lines);
    QAccessibleInterface* log = QAccessible::queryAccessibleInterface(window.view);
    QAccessibleEditableTextInterface* edit = log->editableTextInterface();
    QVERIFY(edit);
    // Steps are functions so that calls on the accessibility interface and key clicks can share
    // one list and one history.
    struct Step {
        std::function<void()> act;
        const char* expected;
    };
    // The end of a range is exclusive: deleteText(4, 10) takes the six units "2pha\nb".
    // replaceText is one step of the history, since a single Ctrl+Z brings back "a\ng" and removes
    // the new text. An offset beyond the end, such as 1000, counts as the end.
    const Step steps[] = {
        {[&] { edit->insertText(2, QStringLiteral("1\n2")); }, "al1\n2pha\nbeta\ngamma\n"},
        {[&] { edit->deleteText(4, 10); }, "al1\neta\ngamma\n"},
        {[&] { edit->replaceText(6, 9, QStringLiteral("A\nB\nC")); }, "al1\netA\nB\nCamma\n"},
        {[&] { edit->deleteText(9, 0); }, "\nCamma\n"}, // the ends either way round
        {[&] { QTest::keyClick(window.view, Qt::Key_Z, Qt::ControlModifier); },
            "al1\netA\nB\nCamma\n"},
        {[&] { QTest::keyClick(window.view, Qt::Key_Z, Qt::ControlModifier); },
            "al1\neta\ngamma\n"},
        {[&] { edit->insertText(1000, QStringLiteral("!")); }, "al1\neta\ngamma\n!"},
    };
    for (const Step& step : steps) {
        step.act();
        QCOMPARE(window.view->text(), QString::fromLatin1(step.expected));
        QCOMPARE(log->textInterface()->characterCount(), int(window.view->text().size()));
        check_lines_match_text(*window.view);
    }
}

void LogEditTest::random_edits_undos_and_traffic_match_a_plain_text()
{
    LogView view(std::make_shared<LogStore>());
    view.resize(400, 300);
    view.show();
    // The same edits on a plain string, with the same bounded history.
    struct Step {
        // One replacement: at `at`, `removed` gave way to `inserted`. Undo swaps them back and
        // redo repeats the change. The offset stays valid when traffic comes in between, since
        // that is added at the end and later edits are undone first.
        qsizetype at;
        QString removed;
        QString inserted;
    };
    QString text;
    std::deque<Step> undo;
    std::vector<Step> redo;
    const QString pieces[] = {QStringLiteral("a"), QStringLiteral("bc\n"), QStringLiteral("\n"),
        QString::fromUtf8("\xC3\xA9"), QString::fromUtf8("\xF0\x9F\x98\x80"), QStringLiteral("\t")};
    // A fixed seed makes a failing round come back on the next run with the same standard library.
    std::mt19937 random(1216);
    // Gives 0 to count - 1, so count must be at least 1; callers picking a position pass size + 1,
    // which also allows the end and an empty text.
    auto pick = [&](qsizetype count) {
        return std::uniform_int_distribution<qsizetype>(0, count - 1)(random);
    };
    // Moves a position between the halves of a surrogate pair to before the pair. In "a" followed
    // by an emoji, 2 becomes 1 while 1 and 3 stay as they are.
    auto boundary = [&](qsizetype at) {
        return at > 0 && text[at - 1].isHighSurrogate() ? at - 1 : at;
    };
    auto some_text = [&] {
        QString out;
        for (qsizetype n = pick(4); n > 0; --n)
            out += pieces[pick(std::size(pieces))];
        return out;
    };
    auto apply = [&](qsizetype at, qsizetype length, const QString& inserted) {
        text.replace(at, length, inserted);
    };

    for (int round = 0; round < 3000; ++round) {
        // Of ten values, 0 and 1 bring text, 2 brings hexadecimal bytes, 3 to 6 edit, 7 and 8
        // undo, and 9 redoes. Traffic leaves both histories alone.
        const qsizetype kind = pick(10);
        if (kind < 2) {
            const QString traffic = some_text();
            view.store().write_text(traffic.toStdString(), LogTag::rx);
            view.appended();
            text += traffic;
        } else if (kind < 3) {
            const std::uint8_t bytes[] = {std::uint8_t(pick(256)), std::uint8_t(pick(256))};
            view.store().write_hex(bytes, LogTag::tx);
            view.appended();
            std::string pairs;
            // The expected pairs come from append_hex_pairs, so what is checked here is where they
            // end up, not how they are written.
            append_hex_pairs(bytes, pairs);
            text += QString::fromStdString(pairs);
        } else if (kind < 7) {
            qsizetype begin = boundary(pick(text.size() + 1));
            // Mostly a short range of up to seven units; one time in four the end lies anywhere,
            // possibly before the beginning. The view is given such a range unswapped, and just
            // the plain text's copy of it is put in order.
            qsizetype end = boundary(std::min(text.size(), begin + pick(8)));
            if (pick(4) == 0)
                end = boundary(pick(text.size() + 1));
            const QString inserted = pick(3) == 0 ? QString() : some_text();
            view.replace_text(begin, end, inserted);
            if (begin > end)
                std::swap(begin, end);
            // Has to be read before the text is changed, as undo needs what was there.
            const QString removed = text.mid(begin, end - begin);
            apply(begin, end - begin, inserted);
            if (removed.isEmpty() && inserted.isEmpty())
                continue; // nothing to remember, and the view's history is as it was
            undo.push_back({begin, removed, inserted});
            // The oldest step drops out once the history is full; from then on both sides must
            // stop undoing at the same place.
            if (undo.size() > LogEditor::history_steps)
                undo.pop_front();
            redo.clear();
        } else if (kind < 9) {
            // Called even when the plain text has nothing to undo, so that an undo too many is
            // shown to change nothing.
            view.undo();
            if (!undo.empty()) {
                Step step = undo.back();
                undo.pop_back();
                apply(step.at, step.inserted.size(), step.removed);
                redo.push_back(step);
            }
        } else {
            view.redo();
            if (!redo.empty()) {
                Step step = redo.back();
                redo.pop_back();
                apply(step.at, step.removed.size(), step.inserted);
                undo.push_back(step);
            }
        }
        // Compared after each change so that the first round to go wrong is the one named. A round
        // that edits nothing skips this, and the next comparison covers it.
        if (view.text() != text)
            QFAIL(qPrintable(QStringLiteral("round %1 differs").arg(round)));
    }
    check_lines_match_text(view);
}

// Select All and Delete of 200,000 lines in four colours, some of them edited, then Undo, Redo and
// Undo again, with traffic arriving between: the log reads as the same edits on a plain text do,
// colours included.
void LogEditTest::select_all_delete_undo_and_redo_of_a_large_log()
{
    LogView view(std::make_shared<LogStore>());
    view.resize(400, 300);
    view.show();
    QString text;
    char number[32];
    for (int line = 0; line < 200'000; ++line) {
        std::snprintf(number, sizeof number, "%06d \xC3\xA9\n", line);
        view.store().write_text("10:00:00.100 ", LogTag::timestamp);
        view.store().write_text(number, line % 2 ? LogTag::rx : LogTag::tx);
        // Every thousandth line is followed by two bytes shown as "0D 0A". They are not a line
        // end, so the next line's time stamp follows on the same line.
        if (line % 1000 == 0)
            view.store().write_hex(std::vector<std::uint8_t>{0x0D, 0x0A}, LogTag::info);
        text += QStringLiteral("10:00:00.100 ") + QString::fromUtf8(number)
            + (line % 1000 == 0 ? QStringLiteral("0D 0A") : QString());
    }
    view.appended();
    // Some lines edited, so that the log holds pieces as well as traffic.
    for (qint64 at = 5; at < text.size(); at += text.size() / 50) {
        view.replace_text(at, at, QStringLiteral("k\n"));
        text.insert(at, QStringLiteral("k\n"));
    }
    QCOMPARE(view.text(), text);
    // A copy, taken while the log is whole, to compare the colours with once the deletion is
    // undone.
    const std::vector<LogRun> runs = view.runs();
    view.setFocus();

    QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&view, Qt::Key_Delete);
    QCOMPARE(view.text(), QString());
    view.store().write_text("late", LogTag::rx); // traffic after the deletion
    view.appended();
    QTest::keyClick(&view, Qt::Key_Z, Qt::ControlModifier);
    // The deleted text returns in front of what arrived meanwhile.
    QCOMPARE(view.text(), text + QStringLiteral("late"));
    check_lines_match_text(view);
    std::vector<LogRun> with_late = runs;
    // The log's last line, number 199,999, is odd and therefore rx like "late"; append_run settles
    // how the two runs go together in the expected list.
    append_run(with_late, "late", LogTag::rx);
    QCOMPARE(view.runs(), with_late);
    QTest::keyClick(&view, Qt::Key_Y, Qt::ControlModifier);
    // Redo deletes what the deletion took the first time, not everything now in the log: the later
    // traffic stays.
    QCOMPARE(view.text(), QStringLiteral("late"));
    QTest::keyClick(&view, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(view.text(), text + QStringLiteral("late"));
    QCOMPARE(view.runs(), with_late);
    check_lines_match_text(view);
}

BRELTO_QTEST_MAIN(LogEditTest)
#include "log_edit_test.moc"
