#include "app/logview/log_view.h"
#include "app/window/brelto_app.h"
#include "support/app_test_main.h"
#include "support/log_readback.h"
#include "support/loopback.h"
#include "support/temp_workdir.h"
#include "support/window_driver.h"

#include <QAccessible>
#include <QClipboard>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QMenu>
#include <QShortcut>
#include <QTest>
#include <QTestEventList>
#include <QTimer>

#include <atomic>
#include <deque>
#include <functional>
#include <random>
#include <thread>

namespace {

// The log every key test starts from: three status lines and the empty open line after them.
const QString three_lines = QStringLiteral("alpha\nbeta\ngamma\n");

struct Window {
    TempWorkdir workdir;
    BreltoApp app;
    LogView* view = app.log_view();

    Window()
    {
        app.show();
        if (!QTest::qWaitForWindowExposed(&app))
            qFatal("the window was never shown");
        view->setFocus();
    }
    void start_with(const QString& text)
    {
        app.clear_log();
        for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            app.log_message(line.toStdString());
        settle();
    }
};

QTestEventList keys(std::initializer_list<std::pair<Qt::Key, Qt::KeyboardModifiers>> clicks)
{
    QTestEventList events;
    for (const auto& [key, modifiers] : clicks)
        events.addKeyClick(key, modifiers);
    return events;
}

QTestEventList typed(const QString& text)
{
    QTestEventList events;
    events.addKeyClicks(text);
    return events;
}

// Every line of the store starts where the text says it does.
void check_lines_match_text(const LogView& view)
{
    const QStringList lines = view.text().split(QLatin1Char('\n'));
    const LogStore& store = view.store();
    QCOMPARE(store.line_count(), std::size_t(lines.size()));
    std::uint64_t at = 0;
    for (std::size_t line = 0; line < store.line_count(); ++line) {
        QCOMPARE(store.line_start(line), at);
        QCOMPARE(store.line_chars(line), std::uint64_t(lines[qsizetype(line)].size()));
        at += store.line_chars(line) + 1;
    }
}

// Opens the log's context menu and chooses an entry, as the user would. False when the entry
// was missing or greyed out.
bool choose_from_menu(LogView& view, const QString& entry)
{
    bool chosen = false;
    QTimer::singleShot(0, &view, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (QAction* action : menu->actions()) {
            if (action->text() == entry && action->isEnabled()) {
                chosen = true;
                action->trigger();
            }
        }
        menu->close();
    });
    const QPoint at(10, 10);
    QContextMenuEvent event(
        QContextMenuEvent::Mouse, at, view.viewport()->mapToGlobal(at), Qt::NoModifier);
    QCoreApplication::sendEvent(view.viewport(), &event);
    return chosen;
}

// A pattern that a lost, doubled or swapped chunk cannot reproduce.
std::uint8_t flood_byte(std::size_t i)
{
    return static_cast<std::uint8_t>((i ^ (i >> 8) ^ (i >> 16)) * 31 + 7);
}

// How many bytes of the flood the log's rx pairs give back, in order, before the first that
// differs.
std::size_t flood_bytes_in_log(const LogStore& store, std::size_t flood_bytes)
{
    return rx_hex_bytes_matching(store, flood_bytes, flood_byte);
}

// A window serving as TCP server on 127.0.0.1 with a peer connected to it.
struct ConnectedWindow : Window {
    UniqueFd peer;

    explicit ConnectedWindow(const QString& display_format)
    {
        child<QComboBox>(app, "cb_display_format")->setCurrentText(display_format);
        const std::uint16_t port = serve_tcp_on_free_port(app);
        if (!app.is_connected())
            qFatal("the window did not listen");
        peer = loopback::connect_to(port);
    }
    ~ConnectedWindow()
    {
        if (app.is_connected())
            press_connect(app);
    }
};

} // namespace

class LogEditTest : public QObject {
    Q_OBJECT
private slots:
    void keys_edit_across_lines_data();
    void keys_edit_across_lines();
    void undo_and_redo_walk_back_and_forth();
    void the_context_menu_edits();
    void window_shortcuts_leave_the_log_its_keys();
    void edits_at_the_end_come_before_later_traffic();
    void a_flood_goes_on_whole_below_edits();
    void assistive_technology_edits_as_the_keys_do();
    void random_edits_undos_and_traffic_match_a_plain_text();
};

void LogEditTest::keys_edit_across_lines_data()
{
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
    const QString keep = QStringLiteral("kept");
    QTest::newRow("paste of several lines")
        << qint64(2) << qint64(2) << QStringLiteral("X\nY\r\nZ\rW") << keys({{Qt::Key_V, ctrl}})
        << QStringLiteral("alX\nY\nZ\nWpha\nbeta\ngamma\n") << qint64(9)
        << QStringLiteral("X\nY\r\nZ\rW");
    QTest::newRow("paste over a selection across lines")
        << qint64(3) << qint64(8) << QStringLiteral("1\n2") << keys({{Qt::Key_V, ctrl}})
        << QStringLiteral("alp1\n2ta\ngamma\n") << qint64(6) << QStringLiteral("1\n2");
    QTest::newRow("paste at the end")
        << qint64(17) << qint64(17) << QStringLiteral("end\n") << keys({{Qt::Key_V, ctrl}})
        << QStringLiteral("alpha\nbeta\ngamma\nend\n") << qint64(21) << QStringLiteral("end\n");
    QTest::newRow("cut across lines")
        << qint64(3) << qint64(8) << keep << keys({{Qt::Key_X, ctrl}})
        << QStringLiteral("alpta\ngamma\n") << qint64(3) << QStringLiteral("ha\nbe");
    QTest::newRow("cut of whole lines, selected upwards")
        << qint64(11) << qint64(0) << keep << keys({{Qt::Key_X, ctrl}}) << QStringLiteral("gamma\n")
        << qint64(0) << QStringLiteral("alpha\nbeta\n");
    QTest::newRow("Shift+Insert pastes")
        << qint64(5) << qint64(5) << QStringLiteral("\n-")
        << keys({{Qt::Key_Insert, Qt::ShiftModifier}}) << QStringLiteral("alpha\n-\nbeta\ngamma\n")
        << qint64(7) << QStringLiteral("\n-");
    QTest::newRow("Shift+Delete cuts, not deletes")
        << qint64(4) << qint64(7) << keep << keys({{Qt::Key_Delete, Qt::ShiftModifier}})
        << QStringLiteral("alpheta\ngamma\n") << qint64(4) << QStringLiteral("a\nb");
    QTest::newRow("cut without a selection")
        << qint64(3) << qint64(3) << keep << keys({{Qt::Key_X, ctrl}}) << three_lines << qint64(3)
        << keep;
    QTest::newRow("Backspace at a line's start joins")
        << qint64(6) << qint64(6) << keep << keys({{Qt::Key_Backspace, none}})
        << QStringLiteral("alphabeta\ngamma\n") << qint64(5) << keep;
    QTest::newRow("Backspace on the empty last line")
        << qint64(17) << qint64(17) << keep << keys({{Qt::Key_Backspace, none}})
        << QStringLiteral("alpha\nbeta\ngamma") << qint64(16) << keep;
    QTest::newRow("Backspace at the start of the log")
        << qint64(0) << qint64(0) << keep << keys({{Qt::Key_Backspace, none}}) << three_lines
        << qint64(0) << keep;
    QTest::newRow("Delete at a line's end joins")
        << qint64(5) << qint64(5) << keep << keys({{Qt::Key_Delete, none}})
        << QStringLiteral("alphabeta\ngamma\n") << qint64(5) << keep;
    QTest::newRow("Delete twice joins three lines")
        << qint64(10) << qint64(10) << keep
        << keys({{Qt::Key_Delete, none}, {Qt::Key_End, none}, {Qt::Key_Delete, none}})
        << QStringLiteral("alpha\nbetagamma") << qint64(15) << keep;
    QTest::newRow("Delete at the end of the log")
        << qint64(17) << qint64(17) << keep << keys({{Qt::Key_Delete, none}}) << three_lines
        << qint64(17) << keep;
    QTest::newRow("Ctrl+Backspace takes the word before")
        << qint64(10) << qint64(10) << keep << keys({{Qt::Key_Backspace, ctrl}})
        << QStringLiteral("alpha\n\ngamma\n") << qint64(6) << keep;
    QTest::newRow("Ctrl+Backspace over blanks and a word")
        << qint64(17) << qint64(17) << QStringLiteral("one two  ")
        << keys({{Qt::Key_V, ctrl}, {Qt::Key_Backspace, ctrl}})
        << QStringLiteral("alpha\nbeta\ngamma\none ") << qint64(21) << QStringLiteral("one two  ");
    QTest::newRow("Ctrl+Backspace at a line's start joins")
        << qint64(11) << qint64(11) << keep << keys({{Qt::Key_Backspace, ctrl}})
        << QStringLiteral("alpha\nbetagamma\n") << qint64(10) << keep;
    QTest::newRow("Ctrl+Delete takes the word after, then the line feed")
        << qint64(8) << qint64(8) << keep << keys({{Qt::Key_Delete, ctrl}, {Qt::Key_Delete, ctrl}})
        << QStringLiteral("alpha\nbegamma\n") << qint64(8) << keep;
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
    QTest::newRow("a character beyond the BMP goes in one key")
        << qint64(2) << qint64(2) << QString::fromUtf8("\xF0\x9F\x98\x80")
        << keys({{Qt::Key_V, ctrl}, {Qt::Key_Backspace, none}, {Qt::Key_Left, none},
               {Qt::Key_V, ctrl}, {Qt::Key_Left, none}, {Qt::Key_Left, none},
               {Qt::Key_Delete, none}})
        << three_lines << qint64(1) << QString::fromUtf8("\xF0\x9F\x98\x80");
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
    QCOMPARE(window.view->text(), three_lines);
    QGuiApplication::clipboard()->setText(clipboard);
    window.view->set_selection(anchor, caret);
    events.simulate(window.view);

    QCOMPARE(window.view->text(), expected);
    QCOMPARE(window.view->caret(), expected_caret);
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
    QStringList states{view->text()};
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
    step(12, 12, keys({{Qt::Key_Delete, {}}, {Qt::Key_Delete, {}}}));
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
    QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(view->text(), states[states.size() - 2]);

    // Clear Log takes the history with it: nothing comes back into the empty log.
    QTest::mouseClick(child<QPushButton>(window.app, "btn_clear"), Qt::LeftButton);
    QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_Y, Qt::ControlModifier);
    QCOMPARE(view->text(), QString());
    window.app.log_message("after");
    QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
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
    QVERIFY(!choose_from_menu(*window.view, QStringLiteral("Redo"))); // nothing undone
}

void LogEditTest::window_shortcuts_leave_the_log_its_keys()
{
    Window window;
    window.start_with(three_lines);
    QVERIFY(QTest::qWaitForWindowActive(&window.app));
    window.view->setFocus();
    QCOMPARE(QApplication::focusWidget(), window.view);
    int taken = 0;
    for (const QKeySequence& keys :
        {QKeySequence(QKeySequence::Paste), QKeySequence(QKeySequence::Undo),
            QKeySequence(Qt::Key_Backspace), QKeySequence(Qt::Key_X)}) {
        auto* shortcut = new QShortcut(keys, &window.app);
        connect(shortcut, &QShortcut::activated, [&taken] { ++taken; });
    }
    QGuiApplication::clipboard()->setText(QStringLiteral("1\n2"));
    window.view->set_selection(2, 2);
    QTest::keyClick(window.view, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(window.view, Qt::Key_Backspace);
    QTest::keyClick(window.view, Qt::Key_X);
    QCOMPARE(window.view->text(), QStringLiteral("al1\nxpha\nbeta\ngamma\n"));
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

void LogEditTest::edits_at_the_end_come_before_later_traffic()
{
    ConnectedWindow window(QStringLiteral("ASCII"));
    LogView* view = window.view;
    QTRY_VERIFY(view->text().endsWith(QStringLiteral("]\n"))); // "[Client Connected: …]"
    const QString before = view->text();
    const std::uint64_t rendered_before = window.app.rendered_traffic_bytes();
    std::uint64_t sent = 0;
    // The peer sends a batch of numbered words; the test waits until the log has taken it.
    QString batch[7];
    auto peer_sends = [&](int number) {
        for (int i = 0; i < 100; ++i)
            batch[number] += QStringLiteral("%1.%2 ").arg(number).arg(i);
        const QByteArray bytes = batch[number].toUtf8();
        loopback::send_all(window.peer.get(), as_bytes(bytes.toStdString()));
        sent += std::uint64_t(bytes.size());
        return QTest::qWaitFor(
            [&] { return window.app.rendered_traffic_bytes() == rendered_before + sent; });
    };
    auto caret_to_end = [&] { QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier); };

    QVERIFY(peer_sends(1));
    caret_to_end();
    QTest::keyClicks(view, QStringLiteral("typed"));
    QVERIFY(peer_sends(2));
    caret_to_end();
    QGuiApplication::clipboard()->setText(QStringLiteral("P\r\nQ"));
    QTest::keyClick(view, Qt::Key_V, Qt::ControlModifier);
    QVERIFY(peer_sends(3));
    const qint64 q_line = view->text().lastIndexOf(QStringLiteral("\nQ")) + 1;
    view->set_selection(q_line, q_line);
    QTest::keyClick(view, Qt::Key_Backspace);
    QVERIFY(peer_sends(4));
    // The status line above the traffic joined with it, and parted again.
    const qint64 status_end = before.size() - 1;
    view->set_selection(status_end, status_end);
    QTest::keyClick(view, Qt::Key_Delete);
    QCOMPARE(view->text().indexOf(QLatin1Char('\n'), status_end), -1);
    QVERIFY(peer_sends(5));
    QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
    QVERIFY(peer_sends(6));

    const QString all = view->text();
    const QString time = all.mid(before.size(), 13); // "HH:MM:SS.mmm "
    const QString traffic = batch[1] + QStringLiteral("typed") + batch[2] + QStringLiteral("PQ")
        + batch[3] + batch[4] + batch[5] + batch[6];
    QCOMPARE(all, before + time + traffic);
    const LogStore& store = view->store();
    const std::vector<LogRun> expected_runs{
        {time.toStdString(), LogTag::timestamp}, {traffic.toStdString(), LogTag::rx}};
    QCOMPARE(store.line_runs(store.line_count() - 1), expected_runs);
    check_lines_match_text(*view);
}

void LogEditTest::a_flood_goes_on_whole_below_edits()
{
    ConnectedWindow window(QStringLiteral("HEX"));
    LogView* view = window.view;
    QTRY_VERIFY(view->text().endsWith(QStringLiteral("]\n")));
    window.app.log_message("first");
    window.app.log_message("second");
    settle();
    const QString head = view->text();
    const qint64 second = head.indexOf(QStringLiteral("second"));

    constexpr std::size_t flood_bytes = std::size_t{4} << 20;
    constexpr std::size_t chunk_bytes = 4096;
    // The flood goes in eight parts, each after one more round of edits (or a second without
    // one), so edits and traffic interleave however fast the log takes the bytes in.
    constexpr std::size_t parts = 8;
    std::atomic<int> rounds = 0;
    std::thread peer([fd = window.peer.get(), &rounds] {
        Bytes chunk(chunk_bytes);
        for (std::size_t at = 0; at < flood_bytes; at += chunk_bytes) {
            const auto part = static_cast<int>(at / (flood_bytes / parts));
            const auto waited_since = std::chrono::steady_clock::now();
            while (rounds.load() < part
                && std::chrono::steady_clock::now() - waited_since < std::chrono::seconds(1))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (std::size_t i = 0; i < chunk_bytes; ++i)
                chunk[i] = flood_byte(at + i);
            loopback::send_all(fd, chunk);
        }
    });
    // While the flood pours in below them, the user keeps editing the lines above it: joins,
    // splits, pastes, cuts and undoes, each round ending where it began.
    const QDeadlineTimer deadline(std::chrono::seconds(40));
    while (window.app.rendered_traffic_bytes() < flood_bytes && !deadline.hasExpired()) {
        QGuiApplication::clipboard()->setText(QStringLiteral("x\ny"));
        view->set_selection(second, second);
        QTest::keyClick(view, Qt::Key_Backspace);
        QTest::keyClick(view, Qt::Key_V, Qt::ControlModifier);
        QTest::keyClick(view, Qt::Key_Return);
        view->set_selection(0, second);
        QTest::keyClick(view, Qt::Key_X, Qt::ControlModifier);
        for (int i = 0; i < 4; ++i)
            QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(view->text().left(head.size()), head);
        ++rounds;
        QCoreApplication::processEvents();
    }
    peer.join();
    QCOMPARE(window.app.rendered_traffic_bytes(), std::uint64_t{flood_bytes});
    QVERIFY(rounds.load() > 1);
    qInfo("%d rounds of edits while %zu MiB arrived", rounds.load(), flood_bytes >> 20);
    QCOMPARE(flood_bytes_in_log(view->store(), flood_bytes), flood_bytes);
    QVERIFY(view->text().startsWith(head));
    check_lines_match_text(*view);
}

void LogEditTest::assistive_technology_edits_as_the_keys_do()
{
    Window window;
    window.start_with(three_lines);
    QAccessibleInterface* log = QAccessible::queryAccessibleInterface(window.view);
    QAccessibleEditableTextInterface* edit = log->editableTextInterface();
    QVERIFY(edit);
    struct Step {
        std::function<void()> act;
        const char* expected;
    };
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
        qsizetype at;
        QString removed;
        QString inserted;
    };
    QString text;
    std::deque<Step> undo;
    std::vector<Step> redo;
    const QString pieces[] = {QStringLiteral("a"), QStringLiteral("bc\n"), QStringLiteral("\n"),
        QString::fromUtf8("\xC3\xA9"), QString::fromUtf8("\xF0\x9F\x98\x80"), QStringLiteral("\t")};
    std::mt19937 random(1216);
    auto pick = [&](qsizetype count) {
        return std::uniform_int_distribution<qsizetype>(0, count - 1)(random);
    };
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
            append_hex_pairs(bytes, pairs);
            text += QString::fromStdString(pairs);
        } else if (kind < 7) {
            qsizetype begin = boundary(pick(text.size() + 1));
            qsizetype end = boundary(std::min(text.size(), begin + pick(8)));
            if (pick(4) == 0)
                end = boundary(pick(text.size() + 1));
            const QString inserted = pick(3) == 0 ? QString() : some_text();
            view.replace_text(begin, end, inserted);
            if (begin > end)
                std::swap(begin, end);
            const QString removed = text.mid(begin, end - begin);
            apply(begin, end - begin, inserted);
            if (removed.isEmpty() && inserted.isEmpty())
                continue; // nothing to remember, and the view's history is as it was
            undo.push_back({begin, removed, inserted});
            if (undo.size() > LogEditor::history_steps)
                undo.pop_front();
            redo.clear();
        } else if (kind < 9) {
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
        if (view.text() != text)
            QFAIL(qPrintable(QStringLiteral("round %1 differs").arg(round)));
    }
    check_lines_match_text(view);
}

BRELTO_QTEST_MAIN(LogEditTest)
#include "log_edit_test.moc"
