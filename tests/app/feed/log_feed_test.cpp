// The log's feed on its own: the queue's bound at one byte per event, status lines in their
// place, a backlog shown in slices, Clear Log dropping what waits, and a closed log dropping
// everything.
#include "app/feed/log_feed.h"

#include "app/feed/event_queue.h"
#include "support/resident_memory.h"

#include <QTest>

#include <memory>
#include <string>
#include <vector>

namespace {

// A queue, a store and the feed between them, as the window holds them.
struct Pipeline {
    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
    std::shared_ptr<LogStore> store = std::make_shared<LogStore>();
    LogFeed feed{queue, store};
    DisplayFormat format = DisplayFormat::hex;

    Pipeline()
    {
        feed.set_format_source([this] { return format; });
    }
    void raise(Direction direction, std::string_view bytes)
    {
        queue->push_now(direction, as_bytes(bytes));
    }
    // The log's text without the times that lead its lines.
    std::string shown() const
    {
        std::string text;
        for (const LogRun& run : store->runs()) {
            if (run.tag != LogTag::timestamp)
                text += run.text;
        }
        return text;
    }
};

} // namespace

class LogFeedTest : public QObject {
    Q_OBJECT
private slots:
    void one_byte_events_count_what_they_occupy();
    void status_line_waits_for_a_backlog_shown_in_slices();
    void outcome_line_goes_before_what_was_raised_after_its_mark();
    void clear_drops_what_waits_and_keeps_the_open_line();
    void close_drops_what_waits_and_all_that_follows();
};

void LogFeedTest::one_byte_events_count_what_they_occupy()
{
    // Nobody drains: a worker honouring the gate would stop where it closes.
    auto queue = std::make_shared<EventQueue>();
    const std::uint64_t before = resident_bytes();
    const std::uint8_t byte = 0x41;
    std::size_t events = 0;
    while (queue->flow_gate()->is_open() && events < (std::size_t{64} << 20)) {
        queue->push_now(Direction::rx, {&byte, 1});
        ++events;
    }
    const std::uint64_t grown = resident_bytes() - before;
    qInfo("the gate closed after %zu one-byte events; resident memory grew %llu KiB", events,
        static_cast<unsigned long long>(grown >> 10));
    QVERIFY(events <= EventQueue::high_water_bytes / event_footprint(1) + 1);
    QVERIFY2(grown <= std::uint64_t{64} << 20, "what waits outgrew its bound");
}

void LogFeedTest::status_line_waits_for_a_backlog_shown_in_slices()
{
    Pipeline log;
    log.format = DisplayFormat::text;
    std::string chunk;
    while (chunk.size() < 4096)
        chunk += "T=21.5C H=40% P=1013hP\r\n"; // lines of 24 bytes, as a device prints them
    constexpr int chunks = 8 * 1024; // 32 MiB of text: far more than one slice renders
    for (int i = 0; i < chunks; ++i)
        log.raise(Direction::rx, chunk);
    log.feed.write_message("Disconnected.", LogTag::info, {});
    QVERIFY2(!log.feed.idle(), "the whole backlog was rendered in one go");
    const std::size_t lines = std::size_t{chunks} * chunk.size() / 24;
    QVERIFY(log.store->line_count() < lines);

    QTRY_VERIFY_WITH_TIMEOUT(log.feed.idle(), 50000);
    QCOMPARE(log.store->line_count(), lines + 2); // then the empty line after the status line
    QCOMPARE(log.store->line_runs(lines), (std::vector<LogRun>{{"Disconnected.", LogTag::info}}));
    QCOMPARE(log.feed.rendered_traffic_bytes(), std::uint64_t{chunks} * chunk.size());
    QCOMPARE(log.queue->flow_gate()->queued_bytes(), std::size_t{0});
}

void LogFeedTest::outcome_line_goes_before_what_was_raised_after_its_mark()
{
    Pipeline log;
    log.format = DisplayFormat::text;
    log.raise(Direction::rx, "before\n");
    log.feed.write_message("Starting", LogTag::info, {});
    const LogFeed::Mark started = log.feed.mark();
    log.raise(Direction::info, "[Client Connected: x]\n");
    log.raise(Direction::rx, "greeting\n");
    log.feed.write_message_at(started, "Success", LogTag::info);
    log.feed.write_message("Disconnected.", LogTag::info, {});
    QTRY_VERIFY(log.feed.idle());
    QCOMPARE(log.shown(),
        std::string("before\nStarting\nSuccess\n[Client Connected: x]\ngreeting\nDisconnected.\n"));
}

void LogFeedTest::clear_drops_what_waits_and_keeps_the_open_line()
{
    Pipeline log;
    log.format = DisplayFormat::text;
    log.raise(Direction::rx, "shown\nop");
    QTRY_VERIFY(log.feed.idle());
    log.raise(Direction::rx, "en"); // still waiting at the click
    log.feed.clear();
    QCOMPARE(log.store->char_count(), std::uint64_t{0});
    QCOMPARE(log.queue->flow_gate()->queued_bytes(), std::size_t{0});

    log.raise(Direction::rx, "still\nnext");
    QTRY_VERIFY(log.feed.idle());
    const std::vector<LogRun> runs = log.store->runs();
    QCOMPARE(runs.size(), std::size_t(3));
    QCOMPARE(runs[0], (LogRun{"still\n", LogTag::rx})); // no time: the line was already open
    QCOMPARE(runs[1].tag, LogTag::timestamp);
    QCOMPARE(runs[2], (LogRun{"next", LogTag::rx}));
}

void LogFeedTest::close_drops_what_waits_and_all_that_follows()
{
    Pipeline log;
    log.format = DisplayFormat::text;
    // A million one-byte events, each taken on its own: far more than the status line's slice
    // renders, however fast the machine.
    constexpr int events = 1 << 20;
    for (int i = 0; i < events; ++i)
        log.raise(Direction::rx, "x");
    log.feed.write_message("Disconnected.", LogTag::info, {});
    QVERIFY2(!log.feed.idle(), "the whole backlog was rendered in one go");
    const std::uint64_t shown = log.store->char_count();

    log.feed.close();
    QVERIFY(log.feed.idle());
    QCOMPARE(log.queue->flow_gate()->queued_bytes(), std::size_t{0});
    log.raise(Direction::rx, "after\n");
    log.feed.write_message("Closed.", LogTag::info, {});
    for (int turn = 0; turn < 10; ++turn) // the drains already posted, and any they post
        QCoreApplication::processEvents();
    QCOMPARE(log.store->char_count(), shown);
    QVERIFY(log.feed.idle());
    QCOMPARE(log.queue->flow_gate()->queued_bytes(), std::size_t{0});
    QVERIFY(log.feed.rendered_traffic_bytes() < std::uint64_t{events});
}

QTEST_GUILESS_MAIN(LogFeedTest)
#include "log_feed_test.moc"
