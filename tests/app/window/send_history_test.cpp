/*
 * Types into the send entry of a connected window and checks three things against each other: the
 * text that Up and Down bring back, the bytes the peer receives, and the list of kept entries.
 * init() builds the window and its connection anew for each test, so each history starts empty.
 * type_and_return() adds a send, press() moves through the history, and received() reads the
 * peer's socket in order, so a test must take out earlier bytes before it checks later ones.
 */
#include "app/window/send_history.h"

#include "app/window/brelto_app.h"
#include "app/window/send_entry.h"
#include "support/app_test_main.h"
#include "support/loopback.h"
#include "support/temp_workdir.h"
#include "support/window_driver.h"

#include <QComboBox>
#include <QTest>

#include <string>

// Up and Down in the send entry, with real key presses in the real window, connected to a peer
// on 127.0.0.1 that receives what each Return sends.
class SendHistoryTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void up_and_down_step_like_a_shell();
    void an_edited_recall_is_sent_and_kept_as_new();
    void same_text_twice_is_kept_once();

private:
    void type_and_return(const QString& text);
    void press(Qt::Key key, int times = 1);
    std::string received(std::size_t bytes);

    TempWorkdir* _workdir = nullptr;
    BreltoApp* _app = nullptr;
    // Belongs to the window and is valid until cleanup() deletes that; init() looks it up again.
    SendEntry* _entry = nullptr;
    UniqueFd _listener;
    UniqueFd _peer;
};

void SendHistoryTest::init()
{
    _workdir = new TempWorkdir;
    _app = new BreltoApp;
    _app->show();
    _listener = loopback::listen_any();
    choose_tcp(*_app, QStringLiteral("127.0.0.1"), loopback::port_of(_listener.get()), false);
    press_connect(*_app);
    QVERIFY(_app->is_connected());
    // The connection can be accepted after the window has connected, because the listening socket
    // queues it until then.
    _peer = loopback::accept_one(_listener.get());
    // In ASCII the typed letters go out as they are, followed by CR LF.
    child<QComboBox>(*_app, "cb_display_format")->setCurrentText(QStringLiteral("ASCII"));
    _entry = child<SendEntry>(*_app, "entry_send");
    _entry->setFocus();
}

void SendHistoryTest::cleanup()
{
    // Deleted before the sockets are closed, so the window does not see its peer go away first.
    delete _app;
    _app = nullptr;
    _peer.reset();
    _listener.reset();
    delete _workdir;
}

void SendHistoryTest::type_and_return(const QString& text)
{
    // The entry keeps its text after a send, so it is emptied first; otherwise the new text would
    // be added to the old.
    _entry->selectAll();
    QTest::keyClick(_entry, Qt::Key_Backspace);
    QTest::keyClicks(_entry, text);
    QTest::keyClick(_entry, Qt::Key_Return);
}

void SendHistoryTest::press(Qt::Key key, int times)
{
    for (int i = 0; i < times; ++i)
        QTest::keyClick(_entry, key);
}

// The count must include line ends: "one" takes 3 + 2 = 5 bytes.
std::string SendHistoryTest::received(std::size_t bytes)
{
    const Bytes got = loopback::receive(_peer.get(), bytes);
    return std::string(got.begin(), got.end());
}

void SendHistoryTest::up_and_down_step_like_a_shell()
{
    type_and_return(QStringLiteral("one"));
    type_and_return(QStringLiteral("two"));
    type_and_return(QStringLiteral("three"));
    QCOMPARE(received(3 * 2 + 3 + 3 + 5), std::string("one\r\ntwo\r\nthree\r\n"));

    // The entry still shows "three": the first Up goes on to the text before it.
    struct Step {
        Qt::Key key;
        const char* shown;
    };
    // Both ends hold: a further Up stays on "one", and a further Down stays on "three".
    const Step steps[] = {{Qt::Key_Up, "two"}, {Qt::Key_Up, "one"}, {Qt::Key_Up, "one"},
        {Qt::Key_Down, "two"}, {Qt::Key_Down, "three"}, {Qt::Key_Down, "three"}};
    for (const Step& step : steps) {
        press(step.key);
        QCOMPARE(_entry->text(), QString::fromLatin1(step.shown));
        QCOMPARE(_entry->cursorPosition(), _entry->text().size());
    }

    // A half-typed text comes back after a look through the history.
    _entry->selectAll();
    QTest::keyClicks(_entry, QStringLiteral("fou"));
    press(Qt::Key_Up);
    QCOMPARE(_entry->text(), QStringLiteral("three"));
    press(Qt::Key_Up, 2);
    QCOMPARE(_entry->text(), QStringLiteral("one"));
    // Down passes "two" and "three", then reaches the unsent text, which sits one step after the
    // newest entry.
    press(Qt::Key_Down, 3);
    QCOMPARE(_entry->text(), QStringLiteral("fou"));

    // A recalled text goes out as it shows.
    press(Qt::Key_Up, 3);
    QTest::keyClick(_entry, Qt::Key_Return);
    QCOMPARE(received(5), std::string("one\r\n"));
    // "one" is added again although it is already the oldest entry, and "fou" is absent because it
    // was not sent.
    QCOMPARE(_app->send_history().entries(), QStringList({"one", "two", "three", "one"}));
}

void SendHistoryTest::an_edited_recall_is_sent_and_kept_as_new()
{
    type_and_return(QStringLiteral("AT+GMR"));
    type_and_return(QStringLiteral("AT"));
    // Reads away "AT+GMR" and "AT" with their line ends, so that the next read begins at the
    // edited text.
    received(8 + 4);

    press(Qt::Key_Up);
    QCOMPARE(_entry->text(), QStringLiteral("AT+GMR"));
    // A recall leaves the caret at the end, so three Backspaces remove "GMR" and leave "AT+".
    press(Qt::Key_Backspace, 3);
    QTest::keyClicks(_entry, QStringLiteral("RST"));
    QTest::keyClick(_entry, Qt::Key_Return);
    QCOMPARE(received(8), std::string("AT+RST\r\n"));

    QCOMPARE(_app->send_history().entries(), QStringList({"AT+GMR", "AT", "AT+RST"}));
    press(Qt::Key_Up);
    QCOMPARE(_entry->text(), QStringLiteral("AT"));
    press(Qt::Key_Up);
    QCOMPARE(_entry->text(), QStringLiteral("AT+GMR")); // the recalled entry itself is unchanged
}

void SendHistoryTest::same_text_twice_is_kept_once()
{
    type_and_return(QStringLiteral("ping"));
    QTest::keyClick(_entry, Qt::Key_Return); // the entry keeps the text: a second send
    type_and_return(QStringLiteral("pong"));
    type_and_return(QStringLiteral("ping"));
    // Four sends of 4 + 2 bytes: the repeat goes out even though the history does not grow.
    QCOMPARE(received(4 * 6), std::string("ping\r\nping\r\npong\r\nping\r\n"));
    // Just a repeat of the newest entry is folded; the last "ping" follows "pong" and is kept.
    QCOMPARE(_app->send_history().entries(), QStringList({"ping", "pong", "ping"}));
}

BRELTO_QTEST_MAIN(SendHistoryTest)
#include "send_history_test.moc"
