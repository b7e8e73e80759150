/*
 * Runs the real window against a loopback TCP peer, saves its log as shown, as received bytes and
 * as dated lines, and compares the files with the traffic that went through. init() gives each
 * test a new directory and a window with the session record switched on; cleanup() takes both
 * away. connect_peer() supplies a connected socket, and waits on the rendered byte count tell when
 * the window has caught up. save() then writes a file and returns its path for file_bytes() to
 * read. Tests of the error box, the file dialog and the missing record trigger the save
 * themselves, because save() replaces the dialog and aborts on an error box.
 */
#include "app/logview/log_view.h"
#include "app/window/brelto_app.h"
#include "app/window/log_saver.h"
#include "app/window/send_entry.h"
#include "core/base/system_error.h"
#include "support/app_test_main.h"
#include "support/loopback.h"
#include "support/temp_workdir.h"
#include "support/window_driver.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <memory>
#include <thread>

namespace {

using LogForm = BreltoApp::LogForm;

// A file that cannot be opened gives a marker text, so that a comparison with an empty array
// passes just when the file exists and is empty.
QByteArray file_bytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<missing>";
    return file.readAll();
}

// Types at the caret without clearing the entry first, so text still standing there would be sent
// along with the new text.
void send_typed(BreltoApp& app, const QString& text)
{
    auto* entry = child<SendEntry>(app, "entry_send");
    entry->setFocus();
    QTest::keyClicks(entry, text);
    QTest::keyClick(entry, Qt::Key_Return);
}

// A pattern that a lost, doubled or swapped chunk cannot reproduce: the byte's position, mixed.
std::uint8_t flood_byte(std::size_t i)
{
    // The shifted terms make blocks differ: byte 0 gives 7, while byte 4096 mixes to a low byte of
    // 16 and gives 16 * 31 + 7 = 503, cut to 247. A plain i * 31 + 7 would repeat every 256 bytes
    // and hide a swap of whole chunks.
    return static_cast<std::uint8_t>((i ^ (i >> 8) ^ (i >> 16) ^ (i >> 24)) * 31 + 7);
}

} // namespace

// Save Log As in its three forms, in the real window, after real traffic over TCP on 127.0.0.1.
class SaveLogFormsTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void each_form_holds_the_session_as_it_happened();
    void a_failed_save_of_the_record_says_why();
    void the_file_dialogs_type_filter_chooses_the_form();
    void a_flood_is_kept_whole_and_in_order();
    void left_off_the_record_keeps_nothing_and_says_how_to_turn_it_on();

private:
    QString save(const QString& name, LogForm form);
    UniqueFd connect_peer();

    // Declared before _app, so that destruction in reverse order also takes the window first.
    std::unique_ptr<TempWorkdir> _workdir;
    std::unique_ptr<BreltoApp> _app;
    QString _dir;
};

void SaveLogFormsTest::init()
{
    _workdir = std::make_unique<TempWorkdir>();
    _dir = QString::fromStdString(_workdir->path().string());
    _app = std::make_unique<BreltoApp>();
    _app->show();
    QVERIFY(QTest::qWaitForWindowActive(_app.get()));
    // The user turns the record on in the log's menu.
    auto* record = _app->findChild<QAction*>(QStringLiteral("action_record_session"));
    // trigger() toggles, so the action has to start unchecked; otherwise the next line would turn
    // the record off.
    QVERIFY(record && !record->isChecked());
    record->trigger();
}

void SaveLogFormsTest::cleanup()
{
    // The reverse of init(): the window goes while its directory still exists.
    _app.reset();
    _workdir.reset();
}

// Saves with Ctrl+S in form; gives the file's path.
QString SaveLogFormsTest::save(const QString& name, LogForm form)
{
    const QString path = _dir + QLatin1Char('/') + name;
    // Answers in place of the file dialog, and has to be set before the key press that asks for a
    // path.
    _app->set_save_path_asker([path, form] { return BreltoApp::SaveChoice(path, form); });
    _app->activateWindow();
    // The QVERIFY macros return without a value and cannot be used in a function that returns one,
    // so a failure here ends the whole run through qFatal. The window must be active for its
    // shortcut to react.
    if (!QTest::qWaitForWindowActive(_app.get()))
        qFatal("the window did not come back");
    QTest::keyClick(_app.get(), Qt::Key_S, Qt::ControlModifier);
    if (!QTest::qWaitFor([this] { return !_app->log_saver().saving(); }, 30000))
        qFatal("the save did not end");
    if (_app->findChild<QMessageBox*>(QStringLiteral("save_error")))
        qFatal("the save failed");
    return path;
}

// Has the window listen on a free port, connects to it and waits until the log reports the client.
// The caller owns the socket; if the report does not come in time the result is empty, which
// callers check with QVERIFY.
UniqueFd SaveLogFormsTest::connect_peer()
{
    const std::uint16_t port = serve_tcp_on_free_port(*_app);
    UniqueFd peer = loopback::connect_when_listening(port);
    const bool accepted = QTest::qWaitFor([this] {
        return _app->log_view()->text().contains(QStringLiteral("[Client Connected: "));
    });
    return accepted ? std::move(peer) : UniqueFd();
}

void SaveLogFormsTest::each_form_holds_the_session_as_it_happened()
{
    UniqueFd peer = connect_peer();
    QVERIFY(peer);
    loopback::send_all(peer.get(), as_bytes("AB"));
    // The count is cumulative over both directions: 2 received, 4 with the send, 15 after the 11
    // mixed bytes, 20 after the last 5. Waiting at each step fixes the order of the events.
    QTRY_COMPARE(_app->rendered_traffic_bytes(), std::uint64_t{2});
    // The window is still in its hex format here, so these five typed characters go out as two
    // bytes.
    send_typed(*_app, QStringLiteral("0D 0A"));
    QCOMPARE(loopback::receive(peer.get(), 2), (Bytes{0x0D, 0x0A}));
    // Each event is kept in the display format of the moment it was raised: the send's, which
    // comes once the bytes are out, before the switch.
    QTRY_COMPARE(_app->rendered_traffic_bytes(), std::uint64_t{4});
    child<QComboBox>(*_app, "cb_display_format")->setCurrentText(QStringLiteral("ASCII"));
    // A zero, bytes that are not UTF-8, CR LF, and a line cut in two chunks.
    const QByteArray text_bytes("x\x00\xFF\xC3(\r\nline", 11);
    loopback::send_all(peer.get(), as_bytes(text_bytes.toStdString()));
    QTRY_COMPARE(_app->rendered_traffic_bytes(), std::uint64_t{15});
    // Sent after the first chunk has been rendered, so that "line" and " end" reach the log
    // separately and the dated form has to join them.
    loopback::send_all(peer.get(), as_bytes(" end\n"));
    QTRY_COMPARE(_app->rendered_traffic_bytes(), std::uint64_t{20});
    peer.reset(); // the peer closes
    QTRY_VERIFY(_app->log_view()->text().contains(QStringLiteral("[Connection Closed]")));
    press_connect(*_app); // disconnects
    settle();

    // As shown: the log's own text, as it always was.
    const QString shown = _app->log_view()->text();
    QCOMPARE(file_bytes(save(QStringLiteral("shown.txt"), LogForm::as_shown)), shown.toUtf8());

    // Received bytes only: what the peer sent, nothing else.
    QCOMPARE(file_bytes(save(QStringLiteral("received.bin"), LogForm::received)),
        QByteArray("AB") + text_bytes + QByteArray(" end\n"));

    // With dates and directions: every line, status lines too, in the order they came.
    const QStringList lines =
        QString::fromUtf8(file_bytes(save(QStringLiteral("dated.txt"), LogForm::dated)))
            .split(QLatin1Char('\n'));
    const QString date_time = QStringLiteral(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
    // The first RX line is in hex, from before the switch to ASCII. In the next, the zero stays a
    // character, 0xFF and the 0xC3 without a continuation byte each become U+FFFD, and the CR LF
    // ends the line without showing. The two saves made above add no line of their own.
    const QString expected[] = {
        QStringLiteral(R"(-- Starting TCP/IP Connection \(Server\) on 127\.0\.0\.1:\d+\.\.\.)"),
        QStringLiteral(R"(-- Success: Listening as Server on 127\.0\.0\.1:\d+)"),
        QStringLiteral(R"(-- \[Client Connected: 127\.0\.0\.1:\d+\])"),
        QStringLiteral("RX 41 42"),
        QStringLiteral("TX 0D 0A"),
        QStringLiteral("RX x\\x{0}\\x{FFFD}\\x{FFFD}\\("),
        QStringLiteral("RX line end"),
        QStringLiteral(R"(-- \[Connection Closed\])"),
        QStringLiteral(R"(-- Disconnected\.)"),
    };
    // Nine lines, each closed by a newline, split into ten parts with an empty last one. The size
    // is checked first because the loop indexes by it.
    QVERIFY2(lines.size() == qsizetype(std::size(expected)) + 1, qPrintable(lines.join('|')));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const QRegularExpression line(QStringLiteral("^") + date_time + expected[i] + '$');
        QVERIFY2(line.match(lines[qsizetype(i)]).hasMatch(), qPrintable(lines.join('|')));
    }
    QCOMPARE(lines.back(), QString());

    // Clear Log clears the record too.
    QTest::keyClick(_app.get(), Qt::Key_L, Qt::ControlModifier);
    settle();
    // Empty but present: a file that was not written would read as the marker text instead.
    QCOMPARE(file_bytes(save(QStringLiteral("cleared.bin"), LogForm::received)), QByteArray());
    _app->log_message("After the clear");
    const QByteArray after = file_bytes(save(QStringLiteral("cleared.txt"), LogForm::dated));
    QVERIFY2(QRegularExpression(QStringLiteral("^") + date_time + "-- After the clear\n$")
                 .match(QString::fromUtf8(after))
                 .hasMatch(),
        after.constData());
}

void SaveLogFormsTest::a_failed_save_of_the_record_says_why()
{
    // Handed straight to the window, with no connection needed to have something to save.
    _app->on_data_received(Direction::rx, as_bytes("AB"));
    settle();
    // The parent directory does not exist, so opening the file fails with ENOENT, whose text the
    // box must show.
    const QString path = _dir + QStringLiteral("/missing/received.bin");
    _app->set_save_path_asker([path] { return BreltoApp::SaveChoice(path, LogForm::received); });
    _app->save_log_as();
    QTRY_VERIFY_WITH_TIMEOUT(!_app->log_saver().saving(), 30000);
    auto* box = _app->findChild<QMessageBox*>(QStringLiteral("save_error"));
    QVERIFY(box && box->isVisible());
    QCOMPARE(box->informativeText(), QString::fromStdString(system_error_text(ENOENT)));
    QVERIFY(box->text().contains(path));
    // Hidden entries count too, so neither a leftover temporary file nor a newly made "missing"
    // directory would pass.
    QCOMPARE(QDir(_dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList());
}

void SaveLogFormsTest::the_file_dialogs_type_filter_chooses_the_form()
{
    UniqueFd peer = connect_peer();
    QVERIFY(peer);
    loopback::send_all(peer.get(), as_bytes("\x01\x02"));
    QTRY_COMPARE(_app->rendered_traffic_bytes(), std::uint64_t{2});
    settle();
    struct Case {
        const char* name;
        const char* filter; // nothing: the one the dialog offers first
        const char* file;
    };
    const Case cases[] = {
        {"no choice made: as shown", nullptr, "default.txt"},
        {"received bytes", "Received bytes only (*.bin)", "raw.bin"},
    };
    QStringList offered;
    for (const Case& c : cases) {
        const QString path = _dir + QLatin1Char('/') + QLatin1String(c.file);
        // The window's own asker shows the file dialog; the user picks there, as it would.
        QTimer::singleShot(0, this, [&] {
            // Runs inside the dialog's own modal loop, since the timer is queued before the action
            // is triggered. The locals captured by reference live until that trigger() has
            // returned.
            QTRY_VERIFY(qobject_cast<QFileDialog*>(QApplication::activeModalWidget()));
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            offered = dialog->nameFilters();
            if (c.filter)
                dialog->selectNameFilter(QString::fromLatin1(c.filter));
            dialog->selectFile(path);
            // accept() is protected in QFileDialog but public in QDialog; being virtual, it still
            // runs the file dialog's version.
            static_cast<QDialog*>(dialog)->accept(); // as its Save button does
        });
        QAction* save_action = nullptr;
        for (QAction* action : _app->actions())
            save_action = action->text() == QStringLiteral("Save Log As…") ? action : save_action;
        QVERIFY(save_action);
        save_action->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!_app->log_saver().saving(), 30000);
        QVERIFY2(!_app->findChild<QMessageBox*>(QStringLiteral("save_error")), c.name);
        // With no filter picked, the first one offered applies, and the file must equal the log's
        // text. The raw case must hold the two bytes themselves, so the two forms cannot be
        // mistaken for each other.
        const QByteArray expected =
            c.filter ? QByteArray("\x01\x02") : _app->log_view()->text().toUtf8();
        QVERIFY2(file_bytes(path) == expected, c.name);
    }
    QCOMPARE(offered,
        QStringList({QStringLiteral("As shown (*.txt)"),
            QStringLiteral("Log with dates and directions (*.txt)"),
            QStringLiteral("Received bytes only (*.bin)")}));
}

void SaveLogFormsTest::a_flood_is_kept_whole_and_in_order()
{
    constexpr std::size_t flood_bytes = std::size_t{64} << 20;
    constexpr std::size_t chunk = 4096;
    UniqueFd peer = connect_peer();
    QVERIFY(peer);
    // The peer writes from a thread of its own while the window takes it in.
    std::thread sender([fd = peer.get()] {
        Bytes bytes(chunk);
        // 64 MiB is a whole number of chunks, 16384 of 4096 bytes, so the loop sends exactly
        // flood_bytes.
        for (std::size_t at = 0; at < flood_bytes; at += chunk) {
            for (std::size_t i = 0; i < chunk; ++i)
                bytes[i] = flood_byte(at + i);
            loopback::send_all(fd, bytes);
        }
    });
    const bool arrived =
        QTest::qWaitFor([this] { return _app->rendered_traffic_bytes() >= flood_bytes; }, 50000);
    // Joined before the result is checked: a failing QVERIFY returns at once, and destroying a
    // thread that is still joinable terminates the program. It also keeps the socket open until
    // the sender is done.
    sender.join();
    QVERIFY(arrived);
    const QByteArray saved = file_bytes(save(QStringLiteral("flood.bin"), LogForm::received));
    QCOMPARE(std::size_t(saved.size()), flood_bytes);
    std::size_t matching = 0;
    // Counts up to the first wrong byte, so a failure reports its position. The size check above
    // keeps the index in range.
    while (matching < flood_bytes
        && static_cast<std::uint8_t>(saved[qsizetype(matching)]) == flood_byte(matching))
        ++matching;
    QCOMPARE(matching, flood_bytes);
}

void SaveLogFormsTest::left_off_the_record_keeps_nothing_and_says_how_to_turn_it_on()
{
    // init() switched the record on in its own window. This one is built before that one is
    // destroyed, and starts with the record off.
    _app = std::make_unique<BreltoApp>(); // as it starts: no record
    _app->show();
    _app->on_data_received(Direction::rx, as_bytes("AB"));
    settle();
    const QString path = _dir + QStringLiteral("/received.bin");
    _app->set_save_path_asker([path] { return BreltoApp::SaveChoice(path, LogForm::received); });
    _app->save_log_as();
    auto* box = _app->findChild<QMessageBox*>(QStringLiteral("save_no_record"));
    QVERIFY(box && box->isVisible());
    QVERIFY(box->informativeText().contains(QStringLiteral("\"Record Session\"")));
    QVERIFY(!QFileInfo::exists(path));
    box->close();
    _app->close();
    // Nothing of it in the extras: the defaults write no file at all.
    QVERIFY(!QFileInfo::exists(QStringLiteral("brelto_extras.json")));

    // Turned on, it is on again at the next start, and the session is kept from then on.
    {
        // Scoped so that this window is closed and destroyed before the next one starts and reads
        // the setting.
        BreltoApp app;
        app.show();
        app.findChild<QAction*>(QStringLiteral("action_record_session"))->trigger();
        app.close();
    }
    BreltoApp again;
    again.show();
    QVERIFY(again.findChild<QAction*>(QStringLiteral("action_record_session"))->isChecked());
    again.on_data_received(Direction::rx, as_bytes("CD"));
    settle();
    again.set_save_path_asker([path] { return BreltoApp::SaveChoice(path, LogForm::received); });
    again.save_log_as();
    QTRY_VERIFY_WITH_TIMEOUT(!again.log_saver().saving(), 30000);
    // "AB" went to an earlier window, so the file holds just what this one received.
    QCOMPARE(file_bytes(path), QByteArray("CD"));
}

BRELTO_QTEST_MAIN(SaveLogFormsTest)
#include "save_log_forms_test.moc"
