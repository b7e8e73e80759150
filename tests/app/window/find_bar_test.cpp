#include "app/window/find_bar.h"

#include "app/logview/log_view.h"
#include "app/window/brelto_app.h"
#include "support/app_test_main.h"
#include "support/temp_workdir.h"
#include "support/window_driver.h"

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <memory>

// The find bar in the real window, driven by real key presses and clicks, offscreen.
class FindBarTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void keys_step_through_the_matches_and_wrap();
    void escape_closes_and_the_layout_is_as_before();
    void match_case_and_no_matches();
    void count_follows_traffic_and_a_clear_resets_it();
    void every_match_on_screen_is_marked();
    void controls_and_count_speak_to_screen_readers();
    void a_long_log_is_searched_in_steps();
    void the_log_menu_offers_find_and_save();
    void a_match_holds_the_view_until_the_bar_closes_or_the_user_returns_to_the_end();

private:
    void traffic(const char* bytes); // one rx chunk, shown in hexadecimal with its time
    QString count() const { return child<QLabel>(*_app, "lbl_find_count")->text(); }
    QString selected() const { return _app->log_view()->selected_text(); }

    std::unique_ptr<TempWorkdir> _workdir;
    std::unique_ptr<BreltoApp> _app;
    LogView* _log = nullptr;
    FindBar* _bar = nullptr;
    QLineEdit* _entry = nullptr;
};

void FindBarTest::init()
{
    _workdir = std::make_unique<TempWorkdir>();
    _app = std::make_unique<BreltoApp>();
    _app->show();
    QVERIFY(QTest::qWaitForWindowExposed(_app.get()));
    _log = _app->log_view();
    _bar = child<FindBar>(*_app, "find_bar");
    _entry = child<QLineEdit>(*_app, "entry_find");
}

void FindBarTest::cleanup()
{
    _app.reset();
    _workdir.reset();
}

void FindBarTest::traffic(const char* bytes)
{
    _app->on_data_received(Direction::rx, as_bytes(bytes));
    settle();
}

void FindBarTest::keys_step_through_the_matches_and_wrap()
{
    _app->log_message("AT");
    traffic("OK\r\n");
    _app->log_message("AT+RST");
    traffic("ERROR\r\n");
    traffic("OK\r\n");
    const QString text = _log->text();
    const qint64 first = text.indexOf(QStringLiteral("0D 0A"));
    const qint64 second = text.indexOf(QStringLiteral("0D 0A"), first + 1);
    const qint64 third = text.indexOf(QStringLiteral("0D 0A"), second + 1);

    // From the log, Ctrl+F opens the bar; typing finds from the caret on.
    _log->setFocus();
    _log->set_selection(second, second);
    QTest::keyClick(_log, Qt::Key_F, Qt::ControlModifier);
    QVERIFY(_bar->isVisible());
    QCOMPARE(QApplication::focusWidget(), _entry);
    QTest::keyClicks(_entry, QStringLiteral("0D 0A"));
    QCOMPARE(selected(), QStringLiteral("0D 0A"));
    QCOMPARE(_log->anchor(), second);
    QCOMPARE(count(), QStringLiteral("2 of 3"));

    struct Step {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        qint64 selected_at;
        const char* count;
    };
    const Step steps[] = {
        {Qt::Key_Return, Qt::NoModifier, third, "3 of 3"},
        {Qt::Key_Return, Qt::NoModifier, first, "1 of 3"}, // wraps at the end
        {Qt::Key_Return, Qt::ShiftModifier, third, "3 of 3"}, // and at the start
        {Qt::Key_Return, Qt::ShiftModifier, second, "2 of 3"},
        {Qt::Key_F3, Qt::NoModifier, third, "3 of 3"},
        {Qt::Key_F3, Qt::ShiftModifier, second, "2 of 3"},
    };
    for (const Step& step : steps) {
        QTest::keyClick(_entry, step.key, step.modifiers);
        QCOMPARE(_log->anchor(), step.selected_at);
        QCOMPARE(_log->caret(), step.selected_at + 5);
        QCOMPARE(count(), QString::fromLatin1(step.count));
    }

    // The buttons do the same, and F3 works from the log too.
    QTest::mouseClick(child<QToolButton>(*_app, "btn_find_next"), Qt::LeftButton);
    QCOMPARE(_log->anchor(), third);
    QTest::mouseClick(child<QToolButton>(*_app, "btn_find_previous"), Qt::LeftButton);
    QCOMPARE(_log->anchor(), second);
    _log->setFocus();
    QTest::keyClick(_log, Qt::Key_F3);
    QCOMPARE(_log->anchor(), third);

    // Timestamps are text like any other: "AT" is in two status lines only, ":" in every time.
    _entry->clear();
    QTest::keyClicks(_entry, QStringLiteral(":"));
    QCOMPARE(count().section(QLatin1Char(' '), -1), QStringLiteral("6"));
}

void FindBarTest::escape_closes_and_the_layout_is_as_before()
{
    traffic("abc");
    const QRect log_before = _log->geometry();
    const QRect frame_before = child<QFrame>(*_app, "log_frame")->geometry();
    QVERIFY(!_bar->isVisible());
    QCOMPARE(log_before, QRect(QPoint(0, 0), frame_before.size())); // the log fills its frame

    _log->setFocus();
    QTest::keyClick(_app.get(), Qt::Key_F, Qt::ControlModifier);
    QVERIFY(_bar->isVisible());
    settle();
    QVERIFY(_log->geometry().height() < log_before.height()); // the bar sits under the log
    QVERIFY(_bar->geometry().top() >= _log->geometry().bottom());
    QTest::keyClicks(_entry, QStringLiteral("62"));
    QCOMPARE(selected(), QStringLiteral("62"));

    // Escape from the check box as from the entry.
    child<QCheckBox>(*_app, "chk_match_case")->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QVERIFY(!_bar->isVisible());
    QCOMPARE(QApplication::focusWidget(), _log);
    settle();
    QCOMPARE(_log->geometry(), log_before);
    QCOMPARE(child<QFrame>(*_app, "log_frame")->geometry(), frame_before);
    QCOMPARE(selected(), QStringLiteral("62")); // the match found stays selected

    // Opening again keeps the term, selected so that typing replaces it.
    QTest::keyClick(_log, Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(_entry->text(), QStringLiteral("62"));
    QCOMPARE(_entry->selectedText(), QStringLiteral("62"));
}

void FindBarTest::match_case_and_no_matches()
{
    _app->log_message("Reset; RESET; reset.");
    QTest::keyClick(_app.get(), Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(_entry, QStringLiteral("reset"));
    QCOMPARE(count(), QStringLiteral("1 of 3"));
    QCOMPARE(_log->anchor(), 0);

    QTest::mouseClick(child<QCheckBox>(*_app, "chk_match_case"), Qt::LeftButton);
    QCOMPARE(count(), QStringLiteral("1 of 1"));
    QCOMPARE(selected(), QStringLiteral("reset"));

    QTest::keyClicks(_entry, QStringLiteral("x"));
    QCOMPARE(count(), QStringLiteral("No matches"));
    QCOMPARE(selected(), QStringLiteral("reset")); // nothing found, nothing moved
    QTest::keyClick(_entry, Qt::Key_Backspace);
    QCOMPARE(count(), QStringLiteral("1 of 1"));
    _entry->clear();
    QCOMPARE(count(), QString());
}

void FindBarTest::count_follows_traffic_and_a_clear_resets_it()
{
    traffic("ping");
    QTest::keyClick(_app.get(), Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(_entry, QStringLiteral("70 69"));
    QCOMPARE(count(), QStringLiteral("1 of 1"));
    for (int i = 0; i < 5; ++i)
        _app->on_data_received(Direction::tx, as_bytes("pi"));
    QTRY_COMPARE(count(), QStringLiteral("1 of 6"));

    // An edit moves what follows it: counted again.
    _log->setFocus();
    _log->set_selection(13, 13);
    QTest::keyClicks(_log, QStringLiteral("70 69 "));
    QTRY_COMPARE(count(), QStringLiteral("7 matches"));

    QTest::mouseClick(child<QPushButton>(*_app, "btn_clear"), Qt::LeftButton);
    QTRY_COMPARE(count(), QStringLiteral("No matches"));
    traffic("pi");
    QTRY_COMPARE(count(), QStringLiteral("1 match"));
    QTest::keyClick(_entry, Qt::Key_Return);
    QCOMPARE(count(), QStringLiteral("1 of 1"));
}

void FindBarTest::every_match_on_screen_is_marked()
{
    QTest::mouseClick(child<QCheckBox>(*_app, "chk_autoscroll"), Qt::LeftButton);
    for (int i = 0; i < 6; ++i)
        traffic(i % 2 ? "\x0D\x0A" : "\x0B\x0C");
    QTest::keyClick(_app.get(), Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(_entry, QStringLiteral("0D 0A"));
    settle();

    // The blank between the two pairs: marked on the lines with a match only.
    auto blank_colour = [this](int line) {
        const QString text = _log->text();
        qint64 at = 0;
        for (int i = 0; i < line; ++i)
            at = text.indexOf(QLatin1Char('\n'), at) + 1;
        const QRect cell = _log->position_rect(at + 13 + 2);
        return _log->viewport()->grab().toImage().pixelColor(cell.center());
    };
    _log->set_selection(0, 0); // no selection over the marks
    settle();
    const QColor plain = blank_colour(0);
    for (int line = 0; line < 6; ++line)
        QCOMPARE(blank_colour(line) != plain, line % 2 == 1);

    QTest::keyClick(_entry, Qt::Key_Escape);
    settle();
    QCOMPARE(blank_colour(1), plain); // marks go with the bar
}

void FindBarTest::controls_and_count_speak_to_screen_readers()
{
    struct Named {
        const char* object;
        const char* name;
    };
    const Named named[] = {{"entry_find", "Find"},
        {"btn_find_previous", "Previous match (Shift+F3)"}, {"btn_find_next", "Next match (F3)"},
        {"chk_match_case", "Match case"}, {"btn_find_close", "Close find bar"}};
    QTest::keyClick(_app.get(), Qt::Key_F, Qt::ControlModifier);
    for (const Named& n : named) {
        QAccessibleInterface* control =
            QAccessible::queryAccessibleInterface(child<QWidget>(*_app, n.object));
        QCOMPARE(control->text(QAccessible::Name), QString::fromLatin1(n.name));
    }

    // The count is the label's name, and the entry it belongs to says it too: a screen reader
    // in the entry hears it change.
    _app->log_message("one two one");
    QTest::keyClicks(_entry, QStringLiteral("one"));
    QAccessibleInterface* count_label =
        QAccessible::queryAccessibleInterface(child<QLabel>(*_app, "lbl_find_count"));
    QCOMPARE(count_label->text(QAccessible::Name), QStringLiteral("1 of 2"));
    QCOMPARE(count_label->text(QAccessible::Description), QStringLiteral("Matches in the log"));
    QAccessibleInterface* entry = QAccessible::queryAccessibleInterface(_entry);
    QCOMPARE(entry->text(QAccessible::Description), QStringLiteral("Find in the log: 1 of 2"));
    QTest::keyClicks(_entry, QStringLiteral("x"));
    QCOMPARE(entry->text(QAccessible::Description), QStringLiteral("Find in the log: No matches"));
}

void FindBarTest::a_long_log_is_searched_in_steps()
{
    // 64 MiB of hexadecimal lines straight into the store, one rare term near the end.
    LogStore& store = _log->store();
    const std::vector<std::uint8_t> chunk(4096, 0x55);
    for (int i = 0; i < 16384 / 3; ++i) {
        store.write_text("12:00:00.000 ", LogTag::timestamp);
        store.write_hex(chunk, LogTag::rx);
        store.write_text("\n", LogTag::rx);
    }
    store.write_text("needle\n", LogTag::info);
    _log->appended();
    QTest::keyClick(_app.get(), Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(_entry, QStringLiteral("needle"));
    QVERIFY(_bar->busy()); // one step cannot read it all
    QTRY_COMPARE(selected(), QStringLiteral("needle"));
    QTRY_COMPARE(count(), QStringLiteral("1 of 1"));
    QVERIFY(!_bar->busy());
}

void FindBarTest::the_log_menu_offers_find_and_save()
{
    _app->log_message("menu");
    QStringList offered;
    QTimer::singleShot(0, this, [&offered] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        QAction* find = nullptr;
        for (QAction* action : menu->actions()) {
            if (!action->isSeparator())
                offered << action->text() + QLatin1Char('|') + action->shortcut().toString();
            find = action->text() == QStringLiteral("Find…") ? action : find;
        }
        menu->close();
        if (find)
            find->trigger();
    });
    QContextMenuEvent event(
        QContextMenuEvent::Keyboard, QPoint(10, 10), _log->viewport()->mapToGlobal(QPoint(10, 10)));
    QCoreApplication::sendEvent(_log, &event);
    // The log's own entries first, with the platform's keys for them.
    const auto entry = [](const char* text, QKeySequence::StandardKey key) {
        return QString::fromUtf8(text) + QLatin1Char('|') + QKeySequence(key).toString();
    };
    QCOMPARE(offered,
        QStringList({entry("Undo", QKeySequence::Undo), entry("Redo", QKeySequence::Redo),
            "Cut|Ctrl+X", "Copy|Ctrl+C", "Paste|Ctrl+V", "Delete|", "Select All|Ctrl+A",
            "Find…|Ctrl+F", "Save Log As…|Ctrl+S", "Connect|F5", "Clear Log|Ctrl+L",
            "Capture to File…|", "Record Session|", "Line Control…|Ctrl+Shift+L"}));
    QVERIFY(_bar->isVisible());
    QCOMPARE(_app->focusWidget(), _entry); // the window's focus, once the menu has gone
}

void FindBarTest::a_match_holds_the_view_until_the_bar_closes_or_the_user_returns_to_the_end()
{
    QVERIFY(_app->autoscroll_var());
    _app->log_message("needle");
    for (int i = 0; i < 200; ++i)
        _app->log_message("hay " + std::to_string(i));
    settle();
    QVERIFY(_log->at_end());

    QTest::keyClick(_app.get(), Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(_entry, QStringLiteral("needle"));
    QTRY_COMPARE(count(), QStringLiteral("1 of 1"));
    const std::uint64_t held = _log->top_row();
    QCOMPARE(held, std::uint64_t{0}); // the match, on the first line, is in sight
    const auto more_traffic = [this] {
        for (int i = 0; i < 50; ++i)
            traffic("0102");
    };
    more_traffic();
    QCOMPARE(_log->top_row(), held); // the match stays in sight
    QCOMPARE(selected(), QStringLiteral("needle"));
    QVERIFY(_app->autoscroll_var()); // the box is as the user left it

    // Back at the end by the user's own key, the view follows again.
    _log->setFocus();
    QTest::keyClick(_log, Qt::Key_End, Qt::ControlModifier);
    QVERIFY(_log->at_end());
    more_traffic();
    QVERIFY(_log->at_end());

    // Another match holds it again; closing the bar lets it go at once.
    QTest::keyClick(_app.get(), Qt::Key_F3);
    QTRY_COMPARE(_log->top_row(), held);
    more_traffic();
    QCOMPARE(_log->top_row(), held);
    QTest::keyClick(_entry, Qt::Key_Escape);
    QVERIFY(!_bar->isVisible());
    QVERIFY(_log->at_end());
    more_traffic();
    QVERIFY(_log->at_end());
}

BRELTO_QTEST_MAIN(FindBarTest)
#include "find_bar_test.moc"
