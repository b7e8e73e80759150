/*
 * Drives the real window through simulated keys and clicks, then checks the files it leaves on
 * disk and what a later window reads back from them. Each test starts with its own TempWorkdir,
 * declared ahead of the window so that it is destroyed after it. Restart tests put the first
 * BreltoApp in an inner scope: its end destroys the window, the files are then read, and a second
 * BreltoApp plays the next run. Tests that need traffic open a loopback TCP port from the window
 * and act as the peer.
 */
#include "app/logview/log_view.h"
#include "app/window/brelto_app.h"
#include "app/window/capture_control.h"
#include "app/window/send_entry.h"
#include "support/app_test_main.h"
#include "support/event_loop.h"
#include "support/loopback.h"
#include "support/temp_workdir.h"
#include "support/window_driver.h"

#include <QAction>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A file that can't be opened gives an empty string, not an error, because the iterator is at its
// end from the start.
std::string read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const char* path, const std::string& text)
{
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before a window is built to read it. Existing content is replaced.
    std::ofstream(path, std::ios::binary) << text;
}

// Types text into the send entry and presses Return, as the user does.
void send_typed(BreltoApp& app, const QString& text)
{
    auto* entry = child<SendEntry>(app, "entry_send");
    entry->setFocus();
    // The keys go in at the cursor and replace only selected text, so what the entry already holds
    // matters to the caller.
    QTest::keyClicks(entry, text);
    QTest::keyClick(entry, Qt::Key_Return);
}

} // namespace

// What the window adds beyond its fixed settings: its own file, keys, and the send entry's
// history across runs. The settings file stays byte for byte what it is without them.
class BreltoExtrasTest : public QObject {
    Q_OBJECT
private slots:
    void left_alone_the_window_writes_no_extras_file();
    void the_send_history_survives_a_restart();
    void a_broken_extras_file_is_reported_once_and_kept_beside();
    void after_a_send_its_text_is_selected_so_typing_replaces_it();
    void keys_connect_and_clear_and_are_shown_in_tooltips();
    void escape_closes_the_about_window();
    void capture_records_a_session_dated_and_resumes_after_a_restart();
};

void BreltoExtrasTest::left_alone_the_window_writes_no_extras_file()
{
    TempWorkdir workdir;
    {
        BreltoApp app;
        app.show();
        app.close();
    }
    // The settings file shows that the window did write here, which gives the missing extras file
    // below its meaning.
    QVERIFY(std::filesystem::exists("brelto_config.json"));
    QVERIFY(!std::filesystem::exists("brelto_extras.json"));
}

void BreltoExtrasTest::the_send_history_survives_a_restart()
{
    TempWorkdir workdir;
    std::string settings_line;
    {
        BreltoApp app;
        app.show();
        send_typed(app, QStringLiteral("01 02"));
        // Empties the entry so that the second text stands alone, without leaning on the selection
        // left by the first send.
        child<SendEntry>(app, "entry_send")->setText(QString());
        send_typed(app, QStringLiteral("AA \u00DC"));
        app.close();
    }
    settings_line = read_file("brelto_config.json");
    const std::string extras = read_file("brelto_extras.json");
    // The quotes are part of the search, so the text must be stored as a whole JSON string and not
    // as a piece of a longer one.
    QVERIFY2(extras.find(R"("01 02")") != std::string::npos, extras.c_str());

    BreltoApp app;
    app.show();
    auto* entry = child<SendEntry>(app, "entry_send");
    entry->setFocus();
    // Up walks from newest to oldest: the first press gives the second text sent, the next press
    // the first. The non-ASCII letter also has to come through the file unchanged.
    QTest::keyClick(entry, Qt::Key_Up);
    QCOMPARE(entry->text(), QStringLiteral("AA \u00DC"));
    QTest::keyClick(entry, Qt::Key_Up);
    QCOMPARE(entry->text(), QStringLiteral("01 02"));
    app.close();
    // The settings file is as the window writes it without extras.
    QCOMPARE(read_file("brelto_config.json"), settings_line);
}

void BreltoExtrasTest::a_broken_extras_file_is_reported_once_and_kept_beside()
{
    TempWorkdir workdir;
    // This is well-formed JSON with the wrong type under the key, so the failure comes from the
    // content and not from the syntax.
    write_file("brelto_extras.json", R"({"send_history": "not a list"})");
    {
        BreltoApp app;
        app.show();
        settle();
        const QStringList lines = log_lines(app);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(QStringLiteral("Error loading extras: ")),
            qPrintable(lines.first()));
        app.close();
    }
    QCOMPARE(read_file("brelto_extras.json.bad"), std::string(R"({"send_history": "not a list"})"));
    const std::string rewritten = read_file("brelto_extras.json");
    // The match includes the space after the colon, so a change in how the JSON is laid out would
    // fail here too.
    QVERIFY2(rewritten.find(R"("send_history": [])") != std::string::npos, rewritten.c_str());

    BreltoApp again;
    again.show();
    settle();
    QCOMPARE(again.log_view()->text(), QString()); // said once: the new file loads quietly
}

void BreltoExtrasTest::after_a_send_its_text_is_selected_so_typing_replaces_it()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    auto* entry = child<SendEntry>(app, "entry_send");
    send_typed(app, QStringLiteral("0A 0B"));
    QCOMPARE(entry->text(), QStringLiteral("0A 0B")); // kept
    QCOMPARE(entry->selectedText(), QStringLiteral("0A 0B"));
    // With the old text selected the result is "FF"; with the cursor merely at its end it would be
    // "0A 0BFF".
    QTest::keyClicks(entry, QStringLiteral("FF"));
    QCOMPARE(entry->text(), QStringLiteral("FF"));

    // A text that fails to parse stays as typed, for the user to mend.
    entry->setText(QStringLiteral("0G"));
    // setText leaves nothing selected, so an empty selection afterwards means that Return did not
    // select the rejected text.
    QTest::keyClick(entry, Qt::Key_Return);
    QCOMPARE(entry->selectedText(), QString());
}

void BreltoExtrasTest::keys_connect_and_clear_and_are_shown_in_tooltips()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    QVERIFY(child<QPushButton>(app, "btn_connect")->toolTip().contains(QStringLiteral("F5")));
    QVERIFY(child<QPushButton>(app, "btn_clear")->toolTip().contains(QStringLiteral("Ctrl+L")));

    // Serving already counts as connected, with no peer joined, so the three F5 presses below go
    // off, on, off.
    const std::uint16_t port = serve_tcp_on_free_port(app);
    QVERIFY(port != 0);
    QVERIFY(app.is_connected());
    QTest::keyClick(&app, Qt::Key_F5);
    QVERIFY(!app.is_connected());
    QCOMPARE(child<QPushButton>(app, "btn_connect")->text(), QStringLiteral("Connect"));
    QTest::keyClick(&app, Qt::Key_F5);
    QVERIFY(app.is_connected());
    QTest::keyClick(&app, Qt::Key_F5);
    settle();
    // The log must hold something first, or finding it empty after Ctrl+L would prove nothing.
    QVERIFY(!log_lines(app).isEmpty());

    QTest::keyClick(&app, Qt::Key_L, Qt::ControlModifier);
    settle();
    QCOMPARE(app.log_view()->text(), QString());
}

void BreltoExtrasTest::escape_closes_the_about_window()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    QTest::mouseClick(child<QPushButton>(app, "btn_about"), Qt::LeftButton);
    auto* about = app.findChild<QWidget*>(QStringLiteral("about_window"));
    QVERIFY(about);
    QVERIFY(QTest::qWaitForWindowExposed(about));
    // QPointer turns null when the widget is destroyed; the raw pointer would dangle and must not
    // be used after the key press.
    QPointer<QWidget> watched = about;
    QTest::keyClick(about, Qt::Key_Escape);
    // Deletion on close is deferred to the event loop, so this keeps processing events until the
    // pointer clears or the wait times out.
    QTRY_VERIFY(watched.isNull()); // closed, and gone with its WA_DeleteOnClose
}

void BreltoExtrasTest::capture_records_a_session_dated_and_resumes_after_a_restart()
{
    TempWorkdir workdir;
    const QString capture_path = QString::fromStdString((workdir.path() / "capture.txt").string());
    {
        BreltoApp app;
        app.show();
        CaptureControl* capture = app.capture();
        // A starting value that tells "never asked" apart from "asked with no earlier path", which
        // arrives as an empty string.
        QString offered = QStringLiteral("not asked");
        capture->set_path_asker([&](const QString& last) {
            offered = last;
            return capture_path;
        });
        capture->action()->trigger(); // checks it, asks, starts
        QVERIFY(capture->capturing());
        QCOMPARE(offered, QString());

        const std::uint16_t port = serve_tcp_on_free_port(app);
        UniqueFd peer = loopback::connect_when_listening(port);
        QVERIFY(peer);
        loopback::send_all(peer.get(), as_bytes("AB"));
        // Waits until both received bytes are shown before sending, because the order check
        // further down expects RX ahead of TX.
        QTRY_COMPARE(app.rendered_traffic_bytes(), std::uint64_t{2});
        send_typed(app, QStringLiteral("0D 0A"));
        // The typed text goes out as two hex-decoded bytes, not as five characters.
        QCOMPARE(loopback::receive(peer.get(), 2), (Bytes{0x0D, 0x0A}));
        // Disconnecting comes before the capture is stopped, so that the disconnect line still
        // reaches the file.
        press_connect(app); // disconnects
        settle();
        capture->action()->trigger(); // unchecks: stops
        QVERIFY(!capture->capturing());
        app.close();
    }
    QFile file(capture_path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    const QString date_time = QStringLiteral(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
    const auto has = [&](const QString& rest) {
        // Anchored at both ends, so the whole line must match: "AB" has to appear as one "RX 41
        // 42", and separate lines for 41 and 42 would fail.
        const QRegularExpression line(QStringLiteral("^") + date_time + rest + QStringLiteral("$"));
        return std::any_of(lines.begin(), lines.end(),
            [&](const QString& got) { return line.match(got).hasMatch(); });
    };
    QVERIFY2(has(QStringLiteral("-- Capturing to .*capture.txt")), qPrintable(lines.join('|')));
    QVERIFY2(has(QStringLiteral("RX 41 42")), qPrintable(lines.join('|')));
    QVERIFY2(has(QStringLiteral("TX 0D 0A")), qPrintable(lines.join('|')));
    QVERIFY2(has(QStringLiteral("-- Disconnected\\.")), qPrintable(lines.join('|')));
    // In the order they happened.
    const auto index_of = [&](const char* text) {
        // indexOf with a regular expression needs the entire string to match, so the leading ".*"
        // takes up the date and time. No match gives -1, which would pass as the smaller index;
        // the has checks above rule that out.
        return lines.indexOf(QRegularExpression(QStringLiteral(".*") + QString::fromLatin1(text)));
    };
    QVERIFY(index_of("RX 41 42") < index_of("TX 0D 0A"));
    QVERIFY(index_of("TX 0D 0A") < index_of("-- Disconnected\\."));
    // The settings file knows nothing of it.
    QVERIFY(read_file("brelto_config.json").find("capture") == std::string::npos);

    // Left on at exit, it is on again at the next start, into the same file.
    {
        BreltoApp app;
        // Starts directly with a path, without the asker, and is not stopped before closing, so
        // the capture is still on when the window goes.
        app.capture()->start(capture_path);
        app.close();
    }
    BreltoApp again;
    again.show();
    settle();
    QVERIFY(again.capture()->capturing());
    QCOMPARE(again.capture()->path(), capture_path);
    QVERIFY(log_lines(again).first().startsWith(QStringLiteral("Capturing to ")));
}

// Q_OBJECT is used in a .cpp file, so the .moc include below has to supply the meta-object through
// which Qt Test finds the private slots to run.
BRELTO_QTEST_MAIN(BreltoExtrasTest)
#include "brelto_extras_test.moc"
