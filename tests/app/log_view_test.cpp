/*
 * Drives the whole window and checks the log view from outside: the text it holds, where its
 * characters sit, what editing, selecting and copying give, and what accessibility clients read.
 * Each test builds a window of its own, feeds it through on_data_received or log_message, and lets
 * the event loop run before it looks. Character offsets run through the whole text and count one
 * for each line feed; the time that leads a traffic line takes 13 of them.
 */
#include "app/log_view.h"

#include "app/brelto_app.h"
#include "app_test_main.h"
#include "support/temp_workdir.h"
#include "support/window_driver.h"

#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QScrollBar>
#include <QTest>

#include <thread>

namespace {

std::uint8_t flood_byte(std::size_t i)
{
    // Takes bits 13 to 20 of the product, so neighbouring positions give unlike bytes: 0, 1 and 2
    // give 0, 187 and 119. The pattern repeats after 2 MiB, which is 512 chunks.
    return static_cast<std::uint8_t>((i * 2654435761u) >> 13);
}

} // namespace

// QTest runs each private slot as a test, in the order declared here. Q_OBJECT in a source file is
// why the generated .moc is included at the end.
class LogViewTest : public QObject {
    Q_OBJECT
private slots:
    void a_flood_through_the_window_reads_back_whole();
    void autoscroll_off_keeps_the_first_visible_line();
    void rows_follow_the_width();
    void editing_a_line_leaves_later_traffic_alone();
    void copy_gives_the_selected_text();
    void accessible_text_matches_the_log();
};

void LogViewTest::a_flood_through_the_window_reads_back_whole()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    constexpr std::size_t flood_bytes = std::size_t{16} << 20;
    constexpr std::size_t chunk_bytes = 4096;
    std::thread worker([&app] {
        std::vector<std::uint8_t> chunk(chunk_bytes);
        for (std::size_t at = 0; at < flood_bytes; at += chunk_bytes) {
            for (std::size_t i = 0; i < chunk_bytes; ++i)
                chunk[i] = flood_byte(at + i);
            app.on_data_received(Direction::rx, chunk);
        }
    });
    // The UI thread stands still until the worker ends, so on_data_received must be able to return
    // without the event loop's help. The loop turns again in the timed comparison below.
    worker.join();
    const LogStore& store = app.log_view()->store();
    // 16 MiB in chunks of 4096 bytes make 4096 lines, and the empty line after the last line feed
    // makes 4097. The loop below leaves that one out.
    QTRY_COMPARE_WITH_TIMEOUT(store.line_count(), flood_bytes / chunk_bytes + 1, 20000);

    std::size_t next = 0;
    for (std::size_t line = 0; line + 1 < store.line_count(); ++line) {
        const std::vector<LogRun> runs = store.line_runs(line);
        QCOMPARE(runs.size(), std::size_t(2));
        // The first run is the time, the second the bytes. fromHex skips what is not a hexadecimal
        // digit, so spaces and the line feed need no removal.
        const QByteArray bytes = QByteArray::fromHex(QByteArray::fromStdString(runs[1].text));
        QCOMPARE(std::size_t(bytes.size()), chunk_bytes);
        for (char byte : bytes) {
            if (static_cast<std::uint8_t>(byte) != flood_byte(next))
                QFAIL(qPrintable(QStringLiteral("byte %1 differs").arg(next)));
            ++next;
        }
    }
    QCOMPARE(next, flood_bytes);
    // Autoscroll has not been touched, so the view must have followed the traffic down to its end.
    QCOMPARE(app.log_view()->verticalScrollBar()->value(),
        app.log_view()->verticalScrollBar()->maximum());
}

void LogViewTest::autoscroll_off_keeps_the_first_visible_line()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    LogView* view = app.log_view();
    for (int i = 0; i < 400; ++i) // lines of several rows each
        app.on_data_received(Direction::rx, std::vector<std::uint8_t>(std::size_t(i % 90), 0xAB));
    settle();
    QTest::mouseClick(child<QCheckBox>(app, "chk_autoscroll"), Qt::LeftButton);
    QScrollBar* bar = view->verticalScrollBar();
    // The middle leaves lines above and below the view, so a jump to either end would show.
    bar->setValue(bar->maximum() / 2);
    const std::size_t top = view->first_visible_line();
    const int kept = bar->value();

    for (int i = 0; i < 300; ++i)
        app.on_data_received(Direction::tx, std::vector<std::uint8_t>(std::size_t(i % 70), 0x01));
    settle();
    QCOMPARE(view->first_visible_line(), top);
    // The bar counts rows. Lines added below at an unchanged width leave the row number of the
    // first visible line as it was.
    QCOMPARE(bar->value(), kept);

    app.resize(app.width() + 173, app.height()); // other widths wrap differently
    // From here on only the line is compared, not the bar's value: at another width the lines
    // above wrap into a different number of rows, so the same line gets another row number.
    QTRY_VERIFY(view->columns() > 0 && view->first_visible_line() == top);
    app.resize(app.minimumWidth(), app.height());
    settle();
    QCOMPARE(view->first_visible_line(), top);
}

void LogViewTest::rows_follow_the_width()
{
    // One hex line of n bytes is 13 + 3n - 1 columns; it takes as many rows as the width needs.
    const int chunk_sizes[] = {0, 5, 100, 4096};
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    LogView* view = app.log_view();
    for (int size : chunk_sizes)
        app.on_data_received(Direction::rx, std::vector<std::uint8_t>(std::size_t(size), 0x5A));
    settle();
    for (int width : {app.minimumWidth(), 1000, 1400}) {
        app.resize(width, app.height());
        settle();
        const int columns = view->columns();
        QVERIFY(columns > 20);
        // The row and the character offset at which the current line starts; both are carried
        // forward by hand to predict what the view should report.
        int row = 0;
        qint64 position = 0;
        for (std::size_t line = 0; line < std::size(chunk_sizes); ++line) {
            const QString text = view->text().split(QLatin1Char('\n'))[qsizetype(line)];
            // The line starts on its row, and its last character sits where wrapping puts it.
            view->verticalScrollBar()->setValue(0);
            // With the bar at 0 the first row is at the top of the viewport, so a row's place is
            // its number times the row height, even for rows below the visible part.
            QCOMPARE(view->position_rect(position).top(), row * view->position_rect(0).height());
            const int cells = static_cast<int>(text.size());
            const int last = cells - 1;
            QCOMPARE(view->position_rect(position + last).top(),
                (row + last / columns) * view->position_rect(0).height());
            // Rounds up: 100 bytes make 312 columns, which at 100 columns a row take (312 + 99) /
            // 100 = 4 rows, with the last character in row 311 / 100 = 3, counted from 0. An empty
            // line would still take one row.
            row += std::max(1, (cells + columns - 1) / columns);
            position += text.size() + 1;
        }
        const int visible = view->viewport()->height() / view->position_rect(0).height();
        // One row more for the empty line at the end. The maximum is the first row of the last
        // full page, or 0 if everything fits.
        QCOMPARE(view->verticalScrollBar()->maximum(), std::max(0, row + 1 - visible));
    }
}

void LogViewTest::editing_a_line_leaves_later_traffic_alone()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    LogView* view = app.log_view();
    app.on_data_received(Direction::rx, as_bytes("\x01\x02"));
    app.on_data_received(Direction::rx, as_bytes("\x03\x04"));
    settle();

    // Into the first line after its time: type, delete a character, and split it.
    view->setFocus();
    // Offset 13 is just before "01 02". Typing and Backspace leave "a01 02" with the caret after
    // the a; two steps right put it after "a01", where Return splits the line.
    view->set_selection(13, 13);
    QTest::keyClicks(view, QStringLiteral("ab"));
    QTest::keyClick(view, Qt::Key_Backspace);
    QTest::keyClick(view, Qt::Key_Right);
    QTest::keyClick(view, Qt::Key_Right);
    QTest::keyClick(view, Qt::Key_Return);
    QStringList lines = view->text().split(QLatin1Char('\n'));
    // The two halves, the second chunk's line and the empty line at the end.
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines[0].endsWith(QStringLiteral(" a01")));
    QCOMPARE(lines[1], QStringLiteral(" 02"));

    // The caret is still in the upper part of the log, yet new traffic has to go to the end and
    // leave the edited lines as they are.
    for (int i = 0; i < 3; ++i)
        app.on_data_received(Direction::tx, as_bytes("\x0F"));
    settle();
    lines = view->text().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 7);
    QVERIFY(lines[0].endsWith(QStringLiteral(" a01")));
    QCOMPARE(lines[1], QStringLiteral(" 02"));
    QVERIFY(lines[2].endsWith(QStringLiteral(" 03 04")));
    for (int i = 3; i < 6; ++i)
        QVERIFY(lines[i].endsWith(QStringLiteral(" 0F")));
    const std::vector<LogRun> runs = view->runs();
    QCOMPARE(runs.back(), (LogRun{"0F\n", LogTag::tx}));
}

void LogViewTest::copy_gives_the_selected_text()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    LogView* view = app.log_view();
    app.log_message("first line");
    app.log_message("second line");
    settle();
    view->setFocus();

    // Shift and the arrows: from inside the first line to inside the second.
    view->set_selection(6, 6);
    // Down keeps the column: "first line" and its line feed take 11 characters, so offset 6 goes
    // to 17, and Right moves on to 18, past the space after "second".
    QTest::keyClick(view, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(view, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("line\nsecond "));

    // The mouse: a press at the start of the second line, a drag to the end of the log.
    const QRect second = view->position_rect(11);
    // Pressing at the left edge of the first character puts the start of the selection before it,
    // not after it.
    QTest::mousePress(
        view->viewport(), Qt::LeftButton, {}, second.center() - QPoint(second.width() / 2, 0));
    // A move has no button of its own; the held left button goes in the buttons argument, which
    // makes this a drag. It ends below the second line, so the final line feed is selected too.
    QMouseEvent drag(QEvent::MouseMove,
        QPointF(view->viewport()->width() - 5, second.bottom() + 40),
        view->viewport()->mapToGlobal(QPointF(view->viewport()->width() - 5, second.bottom() + 40)),
        Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view->viewport(), &drag);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton);
    QCOMPARE(view->selected_text(), QStringLiteral("second line\n"));

    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    view->copy();
    QCOMPARE(QGuiApplication::clipboard()->text(), view->text());
}

void LogViewTest::accessible_text_matches_the_log()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    LogView* view = app.log_view();
    app.on_data_received(Direction::rx, as_bytes("Hi"));
    app.log_message("Disconnected.");
    settle();

    QAccessibleInterface* log = QAccessible::queryAccessibleInterface(view);
    QCOMPARE(log->role(), QAccessible::EditableText);
    QCOMPARE(log->text(QAccessible::Name), QStringLiteral("Traffic log"));
    QVERIFY(log->state().editable && log->state().multiLine);
    QAccessibleTextInterface* text = log->textInterface();
    QVERIFY(text);
    const QString all = view->text();
    QCOMPARE(text->characterCount(), int(all.size()));
    QCOMPARE(text->text(0, text->characterCount()), all);

    // Every run speaks its colour, over exactly its span; a line feed is a span of its own.
    struct Probe {
        int offset;
        int start, end;
        LogTag tag;
    };
    // The text is 13 characters of time, "48 69" at 13 to 18, a line feed, "Disconnected." at 19
    // to 32 and a last line feed: 33 in all. Ends are exclusive, and offset 33 lies just past the
    // text.
    const Probe probes[] = {{0, 0, 13, LogTag::timestamp}, {15, 13, 18, LogTag::rx},
        {18, 18, 19, LogTag::rx}, {19, 19, 32, LogTag::info}, {31, 19, 32, LogTag::info},
        {33, 32, 33, LogTag::info}}; // the end of the text speaks for its last character
    for (const Probe& p : probes) {
        // No valid offset is -1, so a call that leaves these unset fails the comparison below.
        int start = -1;
        int end = -1;
        const QString attributes = text->attributes(p.offset, &start, &end);
        const QColor colour = LogView::tag_colour(p.tag);
        QVERIFY2(attributes.contains(QStringLiteral("color:rgb(%1,%2,%3);")
                                         .arg(colour.red())
                                         .arg(colour.green())
                                         .arg(colour.blue())),
            qPrintable(attributes));
        QVERIFY(attributes.startsWith(QStringLiteral("font-family:")));
        QCOMPARE(std::make_pair(start, end), std::make_pair(p.start, p.end));
    }

    int start = -1;
    int end = -1;
    QCOMPARE(
        text->textAtOffset(15, QAccessible::LineBoundary, &start, &end), all.section('\n', 0, 0));
    // Asks from inside the word, at offset 22, so that start has to come back to the line's
    // beginning at 19. The line is given without its line feed.
    QCOMPARE(
        text->textAtOffset(int(all.indexOf("Disc")) + 3, QAccessible::LineBoundary, &start, &end),
        QStringLiteral("Disconnected."));
    QCOMPARE(start, int(all.indexOf("Disc")));

    // A selection set through the accessibility interface must become the view's own. The end is
    // exclusive, so 2 to 5 covers three characters, and the caret sits at the end.
    text->setSelection(0, 2, 5);
    QCOMPARE(view->selected_text(), all.mid(2, 3));
    int from = -1;
    int to = -1;
    text->selection(0, &from, &to);
    QCOMPARE(std::make_pair(from, to), std::make_pair(2, 5));
    QCOMPARE(text->cursorPosition(), 5);
}

BRELTO_QTEST_MAIN(LogViewTest)
#include "log_view_test.moc"
