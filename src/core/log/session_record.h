#pragma once

#include "core/base/result.h"
#include "core/base/traffic.h"
#include "core/log/log_render.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The session as it happened since the last Clear Log, kept so that Save Log As can write it in
// other forms than the log shows: every traffic event with its time, direction, bytes and the
// display format of its moment, and every status line the window writes, with the time it came,
// in its place among the events.
//
// Taking an event or a status line only copies it, compactly, onto the end of a buffer under a
// short lock, so any thread may hand them over, also from inside another lock. A thread of the
// record's own moves what was handed over into a scratch file (see ScratchFile) every
// flush_interval, and at once past wake_bytes: a flood is held once in memory (by the log) and
// once on disk, not twice in memory. Should the scratch file fail (its disk is full), the record
// takes nothing more until it is cleared, and a save of it reports the platform's text.
//
// Places among events count the events handed over since the record was made, from zero, as
// LogFeed counts the events it takes: the record sees every event from the first one.
//
// A record that does not keep (see set_keeping()) only counts the events: it holds no scratch
// file, writes nothing to disk, and its thread sleeps until it keeps again.
class SessionRecord {
public:
    using Clock = std::chrono::system_clock;
    static constexpr std::chrono::milliseconds flush_interval{250};
    static constexpr std::size_t wake_bytes = std::size_t{1} << 20;

    // The forms the record is written in; the log as shown is the log's own.
    enum class Form : std::uint8_t {
        dated, // DatedLog: each line led by its date, time and direction
        received, // the received bytes alone, exactly as they came
    };

    explicit SessionRecord(bool keeping = true);
    ~SessionRecord();
    SessionRecord(const SessionRecord&) = delete;
    SessionRecord& operator=(const SessionRecord&) = delete;

    // Any thread: one traffic event ("info" included), as it was raised.
    void event(Direction direction, std::span<const std::uint8_t> bytes, Clock::time_point time,
        DisplayFormat format);
    // Any thread: a status line (whole), or a piece of one, that goes after the first
    // after_events events. It normally goes after all of them so far; one written at an earlier
    // place goes before the events that came after that place.
    void status(
        std::string_view text, bool whole, Clock::time_point time, std::uint64_t after_events);

    // Forgets everything handed over so far. A save under way goes on with what it had.
    void clear();
    // From now on it keeps what it is handed (on), or forgets everything and only counts (off).
    // Turned on, it starts empty, as after a clear().
    void set_keeping(bool on);
    bool keeping() const;
    // Leaves the events before the place first out of the record (those handed over between a
    // clear() and the log's own clear, which the log dropped).
    void drop_before(std::uint64_t first);

    // The record as it stands at the call, for a save to write while the session goes on.
    class Snapshot {
    public:
        // The size of what it covers, to count the progress of write() by.
        std::uint64_t size() const { return _end; }

    private:
        friend class SessionRecord;
        struct Part;
        // A status line written at a place that events had already passed.
        struct LateLine {
            std::uint64_t after_events;
            Clock::time_point time;
            std::string text;
            bool whole;
        };
        std::shared_ptr<Part> _part;
        std::uint64_t _end = 0;
        std::vector<LateLine> _late;
    };
    Snapshot snapshot();

    // Any thread: writes the snapshot in form, a piece at a time, through put. go_on is asked
    // between pieces with how much of size() is done; false ends the writing early (a cancel).
    // The first failure, of put or of the record, is the outcome.
    Result<void> write(const Snapshot& snapshot, Form form,
        const std::function<Result<void>(std::string_view piece)>& put,
        const std::function<bool(std::uint64_t done)>& go_on);

private:
    using Part = Snapshot::Part;
    using LateLine = Snapshot::LateLine;

    static std::shared_ptr<Part> _new_part();
    bool _take(std::uint8_t kind, Clock::time_point time, std::span<const std::uint8_t> bytes);
    void _run();
    Result<void> _flush(Part& part);

    mutable std::mutex _mutex; // guards the members below, up to _thread, and the parts' buffers
    std::condition_variable _wake;
    std::shared_ptr<Part> _part;
    std::uint64_t _events = 0; // handed over since the record was made
    bool _keeping;
    bool _stopping = false;
    std::thread _thread;
};
