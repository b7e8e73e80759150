// The log in the real window: traffic through BreltoApp::on_data_received and the feed, from a
// peer on 127.0.0.1 while the user edits, and the window's own controls over the log (Auto-Scroll,
// Clear Log).
#include "app/logview/log_view.h"
#include "app/window/brelto_app.h"
#include "support/app_test_main.h"
#include "support/log_readback.h"
#include "support/log_view_checks.h"
#include "support/loopback.h"
#include "support/temp_workdir.h"
#include "support/window_driver.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QScrollBar>
#include <QTest>

#include <atomic>
#include <thread>

namespace {

std::uint8_t flood_byte(std::size_t i)
{
    return static_cast<std::uint8_t>((i * 2654435761u) >> 13);
}

// The real window, shown, with the focus in its log.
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
};

// A pattern that a lost, doubled or swapped chunk cannot reproduce, for the peer's flood.
std::uint8_t peer_flood_byte(std::size_t i)
{
    return static_cast<std::uint8_t>((i ^ (i >> 8) ^ (i >> 16)) * 31 + 7);
}

// How many bytes of the flood the log's rx pairs give back, in order, before the first that
// differs.
std::size_t flood_bytes_in_log(const LogStore& store, std::size_t flood_bytes)
{
    return rx_hex_bytes_matching(store, flood_bytes, peer_flood_byte);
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

class LogInWindowTest : public QObject {
    Q_OBJECT
private slots:
    void a_flood_through_the_window_reads_back_whole();
    void autoscroll_off_keeps_the_first_visible_line();
    void clear_log_takes_the_edit_history();
    void a_selection_too_large_to_copy_is_told_in_the_log();
    void edits_at_the_end_come_before_later_traffic();
    void a_flood_goes_on_whole_below_edits();
};

void LogInWindowTest::a_flood_through_the_window_reads_back_whole()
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
    worker.join();
    const LogStore& store = app.log_view()->store();
    QTRY_COMPARE_WITH_TIMEOUT(store.line_count(), flood_bytes / chunk_bytes + 1, 20000);

    std::size_t next = 0;
    for (std::size_t line = 0; line + 1 < store.line_count(); ++line) {
        const std::vector<LogRun> runs = store.line_runs(line);
        QCOMPARE(runs.size(), std::size_t(2));
        const QByteArray bytes = QByteArray::fromHex(QByteArray::fromStdString(runs[1].text));
        QCOMPARE(std::size_t(bytes.size()), chunk_bytes);
        for (char byte : bytes) {
            if (static_cast<std::uint8_t>(byte) != flood_byte(next))
                QFAIL(qPrintable(QStringLiteral("byte %1 differs").arg(next)));
            ++next;
        }
    }
    QCOMPARE(next, flood_bytes);
    QCOMPARE(app.log_view()->verticalScrollBar()->value(),
        app.log_view()->verticalScrollBar()->maximum());
}

void LogInWindowTest::autoscroll_off_keeps_the_first_visible_line()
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
    bar->setValue(bar->maximum() / 2);
    const std::size_t top = view->first_visible_line();
    const int kept = bar->value();

    for (int i = 0; i < 300; ++i)
        app.on_data_received(Direction::tx, std::vector<std::uint8_t>(std::size_t(i % 70), 0x01));
    settle();
    QCOMPARE(view->first_visible_line(), top);
    QCOMPARE(bar->value(), kept);

    app.resize(app.width() + 173, app.height()); // other widths wrap differently
    QTRY_VERIFY(view->columns() > 0 && view->first_visible_line() == top);
    app.resize(app.minimumWidth(), app.height());
    settle();
    QCOMPARE(view->first_visible_line(), top);
}

// The Clear Log button takes the history of edits with it: nothing comes back into the empty log.
void LogInWindowTest::clear_log_takes_the_edit_history()
{
    Window window;
    LogView* view = window.view;
    window.app.log_message("alpha");
    window.app.log_message("beta");
    settle();
    view->set_selection(0, 0);
    QTest::keyClicks(view, QStringLiteral("ab"));
    QCOMPARE(view->text(), QStringLiteral("abalpha\nbeta\n"));
    QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_Y, Qt::ControlModifier);
    QCOMPARE(view->text(), QStringLiteral("abalpha\nbeta\n"));

    QTest::mouseClick(child<QPushButton>(window.app, "btn_clear"), Qt::LeftButton);
    QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_Y, Qt::ControlModifier);
    QCOMPARE(view->text(), QString());
    window.app.log_message("after");
    QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(view->text(), QStringLiteral("after\n"));
}

// Copy and Cut of a selection larger than the copy limit leave it as it was, and the log says
// why in a status line of its own.
void LogInWindowTest::a_selection_too_large_to_copy_is_told_in_the_log()
{
    Window window;
    LogView* view = window.view;
    view->set_copy_limit(4);
    window.app.log_message("alpha");
    settle();
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_X, Qt::ControlModifier);
    QTRY_COMPARE(view->text(),
        QStringLiteral("alpha\n"
                       "The selection is larger than 4 bytes, more than Copy takes: nothing was "
                       "copied.\n"
                       "The selection is larger than 4 bytes, more than Cut takes: nothing was "
                       "cut.\n"));
}

void LogInWindowTest::edits_at_the_end_come_before_later_traffic()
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

void LogInWindowTest::a_flood_goes_on_whole_below_edits()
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
                chunk[i] = peer_flood_byte(at + i);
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

BRELTO_QTEST_MAIN(LogInWindowTest)
#include "log_in_window_test.moc"
