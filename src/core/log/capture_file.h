#pragma once

#include "core/base/result.h"
#include "core/base/traffic.h"
#include "core/log/dated_log.h"
#include "core/log/log_render.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// A record of the traffic kept on disk while it happens: every event and status line, in the order
// they are handed over, as DatedLog renders them, each line led by its date, time and direction
// ("2026-12-17 10:38:20.554 RX 4F 4B", "... TX ...", "... -- Disconnected.").
//
// Handing over only copies the bytes under a short lock; a thread of its own renders and writes
// them, and flushes what it wrote at least once a second, so the file is never more than a second
// behind. The first write that fails ends the capture: failed() is called once, on that thread,
// with the platform's text, and whatever is handed over afterwards is dropped.
class CaptureFile {
public:
    using Failed = std::function<void(const std::string& error)>;
    static constexpr std::chrono::milliseconds flush_interval{250};

    // Opens path to append to (created when missing). The platform's text when it cannot be.
    static Result<std::unique_ptr<CaptureFile>> open(const std::string& path, Failed failed);
    // Writes and flushes everything handed over, then closes the file.
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Any thread. One traffic event as the log shows it in format.
    void event(Direction direction, std::span<const std::uint8_t> bytes,
        std::chrono::system_clock::time_point time, DisplayFormat format);
    // Any thread. A status line (whole: a line feed follows when it lacks one), or a piece of one.
    void status(std::string_view text, bool whole, std::chrono::system_clock::time_point time);

    // Bytes written to the file so far (the capture's own thread may be ahead of this).
    std::uint64_t bytes_written() const;

private:
    struct Record {
        std::vector<std::uint8_t> bytes;
        std::chrono::system_clock::time_point time;
        Direction direction;
        DisplayFormat format;
        bool status; // a status line: whole unless piece
        bool piece;
    };

    CaptureFile(std::FILE* file, Failed failed);
    void _push(Record record);
    void _run();
    bool _write(const std::vector<Record>& records, std::string& text);

    std::FILE* _file;
    const Failed _failed;
    mutable std::mutex _mutex; // guards the members below, up to _thread
    std::condition_variable _wake;
    std::vector<Record> _records;
    std::size_t _waiting_bytes = 0;
    bool _stopping = false;
    bool _broken = false;
    std::uint64_t _bytes_written = 0;
    DatedLog _dated; // the capture thread's own
    std::thread _thread;
};
