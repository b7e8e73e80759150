#include "app/window/session_recorder.h"

SessionRecorder::SessionRecorder(std::shared_ptr<EventQueue> queue, LogFeed& feed)
    : _queue(std::move(queue)), _feed(feed)
{
    SessionRecord* record = _record.get();
    const std::atomic<DisplayFormat>* format = _format.get();
    _feed.set_status_tap(
        this, [record](std::string_view text, bool whole, std::uint64_t after_events) {
            record->status(text, whole, SessionRecord::Clock::now(), after_events);
        });
    _queue->set_tap(this, [record, format](const TrafficEvent& event) {
        record->event(event.direction, event.bytes.span(), event.time, format->load());
    });
}

SessionRecorder::~SessionRecorder()
{
    _queue->set_tap(this, {});
    _feed.set_status_tap(this, {});
}

void SessionRecorder::clear_with_log()
{
    // The record first: what a worker raises between the two clears the record has, and leaves
    // out again once the log tells where it cleared.
    _record->clear();
    const LogFeed::Mark cleared = _feed.clear();
    _record->drop_before(cleared.events);
}
