#pragma once

#include "app/feed/budgeted_steps.h"
#include "app/feed/event_queue.h"
#include "core/log/log_render.h"
#include "core/log/log_store.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Feeds the log: takes the queued events in order on the UI thread and renders them through the
// line state into the store, a slice of time at a time, so a flood leaves the event loop room for
// input, timers and painting. The window's own status lines go through here too, in their place
// among the events. Once an event is in the store (or dropped), its footprint leaves the queue's
// flow gate, which lets a reader held at the gate read again.
//
// Everything here runs on the UI thread. It owns the line state and what it has taken from the
// queue and not yet rendered; it shares the queue with the transports and the store with the view.
class LogFeed : public QObject {
public:
    // The place in the log's order reached at a moment; see mark().
    struct Mark {
        std::uint64_t events; // events taken from the queue by then
    };

    LogFeed(std::shared_ptr<EventQueue> queue, std::shared_ptr<LogStore> store);
    ~LogFeed() override;
    LogFeed(const LogFeed&) = delete;
    LogFeed& operator=(const LogFeed&) = delete;

    // The display format each rendering asks for, and what runs after text reached the store.
    void set_format_source(std::function<DisplayFormat()> format) { _format = std::move(format); }
    void set_on_appended(std::function<void()> appended) { _appended = std::move(appended); }
    // What runs after the store was emptied: the view forgets its rows and its caret.
    void set_on_cleared(std::function<void()> cleared) { _cleared = std::move(cleared); }
    // Sees each status line (or piece of one, when not whole) as it is written, before it waits
    // for its place among the events: after the first after_events events taken (see mark()).
    // Each owner sets a tap of its own; an empty one takes it away.
    using StatusTap =
        std::function<void(std::string_view text, bool whole, std::uint64_t after_events)>;
    void set_status_tap(const void* owner, StatusTap tap);

    // A whole status line (a line feed is added when it lacks one), or a piece of one, after every
    // event raised before the call. It is shown at once when what waits before it renders within
    // a short slice; after a flood it follows the backlog, which goes on in slices.
    void write_message(std::string_view message, LogTag tag, std::string_view prefix);
    void write_stream(std::string_view text, LogTag tag, std::string_view prefix);

    // The order reached now. A status line written at a mark goes before every event raised
    // after the mark was taken, and after every status line already written at or before it.
    Mark mark();
    void write_message_at(Mark at, std::string_view message, LogTag tag);

    // Empties the log of everything raised before the call, without rendering what still waits:
    // the line state moves on as if it had been shown. Returns the place it cleared up to.
    Mark clear();
    // From now on everything queued is dropped unseen: the log is going away with its window.
    void close();

    // Traffic bytes (rx and tx) that reached the store: how far the log has caught up.
    std::uint64_t rendered_traffic_bytes() const { return _rendered_traffic_bytes; }
    // Nothing waits for the log: no event queued or taken in, no status line, is still unshown.
    bool idle() const { return _pending.empty() && _lines.empty() && _queue->empty(); }

private:
    struct StatusLine {
        std::uint64_t after_events; // goes into the store once these many events have
        std::string text;
        std::string prefix;
        LogTag tag;
        bool whole; // a whole line rather than a piece of one
    };

    void _drain(); // one slice, then the rest later
    bool _continue_later();
    bool _render(std::chrono::milliseconds budget);
    template <typename Take> bool _consume(LogSink* lines, Take take);
    bool _write_due_lines(LogSink* out);
    void _take_queued();
    void _release(std::size_t footprint);
    void _add_line(StatusLine line);
    std::string_view _prefix_of(std::chrono::system_clock::time_point time);

    std::shared_ptr<EventQueue> _queue;
    std::shared_ptr<LogStore> _store;
    std::function<DisplayFormat()> _format;
    std::function<void()> _appended;
    std::function<void()> _cleared;
    std::vector<std::pair<const void*, StatusTap>> _status_taps;
    LogLineState _line_state;
    std::deque<TrafficEvent> _pending; // taken from the queue, not yet rendered
    std::deque<StatusLine> _lines; // status lines waiting for the events before them
    std::uint64_t _taken_events = 0; // ever taken from the queue
    std::size_t _backlog_peak = 0; // the most that waited since the queue was last worked off
    std::uint64_t _done_events = 0; // ever rendered or dropped
    std::uint64_t _rendered_traffic_bytes = 0;
    // A drain is posted or due: the workers' wake-ups post nothing more meanwhile.
    std::atomic<bool> _scheduled{false};
    // Carries a flood on from slice to slice. A real zero timer, not a posted call: posted calls
    // are delivered before timers, so a drain that posted its own sequel while a worker kept
    // pushing would hold the event loop for seconds; timers that are due (and input, and
    // painting) take their turn beside this one.
    BudgetedSteps _slices;
    QTimer _give_back; // gives freed memory back once a backlog is over and the traffic pauses
    bool _closed = false;
    // The last time prefix made, by its second: events of one second share all but the digits of
    // the milliseconds.
    std::int64_t _prefix_second = std::numeric_limits<std::int64_t>::min();
    std::string _prefix;
};
