#pragma once

#include "app/feed/event_queue.h"
#include "app/feed/log_feed.h"
#include "core/log/session_record.h"

#include <atomic>
#include <memory>

// Keeps the record of the session (SessionRecord) beside the log: from the window's start on it
// sees every event the transports and the send bar raise, on the raising thread (where it only
// copies), and every status line the window writes, and it is cleared with the log. It follows
// the display format, which the record keeps with each event. The UI thread calls everything
// here; it must be made before the first event is raised, so that it counts the events as the
// feed does. It keeps nothing until asked (set_keeping): the window writes no traffic to disk
// unless the user wants it to.
class SessionRecorder {
public:
    SessionRecorder(std::shared_ptr<EventQueue> queue, LogFeed& feed);
    // Sees nothing more once gone; a save under way keeps the record.
    ~SessionRecorder();
    SessionRecorder(const SessionRecorder&) = delete;
    SessionRecorder& operator=(const SessionRecorder&) = delete;

    void format_changed(DisplayFormat format) { _format->store(format); }
    // Clears the log through the feed, and the record at the same place among the events.
    void clear_with_log();

    const std::shared_ptr<SessionRecord>& record() const { return _record; }
    void set_keeping(bool on) { _record->set_keeping(on); }
    bool keeping() const { return _record->keeping(); }

private:
    const std::shared_ptr<EventQueue> _queue;
    LogFeed& _feed;
    // The raising threads read it beside the record; the tap is gone before either goes.
    const std::unique_ptr<std::atomic<DisplayFormat>> _format =
        std::make_unique<std::atomic<DisplayFormat>>(DisplayFormat::hex);
    const std::shared_ptr<SessionRecord> _record = std::make_shared<SessionRecord>(false);
};
