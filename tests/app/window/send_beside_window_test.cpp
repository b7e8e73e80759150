// A send goes out beside the window: the window answers while a long one is under way, a second
// waits behind the first, a long one shows how far it has got, and Disconnect or closing the
// window ends a stuck one at once, leaving no thread behind. The send entry takes a paste of
// megabytes whole and edits it as a line entry does. All against a peer on 127.0.0.1 that reads
// only as much as the test lets it.
#include "app/logview/log_view.h"
#include "app/window/brelto_app.h"
#include "app/window/send_entry.h"
#include "support/app_test_main.h"
#include "support/loopback.h"
#include "support/process_counts.h"
#include "support/temp_workdir.h"
#include "support/window_driver.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A peer that reads only up to the number of bytes it is allowed, then waits for more leave;
// every wait is bounded.
class HeldPeer {
public:
    explicit HeldPeer(UniqueFd conn) : _conn(std::move(conn))
    {
        _reader = std::jthread([this](std::stop_token stop) {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
                const std::size_t room = _allowed.load() - _got.size();
                if (room == 0) {
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                const Bytes chunk =
                    loopback::receive(_conn.get(), std::min<std::size_t>(room, 65536), 10ms);
                std::lock_guard lock(_mutex);
                _got.insert(_got.end(), chunk.begin(), chunk.end());
                _count = _got.size();
            }
        });
    }
    ~HeldPeer() { _reader.request_stop(); }

    void allow(std::size_t bytes) { _allowed = bytes; }
    std::size_t count() const { return _count; }
    Bytes got() const
    {
        std::lock_guard lock(_mutex);
        return _got;
    }

private:
    UniqueFd _conn;
    std::atomic<std::size_t> _allowed{0};
    std::atomic<std::size_t> _count{0};
    mutable std::mutex _mutex;
    Bytes _got; // the reader's alone until it ends; read under the mutex
    std::jthread _reader;
};

QByteArray text_of(std::size_t size, char first)
{
    QByteArray text(static_cast<qsizetype>(size), '\0');
    for (qsizetype i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>(first + (i * 7 + i / 26) % 26);
    return text;
}

// The window connected as a client to a listener here, sending text without a line end.
struct Connected {
    TempWorkdir workdir;
    BreltoApp app;
    UniqueFd listener = loopback::listen_any();
    UniqueFd peer;

    explicit Connected(bool connect_now = true)
    {
        app.show();
        if (connect_now)
            connect();
    }
    void connect()
    {
        choose_tcp(app, QStringLiteral("127.0.0.1"), loopback::port_of(listener.get()), false);
        press_connect(app);
        peer = loopback::accept_one(listener.get());
        child<QComboBox>(app, "cb_display_format")->setCurrentText(QStringLiteral("ASCII"));
        QTest::mouseClick(child<QCheckBox>(app, "chk_crlf"), Qt::LeftButton); // off
    }
    void send(const QByteArray& text)
    {
        child<SendEntry>(app, "entry_send")->setText(QString::fromLatin1(text));
        QTest::keyClick(child<SendEntry>(app, "entry_send"), Qt::Key_Return);
    }
};

// The tx text of the log, in order, without times.
qsizetype tx_characters(const BreltoApp& app)
{
    qsizetype count = 0;
    for (const LogRun& run : app.log_view()->runs()) {
        if (run.tag == LogTag::tx)
            count += static_cast<qsizetype>(run.text.size()) - (run.text.ends_with('\n') ? 1 : 0);
    }
    return count;
}

} // namespace

class SendBesideWindowTest : public QObject {
    Q_OBJECT
private slots:
    void window_answers_while_a_long_send_goes_out();
    void a_stuck_send_ends_at_once_data();
    void a_stuck_send_ends_at_once();
    void entry_keeps_a_long_paste_whole_and_edits_it();
    void entry_speaks_as_an_editable_text();
};

// The peer reads nothing at first: both sends are then surely under way, or waiting, while the
// window handles what is posted to it. Once it reads, the first send arrives whole, then the
// second; the progress shows after a second and goes once they are over.
void SendBesideWindowTest::window_answers_while_a_long_send_goes_out()
{
    Connected window;
    BreltoApp& app = window.app;
    HeldPeer peer(std::move(window.peer));
    // More than the loopback's socket buffers hold (a few MiB), so that the send lasts as long
    // as the peer takes to read it.
    const QByteArray first = text_of(24 << 20, 'a');
    const QByteArray second = text_of(1 << 20, 'A');
    window.send(first);
    window.send(second);
    QVERIFY(app.send_progress().busy());
    QCOMPARE(app.send_progress().total, static_cast<std::uint64_t>(first.size() + second.size()));

    bool answered = false;
    QTimer::singleShot(0, &app, [&] { answered = true; });
    QTRY_VERIFY(answered);
    QVERIFY(app.send_progress().busy()); // the window answered while the send was under way

    // A little read at a time keeps the send moving; after a second its progress shows.
    auto* progress = child<QLabel>(app, "lbl_send_progress");
    QVERIFY(!progress->isVisible());
    std::size_t allowed = 0;
    for (int step = 0; step < 400 && !progress->isVisible(); ++step) {
        allowed += 16 * 1024;
        peer.allow(allowed);
        QTest::qWait(10);
    }
    QVERIFY(progress->isVisible());
    QVERIFY(app.send_progress().busy());
    QVERIFY2(progress->text().startsWith(QStringLiteral("Sent ")), qPrintable(progress->text()));
    QVERIFY2(
        progress->text().endsWith(QStringLiteral(" of %1 bytes").arg(first.size() + second.size())),
        qPrintable(progress->text()));
    QVERIFY(progress->accessibleName().isEmpty()); // it speaks its own text

    peer.allow(static_cast<std::size_t>(first.size() + second.size()));
    QTRY_VERIFY_WITH_TIMEOUT(
        peer.count() == static_cast<std::size_t>(first.size() + second.size()), 20000);
    const Bytes got = peer.got();
    QVERIFY(
        QByteArray(reinterpret_cast<const char*>(got.data()), static_cast<qsizetype>(got.size()))
        == first + second);
    QTRY_VERIFY(!app.send_progress().busy());
    QTRY_VERIFY(!progress->isVisible());
    QTRY_COMPARE(tx_characters(app), first.size() + second.size());
}

void SendBesideWindowTest::a_stuck_send_ends_at_once_data()
{
    QTest::addColumn<bool>("by_closing");
    QTest::newRow("Disconnect") << false;
    QTest::newRow("closing the window") << true;
}

// A peer that never reads: only the stall limit, seconds away, or the user ends the send. The
// user does, and the window is idle again with no thread left of the connection before the limit
// could have ended it.
void SendBesideWindowTest::a_stuck_send_ends_at_once()
{
    QFETCH(bool, by_closing);
    Connected window(false);
    BreltoApp& app = window.app;
    const int threads = count_threads_at_rest(); // the window's own, and the test's
    window.connect();
    {
        window.send(text_of(8 << 20, 'a'));
        QVERIFY(app.send_progress().busy());
        QTRY_VERIFY(app.send_progress().sent > 0);
        if (by_closing) {
            app.close();
        } else {
            press_connect(app);
            QVERIFY(log_lines(app).last().endsWith(QStringLiteral("Disconnected.")));
        }
        QVERIFY(!app.is_connected());
        QVERIFY(!app.send_progress().busy());
        // Stop waits for the sender: counted now, before the stall limit, it is gone.
        QCOMPARE(count_threads_at_rest(), threads);
    }
}

void SendBesideWindowTest::entry_keeps_a_long_paste_whole_and_edits_it()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    app.activateWindow();
    auto* entry = child<SendEntry>(app, "entry_send");
    entry->setFocus();

    const QString pasted = QString::fromLatin1(text_of(10'000'000, 'a'));
    QApplication::clipboard()->setText(pasted);
    QTest::keyClick(entry, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(entry->text().size(), pasted.size());
    QVERIFY(entry->text() == pasted);
    QCOMPARE(entry->cursorPosition(), pasted.size());
    // Only what is in sight is laid out: the entry shows the end of the text.
    QVERIFY(entry->first_shown() > pasted.size() - SendEntry::max_laid_out);

    QTest::keyClick(entry, 'z');
    QTest::keyClick(entry, Qt::Key_Left, Qt::ShiftModifier);
    QTest::keyClick(entry, Qt::Key_Left, Qt::ShiftModifier);
    QCOMPARE(entry->selectedText(), pasted.right(1) + QStringLiteral("z"));
    QTest::keyClick(entry, Qt::Key_X, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), pasted.right(1) + QStringLiteral("z"));
    QCOMPARE(entry->text().size(), pasted.size() - 1);
    QTest::keyClick(entry, Qt::Key_Home);
    QCOMPARE(entry->first_shown(), qsizetype(0));
    QTest::keyClick(entry, Qt::Key_Delete);
    QKeyEvent emoji(QEvent::KeyPress, 0, Qt::NoModifier, QStringLiteral("\U0001F600"));
    QApplication::sendEvent(entry, &emoji); // one key, two UTF-16 units
    QTest::keyClick(entry, '!');
    QVERIFY(entry->text().startsWith(QStringLiteral("\U0001F600!") + pasted.mid(1, 5)));
    QTest::keyClick(entry, Qt::Key_Left);
    QTest::keyClick(entry, Qt::Key_Left); // over the emoji's two units at once
    QCOMPARE(entry->cursorPosition(), qsizetype(0));
    QTest::keyClick(entry, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(entry, Qt::Key_Backspace);
    QCOMPARE(entry->text(), QString());

    // Empty, it shows its hint; a key typed lands where the caret is.
    QCOMPARE(entry->placeholderText(), QStringLiteral("Enter data to send..."));
    QTest::keyClicks(entry, QStringLiteral("AT"));
    QTest::keyClick(entry, Qt::Key_Left);
    QTest::keyClick(entry, '+');
    QCOMPARE(entry->text(), QStringLiteral("A+T"));
}

void SendBesideWindowTest::entry_speaks_as_an_editable_text()
{
    TempWorkdir workdir;
    BreltoApp app;
    app.show();
    auto* entry = child<SendEntry>(app, "entry_send");
    entry->setText(QStringLiteral("01 02 03"));
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(entry);
    QCOMPARE(spoken->role(), QAccessible::EditableText);
    QVERIFY(spoken->state().editable);
    QCOMPARE(spoken->text(QAccessible::Name), QStringLiteral("Data to send"));
    QCOMPARE(spoken->text(QAccessible::Description), QStringLiteral("Enter data to send..."));
    QCOMPARE(spoken->text(QAccessible::Value), QStringLiteral("01 02 03"));
    QAccessibleTextInterface* text = spoken->textInterface();
    QVERIFY(text);
    QCOMPARE(text->characterCount(), 8);
    QCOMPARE(text->text(3, 5), QStringLiteral("02"));
    text->setSelection(0, 3, 5);
    QCOMPARE(entry->selectedText(), QStringLiteral("02"));
    QCOMPARE(text->cursorPosition(), 5);
}

BRELTO_QTEST_MAIN(SendBesideWindowTest)
#include "send_beside_window_test.moc"
