#include "app/feed/log_feed.h"

#include "core/text/timestamp.h"

#include <QTimer>

#include <algorithm>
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
    : _queue(std::move(queue)), _store(std::move(store)),
      _slices(drain_budget, [this](milliseconds budget) { return _render(budget); })
{
    // Runs on a worker: it only posts, and only when no drain is on its way already.
    _queue->set_wake_up([this] {
        if (!_scheduled.exchange(true))
            QMetaObject::invokeMethod(
                this, [this] { _drain(); }, Qt::QueuedConnection);
    });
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
    for (const auto& [owner, tap] : _status_taps)
        tap(line.text, line.whole, line.after_events);
    // After every line written at or before the same place: lines keep the order they were
    // written in among themselves.
    const auto place = std::upper_bound(_lines.begin(), _lines.end(), line.after_events,
        [](std::uint64_t after, const StatusLine& other) { return after < other.after_events; });
    _lines.insert(place, std::move(line));
    const bool small_backlog = _queue->flow_gate()->queued_bytes() <= status_line_backlog_bytes;
    _render(small_backlog ? no_budget : status_line_budget);
}

// The one walk over what waits, in the log's order, taking each thing as it goes: a status line
// goes to lines once the events before it are done (or is dropped, when lines is null), an event
// goes to take and then counts as done. It ends when no event is left, or after an event for which
// take returned false. What the events occupied then leaves the flow gate. True when a line was
// written or an event taken.
template <typename Take> bool LogFeed::_consume(LogSink* lines, Take take)
{
    std::size_t footprint = 0;
    bool wrote = false;
    while (true) {
        wrote = _write_due_lines(lines) || wrote;
        if (_pending.empty())
            break;
        const TrafficEvent& event = _pending.front();
        const bool go_on = take(event);
        wrote = true;
        footprint += event_footprint(event);
        ++_done_events;
        _pending.pop_front();
        if (!go_on)
            break;
    }
    _release(footprint);
    return wrote;
}

void LogFeed::set_status_tap(const void* owner, StatusTap tap)
{
    std::erase_if(_status_taps, [owner](const auto& other) { return other.first == owner; });
    if (tap)
        _status_taps.emplace_back(owner, std::move(tap));
}

LogFeed::Mark LogFeed::clear()
{
    _take_queued();
    const DisplayFormat format = _format ? _format() : DisplayFormat::hex;
    NullSink nowhere;
    // The line state goes through everything in the order _render would, writing nothing, so
    // that it stands where it would have after the last of it.
    _consume(&nowhere, [&](const TrafficEvent& event) {
        _line_state.skip_event(event.direction, event.bytes.span(), format);
        return true;
    });
    _store->clear();
    if (_cleared)
        _cleared();
    return {_taken_events};
}

void LogFeed::close()
{
    _closed = true;
    _take_queued();
    _consume(nullptr, [](const TrafficEvent&) { return true; });
    _lines.clear();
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
    _slices.step_now();
}

// True when slices follow.
bool LogFeed::_continue_later()
{
    // The rest comes after the event loop has had its turn at what is waiting (input, timers,
    // painting). One call at a time is on its way: a flood does not fill the loop with them.
    if (!idle()) {
        _scheduled = true;
        _slices.start();
        return true;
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
    return false;
}

// True when slices follow.
bool LogFeed::_render(milliseconds budget)
{
    if (_closed) {
        close();
        return false;
    }
    _take_queued();
    if (idle())
        return _continue_later();

    // Every event of this slice is rendered in the format chosen now.
    const DisplayFormat format = _format ? _format() : DisplayFormat::hex;
    LogStore& store = *_store;
    const BudgetClock clock(budget);
    std::size_t bytes_since_check = 0;
    int events_since_check = 0;
    const bool wrote = _consume(&store, [&](const TrafficEvent& event) {
        _line_state.render_event(
            event.direction, event.bytes.span(), _prefix_of(event.time), format, store);
        bytes_since_check += event.bytes.size();
        if (event.direction != Direction::info)
            _rendered_traffic_bytes += event.bytes.size();
        if (++events_since_check < events_between_checks
            && bytes_since_check < bytes_between_checks)
            return true;
        events_since_check = 0;
        bytes_since_check = 0;
        return !clock.spent();
    });
    if (wrote && _appended)
        _appended();
    return _continue_later();
}

// The status lines whose events are all written, in the order they were written; dropped unwritten
// when out is null. Once no event is pending, every line is due.
bool LogFeed::_write_due_lines(LogSink* out)
{
    bool wrote = false;
    while (!_lines.empty() && _lines.front().after_events <= _done_events) {
        const StatusLine& line = _lines.front();
        if (out) {
            if (line.whole)
                _line_state.log_message(line.text, line.tag, line.prefix, *out);
            else
                _line_state.log_stream(line.text, line.tag, line.prefix, *out);
            wrote = true;
        }
        _lines.pop_front();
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
