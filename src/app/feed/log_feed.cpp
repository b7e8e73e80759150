#include "app/feed/log_feed.h"

#include "core/text/timestamp.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <limits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using std::chrono::milliseconds;

// One slice of a flood per turn of the event loop, so input, timers and painting keep their turn.
constexpr milliseconds drain_budget{8};
// A status line waits for the events raised before it. A small backlog (below the size that
// renders in a few milliseconds) goes with it at once, so the line shows as the user acts; after a
// flood the line takes one longer slice and then follows the backlog in the ordinary slices.
constexpr std::size_t status_line_backlog_bytes = std::size_t{1} << 20;
constexpr milliseconds status_line_budget{30};
constexpr milliseconds no_budget{std::numeric_limits<milliseconds::rep>::max()};
// The clock is read after this many events, or after this many bytes, whichever comes first.
constexpr int events_between_checks = 32;
constexpr std::size_t bytes_between_checks = 64 * 1024;
// A backlog this large, once worked off and followed by a pause in the traffic, hands its freed
// records back to the system.
constexpr std::size_t give_back_after_bytes = std::size_t{1} << 20;
constexpr milliseconds give_back_pause{250};

// The allocator keeps what a program frees for its next allocations. A burst of small events
// leaves megabytes of freed records behind, spread over the workers' heaps, which the log's own
// large blocks never reuse: give them back once the burst is over.
void give_back_freed_memory()
{
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

// Takes the line state's writing and keeps none of it: for status lines dropped by a clear.
class NullSink : public LogSink {
public:
    void write_text(std::string_view, LogTag) override {}
    void write_hex(std::span<const std::uint8_t>, LogTag) override {}
};

} // namespace

LogFeed::LogFeed(std::shared_ptr<EventQueue> queue, std::shared_ptr<LogStore> store)
    : _queue(std::move(queue)), _store(std::move(store))
{
    // Runs on a worker: it only posts, and only when no drain is on its way already.
    _queue->set_wake_up([this] {
        if (!_scheduled.exchange(true))
            QMetaObject::invokeMethod(
                this, [this] { _drain(); }, Qt::QueuedConnection);
    });
    _continue.setSingleShot(true);
    _continue.setInterval(0);
    connect(&_continue, &QTimer::timeout, this, [this] { _drain(); });
    _give_back.setSingleShot(true);
    _give_back.setInterval(give_back_pause);
    connect(&_give_back, &QTimer::timeout, this, &give_back_freed_memory);
}

LogFeed::~LogFeed()
{
    // A worker that outlives the window may still push; nobody posts to this feed any more.
    _queue->set_wake_up({});
    close();
}

void LogFeed::write_message(std::string_view message, LogTag tag, std::string_view prefix)
{
    _take_queued();
    _add_line({_taken_events, std::string(message), std::string(prefix), tag, true});
}

void LogFeed::write_stream(std::string_view text, LogTag tag, std::string_view prefix)
{
    _take_queued();
    _add_line({_taken_events, std::string(text), std::string(prefix), tag, false});
}

LogFeed::Mark LogFeed::mark()
{
    _take_queued();
    return {_taken_events};
}

void LogFeed::write_message_at(Mark at, std::string_view message, LogTag tag)
{
    _take_queued();
    _add_line({at.events, std::string(message), {}, tag, true});
}

void LogFeed::_add_line(StatusLine line)
{
    // After every line written at or before the same place: lines keep the order they were
    // written in among themselves.
    const auto place = std::upper_bound(_lines.begin(), _lines.end(), line.after_events,
        [](std::uint64_t after, const StatusLine& other) { return after < other.after_events; });
    _lines.insert(place, std::move(line));
    const bool small_backlog = _queue->flow_gate()->queued_bytes() <= status_line_backlog_bytes;
    _render(small_backlog ? no_budget : status_line_budget);
}

void LogFeed::clear()
{
    _take_queued();
    const DisplayFormat format = _format ? _format() : DisplayFormat::hex;
    NullSink nowhere;
    std::size_t footprint = 0;
    // The line state goes through everything in the order _render would, writing nothing, so
    // that it stands where it would have after the last of it.
    while (true) {
        _write_due_lines(nowhere);
        if (_pending.empty())
            break;
        const TrafficEvent& event = _pending.front();
        _line_state.skip_event(event.direction, event.bytes.span(), format);
        footprint += event_footprint(event);
        ++_done_events;
        _pending.pop_front();
    }
    _release(footprint);
    _store->clear();
    if (_cleared)
        _cleared();
}

void LogFeed::close()
{
    _closed = true;
    _take_queued();
    std::size_t footprint = 0;
    for (const TrafficEvent& event : _pending)
        footprint += event_footprint(event);
    _done_events += _pending.size();
    _pending.clear();
    _lines.clear();
    _release(footprint);
}

void LogFeed::_take_queued()
{
    const std::size_t before = _pending.size();
    _queue->take_all(_pending);
    _taken_events += _pending.size() - before;
    _backlog_peak = std::max(_backlog_peak, _queue->flow_gate()->queued_bytes());
}

void LogFeed::_release(std::size_t footprint)
{
    if (footprint > 0)
        _queue->flow_gate()->release(footprint);
}

void LogFeed::_drain()
{
    // _scheduled stays set while this slice renders: a worker pushing meanwhile posts nothing,
    // and what it pushed is taken by this slice or the next.
    _render(drain_budget);
}

void LogFeed::_continue_later()
{
    // The rest comes after the event loop has had its turn at what is waiting (input, timers,
    // painting). One call at a time is on its way: a flood does not fill the loop with them.
    if (!idle()) {
        _scheduled = true;
        if (!_continue.isActive())
            _continue.start();
        return;
    }
    if (_backlog_peak >= give_back_after_bytes) {
        // Once the traffic has paused: a flood that keeps coming would only take it back.
        _backlog_peak = 0;
        _give_back.start();
    }
    _scheduled = false;
    // A worker that pushed while this was still set posted nothing: look again.
    if (!_queue->empty() && !_scheduled.exchange(true))
        QMetaObject::invokeMethod(
            this, [this] { _drain(); }, Qt::QueuedConnection);
}

void LogFeed::_render(milliseconds budget)
{
    if (_closed) {
        close();
        return;
    }
    _take_queued();
    if (idle()) {
        _continue_later();
        return;
    }

    // Every event of this slice is rendered in the format chosen now.
    const DisplayFormat format = _format ? _format() : DisplayFormat::hex;
    LogStore& store = *_store;
    QElapsedTimer clock;
    clock.start();
    std::size_t footprint = 0;
    std::size_t bytes_since_check = 0;
    int events_since_check = 0;
    bool wrote = false;
    while (true) {
        wrote = _write_due_lines(store) || wrote;
        if (_pending.empty())
            break;
        const TrafficEvent& event = _pending.front();
        _line_state.render_event(
            event.direction, event.bytes.span(), _prefix_of(event.time), format, store);
        wrote = true;
        footprint += event_footprint(event);
        bytes_since_check += event.bytes.size();
        if (event.direction != Direction::info)
            _rendered_traffic_bytes += event.bytes.size();
        ++_done_events;
        _pending.pop_front();
        if (++events_since_check < events_between_checks
            && bytes_since_check < bytes_between_checks)
            continue;
        events_since_check = 0;
        bytes_since_check = 0;
        if (clock.elapsed() >= budget.count())
            break;
    }
    _release(footprint);
    if (wrote && _appended)
        _appended();
    _continue_later();
}

// The status lines whose events are all written, in the order they were written. Once no event is
// pending, every line is due.
bool LogFeed::_write_due_lines(LogSink& out)
{
    bool wrote = false;
    while (!_lines.empty() && _lines.front().after_events <= _done_events) {
        const StatusLine& line = _lines.front();
        if (line.whole)
            _line_state.log_message(line.text, line.tag, line.prefix, out);
        else
            _line_state.log_stream(line.text, line.tag, line.prefix, out);
        _lines.pop_front();
        wrote = true;
    }
    return wrote;
}

std::string_view LogFeed::_prefix_of(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    const auto since_epoch = duration_cast<milliseconds>(time.time_since_epoch());
    const auto second = floor<seconds>(since_epoch);
    if (second.count() != _prefix_second) {
        _prefix_second = second.count();
        _prefix = format_timestamp(time);
        return _prefix;
    }
    // Within a second only the digits of the milliseconds change.
    const auto millis = static_cast<std::uint32_t>((since_epoch - second).count());
    write_timestamp_millis(
        millis, std::span<char, timestamp_chars>(_prefix.data(), timestamp_chars));
    return _prefix;
}
