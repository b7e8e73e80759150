#include "app/logview/control_pictures.h"
#include "app/logview/log_view.h"
#include "app/theme/theme.h"
#include "support/app_test_main.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QRawFont>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include <memory>
#include <string>

namespace {

// The parts of a widget that were painted, as they come.
class PaintRecorder : public QObject {
public:
    explicit PaintRecorder(QWidget* widget) { widget->installEventFilter(this); }
    QRegion painted;
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            painted += static_cast<QPaintEvent*>(event)->region();
            ++paints;
        }
        return false;
    }
};

// What the window holds on screen where a widget is.
QImage on_screen(const QWidget* widget)
{
    const QPoint at = widget->mapTo(widget->window(), QPoint(0, 0));
    return widget->screen()
        ->grabWindow(widget->window()->winId(), at.x(), at.y(), widget->width(), widget->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

QImage on_screen(const LogView& view)
{
    return on_screen(view.viewport());
}

// Lets every repaint asked for so far come, however long a busy machine takes: none is left in
// the view's schedule, and the window has no update waiting.
[[nodiscard]] bool paints_settle(const LogView& view)
{
    return QTest::qWaitFor(
        [&] {
            QCoreApplication::sendPostedEvents(); // an update waiting is painted now
            return !view.repaint_due();
        },
        20000);
}

// Writes text at the end and follows it, as the window does with Auto-Scroll on.
void write_and_follow(LogView& view, const std::string& text)
{
    view.store().write_text(text, LogTag::rx);
    view.appended();
    view.scroll_to_end();
}

} // namespace

class LogViewPaintTest : public QObject {
    Q_OBJECT
private slots:
    void new_text_at_the_end_paints_only_its_rows_data();
    void new_text_at_the_end_paints_only_its_rows();
    void the_scroll_bar_repaints_only_to_look_different();
    void the_scroll_bar_paints_every_pixel_it_covers();
    void ascii_looks_as_shaped_text_does();
    void letters_and_symbols_look_as_shaped_text_does();
    void a_row_draws_its_cells_not_what_rides_on_them();
    void control_characters_show_as_dim_symbols();
    void a_slow_screen_is_painted_less_often_data();
    void a_slow_screen_is_painted_less_often();
};

void LogViewPaintTest::new_text_at_the_end_paints_only_its_rows_data()
{
    QTest::addColumn<int>("lines_before");
    QTest::addColumn<QString>("open"); // a line begun before; "<row>" stands for a row of letters
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<int>("most_rows");
    QTest::addColumn<bool>("selected"); // a selection in sight, and the caret in it
    const QStringList readings{QStringLiteral("T=21.50C H=40.2% P=1013.2hPa\n"),
        QStringLiteral("T=21.51C H=40.2% P=1013.2hPa\n"),
        QStringLiteral("T=21.52C H=40.3% P=1013.1hPa\n")};
    // A device's line in hexadecimal: 62 bytes, several rows.
    QString pairs;
    for (int i = 0; i < 62; ++i)
        pairs += QStringLiteral("%1 ").arg(0x30 + i % 40, 2, 16, QLatin1Char('0')).toUpper();
    pairs = QStringLiteral("12:00:00.000 ") + pairs.trimmed() + QLatin1Char('\n');
    // A new line moves what is shown up a row; the screen keeps the rest and paints that row.
    QTest::newRow("a device's line at a time") << 200 << QString() << readings << 2 << false;
    QTest::newRow("a device's line under a selection") << 200 << QString() << readings << 2 << true;
    // Text without an end of line grows the last line where it is.
    QTest::newRow("a line growing in pieces")
        << 200 << QString()
        << QStringList{QStringLiteral("abc"), QStringLiteral("def"), QStringLiteral("ghi\n")} << 2
        << false;
    // A line longer than a row wraps: the rows it takes are painted, no more.
    QTest::newRow("a line of three rows")
        << 200 << QString()
        << QStringList{QString(QLatin1Char('w')).repeated(100) + QLatin1Char('\n')} << 4 << false;
    QTest::newRow("hexadecimal lines under a selection")
        << 200 << QString() << QStringList{pairs, pairs, pairs} << 7 << true;
    // A long line growing (a binary protocol's line feeds are far apart): its rows in sight are
    // kept, and only the last row and those after it are painted.
    QTest::newRow("a long line growing in pieces")
        << 200 << QStringLiteral("<row>").repeated(6) + QStringLiteral("ab")
        << QStringList{QStringLiteral("cd"), QStringLiteral("ef"), QStringLiteral("gh\n")} << 2
        << false;
    // A mark that comes after a full row rides on that row's last letter: that row is painted,
    // and with the next letter the row it starts and the next line's.
    QTest::newRow("a mark on the last letter of a full row")
        << 200 << QStringLiteral("<row>").repeated(6)
        << QStringList{QStringLiteral("\u0301"), QStringLiteral("x\n")} << 3 << false;
    // Still filling the view: nothing moves.
    QTest::newRow("a short log") << 3 << QString()
                                 << QStringList{QStringLiteral("one\n"), QStringLiteral("two\n")}
                                 << 2 << false;
}

void LogViewPaintTest::new_text_at_the_end_paints_only_its_rows()
{
    QFETCH(int, lines_before);
    QFETCH(QString, open);
    QFETCH(QStringList, texts);
    QFETCH(int, most_rows);
    QFETCH(bool, selected);
    LogView view(std::make_shared<LogStore>());
    view.resize(400, 300); // about 40 columns of the log font
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    for (int i = 0; i < lines_before; ++i)
        write_and_follow(view, "line " + std::to_string(i) + "\n");
    if (selected) {
        view.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&view));
        view.setFocus();
        QTRY_VERIFY(view.hasFocus());
        const auto end = static_cast<qint64>(view.store().char_count());
        view.set_selection(end - 25, end - 4);
    }
    open.replace(QStringLiteral("<row>"), QString(static_cast<qsizetype>(view.columns()), 'w'));
    if (!open.isEmpty())
        write_and_follow(view, open.toStdString());
    QVERIFY(paints_settle(view));
    const int row_height = view.position_rect(0).height();

    for (const QString& text : texts) {
        PaintRecorder recorder(view.viewport());
        write_and_follow(view, text.toStdString());
        QVERIFY(paints_settle(view)); // and any further paint this text brings
        QVERIFY(recorder.paints > 0);
        const QRect painted = recorder.painted.boundingRect();
        QVERIFY2(painted.height() <= most_rows * row_height + row_height,
            qPrintable(QStringLiteral("%1 px painted, rows are %2 px")
                           .arg(painted.height())
                           .arg(row_height)));
        // What the screen kept and what was painted add up to the whole view painted afresh.
        const QImage kept = on_screen(view);
        view.viewport()->repaint();
        QCOMPARE(on_screen(view), kept);
    }
}

void LogViewPaintTest::the_scroll_bar_repaints_only_to_look_different()
{
    LogView view(std::make_shared<LogStore>());
    view.resize(400, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QScrollBar* bar = view.verticalScrollBar();
    PaintRecorder rows(view.viewport());
    PaintRecorder bar_paints(bar);
    PaintRecorder frame_paints(&view); // what lies behind the bar
    // A device's line now and then, as a sensor sends its readings.
    const auto device_line = [&](const std::string& text) {
        QTest::qWait(40); // the device's pace, not a wait for the view
        const int paints = rows.paints;
        write_and_follow(view, text);
        QTRY_VERIFY(rows.paints > paints);
    };

    // A short log: each line shrinks the handle and moves it down, a pixel or more at a time;
    // what the bar repainted of itself adds up to the whole bar painted afresh.
    for (int i = 0; i < 60; ++i) {
        device_line("reading " + std::to_string(i) + "\n");
        const QImage kept = on_screen(bar);
        bar->repaint();
        QCOMPARE(on_screen(bar), kept);
    }
    QVERIFY(bar_paints.paints > 0);
    QCOMPARE(frame_paints.paints, 0);

    // A long log: the handle is as small as it gets, at the bottom, and stays there.
    for (int i = 0; i < 3000; ++i)
        view.store().write_text("reading " + std::to_string(i) + "\n", LogTag::rx);
    view.appended();
    view.scroll_to_end();
    QTRY_VERIFY(bar_paints.paints > 0);
    QVERIFY(paints_settle(view)); // and any further paint the long log brings
    const int bar_paints_before = bar_paints.paints;
    for (int i = 0; i < 10; ++i)
        device_line("more " + std::to_string(i) + "\n");
    QCOMPARE(bar_paints.paints, bar_paints_before);
    QCOMPARE(bar->value(), bar->maximum());
    const QImage kept = on_screen(bar);
    bar->repaint();
    QCOMPARE(on_screen(bar), kept);
}

void LogViewPaintTest::the_scroll_bar_paints_every_pixel_it_covers()
{
    // The bar is painted without what lies behind it: nothing behind may show through.
    LogView view(std::make_shared<LogStore>());
    view.resize(400, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    for (int i = 0; i < 100; ++i)
        view.store().write_text("line\n", LogTag::rx);
    view.appended();
    QScrollBar* bar = view.verticalScrollBar();
    const QColor behind(255, 0, 255);
    for (const int value : {0, bar->maximum() / 2, bar->maximum()}) {
        bar->setValue(value);
        QImage image(bar->size(), QImage::Format_RGB32);
        image.fill(behind);
        bar->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x)
                QVERIFY2(image.pixelColor(x, y) != behind,
                    qPrintable(QStringLiteral("(%1, %2) at value %3").arg(x).arg(y).arg(value)));
        }
    }
}

void LogViewPaintTest::ascii_looks_as_shaped_text_does()
{
    // A line of printable ASCII is drawn from glyphs found once; a line with any other character
    // is shaped as it is drawn. Their ASCII looks the same.
    std::string ascii;
    for (char c = 0x20; c < 0x7F; ++c)
        ascii += c;
    LogView view(std::make_shared<LogStore>());
    view.resize(1200, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.store().write_text(ascii + "\u00e9\n", LogTag::rx);
    view.store().write_text(ascii + "\n", LogTag::rx);
    const std::string reading = "T=21.50C H=40.2% P=1013.2hPa";
    view.store().write_text(reading + "\u00b0\n", LogTag::tx);
    view.store().write_text(reading + "\n", LogTag::tx);
    view.appended();
    const auto end = static_cast<qint64>(view.store().char_count());
    view.set_selection(end, end); // the caret out of the way
    const QImage image = view.viewport()->grab().toImage();
    const int row_height = view.position_rect(0).height();
    // Up to the last ASCII cell, which the next character may touch.
    const auto ascii_size = static_cast<qint64>(ascii.size());
    int width = view.position_rect(ascii_size - 1).left();
    QCOMPARE(image.copy(0, row_height, width, row_height), image.copy(0, 0, width, row_height));
    const qint64 third_line = (ascii_size + 2) + (ascii_size + 1);
    width = view.position_rect(third_line + static_cast<qint64>(reading.size()) - 1).left();
    QCOMPARE(image.copy(0, 3 * row_height, width, row_height),
        image.copy(0, 2 * row_height, width, row_height));
}

void LogViewPaintTest::letters_and_symbols_look_as_shaped_text_does()
{
    // Latin, Greek and Cyrillic letters, symbols and replacement characters are drawn as the
    // log font's glyphs in their cells; Arabic letters among them, with the digits and neutral
    // characters beside them, are shaped, joined and reordered. The row looks as the whole line
    // shaped at once does.
    const QString line = QStringLiteral("\u00e9t\u00e9 \u03a9\u0416\u20ac \u00b1\u00d7\uFFFD\uFFFD "
                                        "\u0628\u064a\u062a 12 \u0633, \uFFFD\u0645\u0646! "
                                        "\u0436\u00df x");
    if (!QRawFont::fromFont(LogView::log_font()).supportsCharacter(QChar(0x0628)))
        QSKIP("the log font has no Arabic letters of its own");
    LogView view(std::make_shared<LogStore>());
    view.resize(900, 100);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.store().write_text(line.toStdString() + "\n", LogTag::rx);
    view.appended();
    const auto end = static_cast<qint64>(view.store().char_count());
    view.set_selection(end, end); // the caret out of the way
    QCOMPARE(view.store().line_cells(0), static_cast<std::uint64_t>(line.size()));
    const QImage image = view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);

    QImage shaped(image.size(), QImage::Format_RGB32);
    shaped.setDevicePixelRatio(image.devicePixelRatio());
    shaped.fill(view.palette().color(QPalette::Base));
    {
        QPainter painter(&shaped);
        painter.setFont(view.font());
        painter.setPen(LogView::tag_colour(LogTag::rx));
        painter.drawText(
            QPointF(view.row_painter().x_of_cell(0), QFontMetrics(view.font()).ascent()), line);
    }
    const int row_height = view.row_painter().row_height();
    const int width = static_cast<int>(view.row_painter().x_of_cell(line.size()));
    QCOMPARE(image.copy(0, 0, width, row_height), shaped.copy(0, 0, width, row_height));
}

void LogViewPaintTest::a_row_draws_its_cells_not_what_rides_on_them()
{
    // What a peer may send: a letter under 200,000 accents, 200,000 zero-width spaces, and
    // right-to-left letters, replacement characters and emoji sequences among 200,000 marks of
    // three kinds (a million of each is log_shape_bench's "marks"; the bound is the same, and the
    // sanitizer builds stay well inside their time). Each row hands the painter a bounded part of
    // what rides on its cells, and the log still gives all of it back.
    const std::u16string mix_head = u"e\u0301\u0302\u200B\u05D0\u05D1\u0591\uFFFD"
                                    u"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200B";
    constexpr int marks = 200000;
    const QString accents = QStringLiteral("a") + QString(marks, QChar(0x0301));
    const QString spaces(marks, QChar(0x200B));
    const QString mix = QString::fromStdU16String(mix_head).repeated(4)
        + QStringLiteral("\u0301\u200B\u05B0").repeated(marks / 3);
    LogView view(std::make_shared<LogStore>());
    view.resize(900, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    for (const QString& line : {accents, spaces, mix}) {
        view.store().write_text((line + QLatin1Char('\n')).toStdString(), LogTag::rx);
        view.appended();
    }
    view.set_top_row(0);
    const auto end = static_cast<qint64>(view.store().char_count());
    view.set_selection(end, end); // the caret out of the way

    // Every cell of these lines is in sight; none carries more than a few dozen units drawn.
    std::uint64_t cells = 0;
    for (std::size_t line = 0; line < 3; ++line)
        cells += view.store().line_cells(line) + 1; // a line's last cell, or its one empty row
    QVERIFY(cells < static_cast<std::uint64_t>(view.columns()) * 3);
    const std::uint64_t drawn_before = view.row_painter().units_drawn();
    view.viewport()->repaint();
    const std::uint64_t drawn = view.row_painter().units_drawn() - drawn_before;
    QVERIFY2(drawn > 0, "nothing was drawn");
    QVERIFY2(drawn <= cells * 32,
        qPrintable(QStringLiteral("%1 units for %2 cells").arg(drawn).arg(cells)));

    view.select_all();
    QCOMPARE(view.selected_text(),
        accents + QLatin1Char('\n') + spaces + QLatin1Char('\n') + mix + QLatin1Char('\n'));
}

void LogViewPaintTest::control_characters_show_as_dim_symbols()
{
    // SOH and ESC among letters: each cell shows the control picture in the dim colour, as the
    // symbol itself draws it on the log's background, and nothing in the traffic colour (a
    // missing-glyph box would be drawn in it). The log keeps the bytes themselves.
    const std::string line = "A\x01"
                             "B\x1B"
                             "C";
    LogView view(std::make_shared<LogStore>());
    view.resize(600, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.store().write_text(line + "\n", LogTag::rx);
    view.appended();
    const auto end = static_cast<qint64>(view.store().char_count());
    view.set_selection(end, end); // the caret out of the way
    const QImage image = view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);

    const LogRowPainter& painter = view.row_painter();
    ControlPictures pictures;
    pictures.prepare(view.font(), view.viewport(), painter.pixels_per_cell(), painter.row_height(),
        log_symbol_colour());
    QImage expected(image.size(), QImage::Format_RGB32);
    expected.setDevicePixelRatio(image.devicePixelRatio());
    expected.fill(view.palette().color(QPalette::Base));
    {
        QPainter on_expected(&expected);
        for (const std::uint64_t cell : {1, 3})
            pictures.draw(on_expected, static_cast<char32_t>(line[cell]),
                QPointF(painter.x_of_cell(cell), 0));
    }
    const QColor traffic = LogView::tag_colour(LogTag::rx);
    for (const int cell : {1, 3}) {
        // The cell, less a pixel at each side where a letter beside it may reach.
        const int left =
            static_cast<int>(std::ceil(painter.x_of_cell(static_cast<std::uint64_t>(cell)))) + 1;
        const int right =
            static_cast<int>(std::floor(painter.x_of_cell(static_cast<std::uint64_t>(cell) + 1)))
            - 1;
        const QRect inside(left, 0, right - left, painter.row_height());
        QCOMPARE(image.copy(inside), expected.copy(inside));
        int inked = 0;
        for (int y = inside.top(); y <= inside.bottom(); ++y) {
            for (int x = inside.left(); x <= inside.right(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                QVERIFY2(pixel != traffic, qPrintable(QStringLiteral("(%1, %2)").arg(x).arg(y)));
                inked += pixel != view.palette().color(QPalette::Base) ? 1 : 0;
            }
        }
        QVERIFY2(inked > 4, "the symbol shows");
    }

    view.select_all();
    QCOMPARE(view.selected_text(), QString::fromStdString(line + "\n"));
    view.copy();
    QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromStdString(line + "\n"));
}

// While changes keep coming, the wait for the next repaint grows with what the last one took, so
// painting keeps to a tenth of the time, between a screen refresh and 25 repaints a second.
void LogViewPaintTest::a_slow_screen_is_painted_less_often_data()
{
    QTest::addColumn<int>("painting_us");
    QTest::addColumn<int>("interval_ms");
    QTest::newRow("nothing painted yet") << 0 << 16;
    QTest::newRow("a quick screen") << 1500 << 16;
    QTest::newRow("a screen of random bytes") << 3000 << 27;
    QTest::newRow("a part of a millisecond waits a whole one") << 3010 << 28;
    QTest::newRow("a very slow screen") << 50000 << 40;
}

void LogViewPaintTest::a_slow_screen_is_painted_less_often()
{
    QFETCH(int, painting_us);
    QFETCH(int, interval_ms);
    LogPaintSchedule schedule([] {});
    schedule.painted(std::chrono::microseconds(painting_us));
    QCOMPARE(schedule.interval().count(), interval_ms);
}

BRELTO_QTEST_MAIN(LogViewPaintTest)
#include "log_view_paint_test.moc"
