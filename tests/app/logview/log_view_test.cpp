/*
 * Drives a log view with keys, mouse, scroll bar and clipboard and compares what it shows, selects
 * and refuses with the text it holds. Some tests use the view inside a LogViewHost; others build a
 * LogView on a store of their own and size it with show_with_columns. Text arrives as traffic or
 * messages through the host, or is written straight into the store, after which appended() has to
 * tell the view. Positions are indexes into text(), in UTF-16 units with each line feed counted,
 * so the expected offsets are worked out by hand from the line contents.
 */
#include "app/logview/log_view.h"

#include "app/qt_text/utf8_qstring.h"
#include "core/text/cell_width.h"
#include "support/app_test_main.h"
#include "support/event_loop.h"
#include "support/log_view_host.h"

#include <QAccessible>
#include <QClipboard>
#include <QImage>
#include <QKeyEvent>
#include <QPalette>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <random>

namespace {

// A log view of exactly `columns` cells a row, shown.
void show_with_columns(LogView& view, int columns, int height)
{
    // The window must be exposed before anything is measured, since the space taken by frame and
    // scroll bar is the difference between the view's width and its viewport's. The first guess
    // adds that difference to the cells, the two 4-pixel margins and one spare pixel, which is
    // where the 9 comes from.
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const qreal cell = QFontMetricsF(view.font()).horizontalAdvance(QLatin1Char('0'));
    // The text keeps a margin of 4 pixels on either side.
    int width =
        static_cast<int>(std::ceil(columns * cell)) + 9 + view.width() - view.viewport()->width();
    view.resize(width, height);
    QCoreApplication::processEvents();
    // The guess can miss by some pixels, because a cell may have a fractional width. The loop then
    // moves one pixel at a time towards the wanted count, running pending events after each resize
    // so that columns() is read for the new width, and stops after 400 steps.
    for (int tries = 0; tries < 400 && view.columns() != columns; ++tries) {
        width += view.columns() < columns ? 1 : -1;
        view.resize(width, height);
        QCoreApplication::processEvents();
    }
    QCOMPARE(view.columns(), columns);
}

} // namespace

// Qt Test runs the private slots as tests in the order declared here. A slot whose name ends in
// _data fills a table for the slot of the same name without that ending, which then runs once per
// row.
class LogViewTest : public QObject {
    Q_OBJECT
private slots:
    void rows_follow_the_width();
    void editing_a_line_leaves_later_traffic_alone();
    void copy_gives_the_selected_text();
    void copy_and_cut_take_a_selection_whole_or_say_so_data();
    void copy_and_cut_take_a_selection_whole_or_say_so();
    void a_log_past_64_mib_is_neither_copied_nor_cut_in_part();
    void home_reaches_zero_width_characters_that_lead_a_line();
    void accessible_text_matches_the_log();
    void characters_stay_inside_the_viewport_data();
    void characters_stay_inside_the_viewport();
    void a_log_past_two_billion_rows_reaches_its_end();
};

void LogViewTest::rows_follow_the_width()
{
    // One hex line of n bytes is 13 + 3n - 1 columns; it takes as many rows as the width needs.
    const int chunk_sizes[] = {0, 5, 100, 4096};
    LogViewHost host;
    QVERIFY(host.show());
    LogView* view = host.view;
    for (int size : chunk_sizes)
        host.receive(Direction::rx, std::vector<std::uint8_t>(std::size_t(size), 0x5A));
    settle();
    // The same log is laid out again at three widths, so row counts left over from an earlier
    // width would show up as a mismatch.
    for (int width : {480, 1000, 1400}) {
        host.window.resize(width, host.window.height());
        settle();
        const int columns = view->columns();
        QVERIFY(columns > 20);
        // row is the number of screen rows above the current line and position the index of its
        // first character. Both are carried from line to line, so a line that wraps wrongly also
        // throws off those below it.
        int row = 0;
        qint64 position = 0;
        for (std::size_t line = 0; line < std::size(chunk_sizes); ++line) {
            const QString text = view->text().split(QLatin1Char('\n'))[qsizetype(line)];
            // The line starts on its row, and its last character sits where wrapping puts it.
            view->verticalScrollBar()->setValue(0);
            // position_rect is relative to the viewport, so a row's top equals its number times
            // the row height only while the view is scrolled to the top.
            QCOMPARE(view->position_rect(position).top(), row * view->position_rect(0).height());
            const int cells = static_cast<int>(text.size());
            const int last = cells - 1;
            // With 60 columns, the line for 100 bytes has 312 cells: its last character has index
            // 311, and 311 / 60 = 5 puts it on the sixth row of the line.
            QCOMPARE(view->position_rect(position + last).top(),
                (row + last / columns) * view->position_rect(0).height());
            // Rounds up: 312 cells in 60 columns give (312 + 59) / 60 = 6 rows. The max keeps one
            // row for a line without any cells.
            row += std::max(1, (cells + columns - 1) / columns);
            position += text.size() + 1;
        }
        const int visible = view->viewport()->height() / view->position_rect(0).height();
        // The extra row is the empty one after the last line feed, which the view also scrolls to.
        QCOMPARE(view->verticalScrollBar()->maximum(), std::max(0, row + 1 - visible));
    }
}

void LogViewTest::editing_a_line_leaves_later_traffic_alone()
{
    LogViewHost host;
    QVERIFY(host.show());
    LogView* view = host.view;
    host.receive(Direction::rx, as_bytes("\x01\x02"));
    host.receive(Direction::rx, as_bytes("\x03\x04"));
    settle();

    // Into the first line after its time: type, delete a character, and split it.
    view->setFocus();
    // The time "HH:MM:SS.mmm " takes 13 characters, so position 13 is just before "01 02". Typing
    // "ab" and deleting the b leaves "a01 02"; two steps right put the caret after "a01", and
    // Return breaks the line there.
    view->set_selection(13, 13);
    QTest::keyClicks(view, QStringLiteral("ab"));
    QTest::keyClick(view, Qt::Key_Backspace);
    QTest::keyClick(view, Qt::Key_Right);
    QTest::keyClick(view, Qt::Key_Right);
    QTest::keyClick(view, Qt::Key_Return);
    QStringList lines = view->text().split(QLatin1Char('\n'));
    // Two lines from the split one, the second received line, and the empty string that split()
    // gives after the last line feed.
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines[0].endsWith(QStringLiteral(" a01")));
    QCOMPARE(lines[1], QStringLiteral(" 02"));

    // New traffic must go to the end of the log, not to the caret, which still stands in the split
    // line. Three more lines turn the count of 4 into 7.
    for (int i = 0; i < 3; ++i)
        host.receive(Direction::tx, as_bytes("\x0F"));
    settle();
    lines = view->text().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 7);
    QVERIFY(lines[0].endsWith(QStringLiteral(" a01")));
    QCOMPARE(lines[1], QStringLiteral(" 02"));
    QVERIFY(lines[2].endsWith(QStringLiteral(" 03 04")));
    for (int i = 3; i < 6; ++i)
        QVERIFY(lines[i].endsWith(QStringLiteral(" 0F")));
    const std::vector<LogRun> runs = view->runs();
    // The time is a run of its own, so the last run holds just the bytes and the line feed, with
    // the tag of the direction.
    QCOMPARE(runs.back(), (LogRun{"0F\n", LogTag::tx}));
}

void LogViewTest::copy_gives_the_selected_text()
{
    LogViewHost host;
    QVERIFY(host.show());
    LogView* view = host.view;
    host.log_message("first line");
    host.log_message("second line");
    settle();
    view->setFocus();

    // Shift and the arrows: from inside the first line to inside the second.
    view->set_selection(6, 6);
    // The second line starts at position 11, so Down from column 6 leads to 17 and Right to 18.
    // Positions 6 to 18 hold "line", the line feed and "second ".
    QTest::keyClick(view, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(view, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("line\nsecond "));

    // The mouse: a press at the start of the second line, a drag to the end of the log.
    const QRect second = view->position_rect(11);
    QTest::mousePress(
        view->viewport(), Qt::LeftButton, {}, second.center() - QPoint(second.width() / 2, 0));
    // The move is built by hand so that it states the left button as held: a move has no button of
    // its own, hence NoButton, and the held ones go in the next argument. Its point lies 40 pixels
    // below the last line of text, which has to select up to the end of the log, the final line
    // feed included.
    QMouseEvent drag(QEvent::MouseMove,
        QPointF(view->viewport()->width() - 5, second.bottom() + 40),
        view->viewport()->mapToGlobal(QPointF(view->viewport()->width() - 5, second.bottom() + 40)),
        Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view->viewport(), &drag);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton);
    QCOMPARE(view->selected_text(), QStringLiteral("second line\n"));

    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    // Calls copy() directly, where the first part of the test went through the key.
    view->copy();
    QCOMPARE(QGuiApplication::clipboard()->text(), view->text());
}

void LogViewTest::copy_and_cut_take_a_selection_whole_or_say_so_data()
{
    QTest::addColumn<QString>("selected");
    QTest::addColumn<bool>("taken");
    const QString e_acute(QChar(0xE9)); // two bytes of UTF-8
    // The limit counts bytes of UTF-8 and is inclusive: 1024 bytes are taken, 1025 are not. Line
    // feeds count as well, so 511 + 1 + 511 + 1 makes exactly 1024.
    QTest::newRow("1 KiB of ASCII") << QString(1024, QLatin1Char('a')) << true;
    QTest::newRow("a byte more") << QString(1025, QLatin1Char('a')) << false;
    QTest::newRow("lines that make 1 KiB") << QString(511, QLatin1Char('a')) + QLatin1Char('\n')
            + QString(511, QLatin1Char('b'))
            + QLatin1Char('\n') << true;
    QTest::newRow("512 two-byte characters") << e_acute.repeated(512) << true;
    // 513 characters are 513 positions but 1026 bytes, so a limit that counted positions would let
    // this row through.
    QTest::newRow("513 of them: fewer positions than the limit, more bytes")
        << e_acute.repeated(513) << false;
}

// With the limit at 1 KiB: a selection within it is copied and cut whole; a larger one stays as
// it was, the clipboard keeps what it had, and the view says why, the same for Copy and Cut.
void LogViewTest::copy_and_cut_take_a_selection_whole_or_say_so()
{
    QFETCH(QString, selected);
    QFETCH(bool, taken);
    LogViewHost host;
    QVERIFY(host.show());
    LogView* view = host.view;
    view->set_copy_limit(1024);
    // "rest" follows the selection so that a successful Cut has something to leave behind. Writing
    // to the store directly adds no time, which makes position 0 the first selected character.
    host.store->write_text(to_utf8(selected) + "rest", LogTag::rx);
    view->appended();
    settle();
    const QString log = view->text();
    // The spy collects refusals over the whole test, so the expected count is 1 after Copy and 2
    // after Cut when the row is refused.
    QSignalSpy refused(view, &LogView::copy_refused);
    QGuiApplication::clipboard()->setText(QStringLiteral("had before"));

    view->setFocus();
    view->set_selection(0, selected.size());
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), taken ? selected : QStringLiteral("had before"));
    QCOMPARE(refused.size(), taken ? 0 : 1);
    if (!taken) {
        QCOMPARE(refused.at(0).at(0).toString(),
            QStringLiteral(
                "The selection is larger than 1 KiB, more than Copy takes: nothing was copied."));
    }

    // Puts the old text back, since a successful Copy has already left the selection there and Cut
    // could not be told apart from doing nothing.
    QGuiApplication::clipboard()->setText(QStringLiteral("had before"));
    QTest::keyClick(view, Qt::Key_X, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), taken ? selected : QStringLiteral("had before"));
    QCOMPARE(view->text(), taken ? QStringLiteral("rest") : log);
    QCOMPARE(refused.size(), taken ? 0 : 2);
    if (!taken) {
        QCOMPARE(refused.at(1).at(0).toString(),
            QStringLiteral(
                "The selection is larger than 1 KiB, more than Cut takes: nothing was cut."));
        QCOMPARE(std::make_pair(view->anchor(), view->caret()),
            std::make_pair(qint64{0}, qint64{selected.size()})); // still selected
    }
}

// Select All in a log of more than 64 MiB, the limit the view starts with: Copy puts none of it
// on the clipboard and Cut takes none of it away; both say so.
void LogViewTest::a_log_past_64_mib_is_neither_copied_nor_cut_in_part()
{
    LogViewHost host;
    QVERIFY(host.show());
    LogView* view = host.view;
    QCOMPARE(view->copy_limit(), std::size_t{64} << 20);
    // Each line is 1 KiB with its line feed, and 65 * 1024 + 1 of them make 65 MiB and 1 KiB. All
    // of it is ASCII, so the character count below is also the byte count.
    const std::string line = std::string(1023, 'a') + "\n";
    for (int k = 0; k < 65 * 1024 + 1; ++k)
        host.store->write_text(line, LogTag::rx);
    view->appended();
    settle();
    const std::uint64_t chars = host.store->char_count();
    QVERIFY(chars > std::uint64_t{64} << 20);
    QSignalSpy refused(view, &LogView::copy_refused);
    QGuiApplication::clipboard()->setText(QStringLiteral("had before"));

    view->setFocus();
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("had before"));
    QTest::keyClick(view, Qt::Key_X, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("had before"));
    // Compares the count rather than the text, which avoids building two strings of more than 64
    // MiB.
    QCOMPARE(host.store->char_count(), chars);
    QCOMPARE(refused.size(), 2);
    QCOMPARE(refused.at(0).at(0).toString(),
        QStringLiteral(
            "The selection is larger than 64 MiB, more than Copy takes: nothing was copied."));
    QCOMPARE(refused.at(1).at(0).toString(),
        QStringLiteral(
            "The selection is larger than 64 MiB, more than Cut takes: nothing was cut."));
}

// A long line led by 9,000 zero-width spaces: all of them and the X after them share cell 0 of
// its first row, and the caret reaches the first of them.
void LogViewTest::home_reaches_zero_width_characters_that_lead_a_line()
{
    LogViewHost host;
    QVERIFY(host.show());
    LogView* view = host.view;
    const QString zero_width(3000, QChar(0x200B));
    // The zero-width characters arrive in three writes, yet have to act as one run at the head of
    // a single line. Each takes three bytes of UTF-8, so a write is 9,000 bytes long.
    for (int k = 0; k < 3; ++k)
        host.store->write_text(zero_width.toStdString(), LogTag::rx);
    host.store->write_text("X\nnext", LogTag::rx);
    view->appended();
    settle();
    const QString line = zero_width.repeated(3) + QLatin1Char('X');
    QCOMPARE(view->text(), line + QStringLiteral("\nnext"));

    view->setFocus();
    // Starts behind the X, at position 9001. Home has to pass the X and all 9,000 characters
    // before it, although they take up no width, and Shift+End then has to select them all.
    view->set_selection(line.size(), line.size());
    QTest::keyClick(view, Qt::Key_Home);
    QCOMPARE(view->caret(), qint64{0});
    QTest::keyClick(view, Qt::Key_End, Qt::ShiftModifier);
    QCOMPARE(view->selected_text(), line);
    const QRect first = view->position_rect(0);
    // Positions 0 to 9000 share this cell, so a click there has to settle on one of them: the
    // first.
    QCOMPARE(view->position_at(QPoint(first.left() + 1, first.center().y())), qint64{0});
}

void LogViewTest::accessible_text_matches_the_log()
{
    LogViewHost host;
    QVERIFY(host.show());
    LogView* view = host.view;
    host.receive(Direction::rx, as_bytes("Hi"));
    host.log_message("Disconnected.");
    settle();

    // Qt keeps accessible interfaces in a cache of its own, so nothing here deletes this one.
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
    // The text is a 13-character time, "48 69" at 13 to 18, its line feed at 18, "Disconnected."
    // at 19 to 32 and a last line feed at 32. Offset 33 is the end of the text, where no character
    // stands.
    const Probe probes[] = {{0, 0, 13, LogTag::timestamp}, {15, 13, 18, LogTag::rx},
        {18, 18, 19, LogTag::rx}, {19, 19, 32, LogTag::info}, {31, 19, 32, LogTag::info},
        {33, 32, 33, LogTag::info}}; // the end of the text speaks for its last character
    for (const Probe& p : probes) {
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
    // A line is given without its line feed, also when the offset lies inside it and not at its
    // start.
    QCOMPARE(
        text->textAtOffset(15, QAccessible::LineBoundary, &start, &end), all.section('\n', 0, 0));
    QCOMPARE(
        text->textAtOffset(int(all.indexOf("Disc")) + 3, QAccessible::LineBoundary, &start, &end),
        QStringLiteral("Disconnected."));
    QCOMPARE(start, int(all.indexOf("Disc")));

    // The first argument is the number of the selection, not a position. Offsets 2 to 5 cover
    // three characters, and the cursor ends up at the second offset.
    text->setSelection(0, 2, 5);
    QCOMPARE(view->selected_text(), all.mid(2, 3));
    int from = -1;
    int to = -1;
    text->selection(0, &from, &to);
    QCOMPARE(std::make_pair(from, to), std::make_pair(2, 5));
    QCOMPARE(text->cursorPosition(), 5);
}

void LogViewTest::characters_stay_inside_the_viewport_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // 70 characters of two cells and END make 143 cells, more than one row of 88 and fewer than
    // two. Counted as one cell each they would fit on the first row, so the place of the last
    // character tells the two apart.
    QTest::newRow("70 CJK characters, then END")
        << (QString(70, QChar(0x4E2D)) + QStringLiteral("END")).toUtf8();
    // Mixes a character that needs a surrogate pair, a combining mark without width of its own,
    // and symbols that a fallback font may draw wider than a cell.
    QTest::newRow("emoji, marks and symbols")
        << QStringLiteral("smile \U0001F600 e\u0301 \u2603 \uFFFD box \u2588 end")
               .repeated(6)
               .toUtf8();
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(5);
    QByteArray noise;
    for (int i = 0; i < 6000; ++i)
        noise += static_cast<char>(random() % 256);
    QTest::newRow("random bytes in text display") << noise;
}

// Every character is drawn within the cells the store counts for it: its place is inside the
// viewport, and nothing is painted right of the last column.
void LogViewTest::characters_stay_inside_the_viewport()
{
    QFETCH(QByteArray, bytes);
    LogView view(std::make_shared<LogStore>());
    show_with_columns(view, 88, 400);
    LogLineState state;
    const auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
        static_cast<std::size_t>(bytes.size()));
    state.render_event(Direction::rx, data, {}, DisplayFormat::text, view.store());
    view.appended();

    const qreal cell = QFontMetricsF(view.font()).horizontalAdvance(QLatin1Char('0'));
    const int text_right = static_cast<int>(std::ceil(4 + 88 * cell));
    const QString text = view.text();
    // Whole rows that fit in the viewport; a partly visible one at the bottom does not count.
    const int shown_rows = view.viewport()->height() / view.position_rect(0).height();
    for (qsizetype at = 0; at < text.size(); ++at) {
        const QChar c = text[at];
        // A line feed has no cell to check, and a low surrogate was already checked together with
        // its high one.
        if (c == QLatin1Char('\n') || c.isLowSurrogate())
            continue;
        const char32_t code =
            c.isHighSurrogate() ? QChar::surrogateToUcs4(c, text[at + 1]) : c.unicode();
        const QRect place = view.position_rect(at);
        // Positions run down the rows in order, so the loop can stop at the first one below the
        // visible rows.
        if (place.top() >= shown_rows * place.height())
            break;
        const int width = code == U'\t' ? 1 : cell_width(code);
        // position_rect has whole pixels while a cell may be fractional, hence the half pixel of
        // tolerance.
        QVERIFY2(place.left() + width * cell <= text_right + 0.5,
            qPrintable(QStringLiteral("position %1 at x %2").arg(at).arg(place.left())));
    }
    if (QTest::currentDataTag() == QByteArrayLiteral("70 CJK characters, then END")) {
        const QRect end = view.position_rect(text.size() - 1);
        QVERIFY(view.viewport()->rect().contains(end));
        QCOMPARE(end.top(), end.height()); // the second row
    }
    const QImage shot = view.viewport()->grab().toImage();
    const QRgb background = view.palette().color(QPalette::Base).rgb();
    const qreal ratio = shot.devicePixelRatio();
    for (int y = 0; y < shot.height(); ++y) {
        // The image is in device pixels, so the edge is scaled: at a ratio of 2, an edge of 700
        // starts the scan at x = 1402. The additional pixel leaves room for smoothing at the edge
        // of the last glyph.
        for (int x = static_cast<int>((text_right + 1) * ratio); x < shot.width(); ++x) {
            if (shot.pixel(x, y) != background)
                QFAIL(qPrintable(
                    QStringLiteral("painted right of the text at %1, %2").arg(x).arg(y)));
        }
    }
}

// A line of 2^28 tabs one cell wide is 2^31 rows and more: the scroll bar, the keys and the
// caret still reach every row, the last one included.
void LogViewTest::a_log_past_two_billion_rows_reaches_its_end()
{
    LogView view(std::make_shared<LogStore>());
    show_with_columns(view, 1, 300);
    // 2^20 tabs written 257 times. In a view one cell wide each tab fills 8 rows, so 257 * 2^23 =
    // 2,155,872,256 rows result, just past the 2^31 that a signed 32-bit number cannot hold.
    const std::string tabs(std::size_t{1} << 20, '\t');
    for (int i = 0; i < 257; ++i)
        view.store().write_text(tabs, LogTag::rx);
    view.appended();
    const std::uint64_t rows = std::uint64_t{257} << 23;
    QCOMPARE(view.total_rows(), rows);
    const auto visible =
        static_cast<std::uint64_t>(view.viewport()->height() / view.position_rect(0).height());
    const std::uint64_t last_top = rows - visible;

    QScrollBar* bar = view.verticalScrollBar();
    // The bar counts in int and cannot have a value for each row, so its values are scaled to
    // rows. A maximum that had overflowed would not be positive, and the divisions below need it
    // to be above zero.
    QVERIFY(bar->maximum() > 0);
    bar->setValue(bar->maximum());
    QCOMPARE(view.top_row(), last_top);
    bar->setValue(bar->maximum() / 2);
    // One step of the bar stands for about last_top / maximum rows, so the middle of the bar may
    // be off the middle of the log by that much and one row of rounding.
    QVERIFY(view.top_row() > last_top / 2 - last_top / std::uint64_t(bar->maximum()) - 1);
    QVERIFY(view.top_row() < last_top / 2 + last_top / std::uint64_t(bar->maximum()) + 1);

    view.setFocus();
    QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(view.caret(), qint64{257} << 20);
    QCOMPARE(view.top_row(), last_top);
    // The mapping has to hold the other way too: after a move by key, the bar stands at its very
    // end.
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(view.viewport()->rect().contains(view.position_rect(view.caret()).topLeft()));
    // A row up: the caret moves one row, onto the tab before the last.
    QTest::keyClick(&view, Qt::Key_Up);
    // The end of the text is position 257 * 2^20, and one less is the position of the last tab,
    // whose 8 rows also include the row above the caret.
    QCOMPARE(view.caret(), (qint64{257} << 20) - 1);
    QVERIFY(view.viewport()->rect().contains(view.position_rect(view.caret()).topLeft()));
    QTest::keyClick(&view, Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(view.top_row(), std::uint64_t{0});
    QCOMPARE(bar->value(), 0);
    // The point lies in the 4-pixel margin, left of the text, and still counts as the first
    // position.
    QCOMPARE(view.position_at(QPoint(2, 2)), qint64{0});
}

// The class with Q_OBJECT is declared in a .cpp file, so the moc output has to be included here,
// after the declaration.
BRELTO_QTEST_MAIN(LogViewTest)
#include "log_view_test.moc"
