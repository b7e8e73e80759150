/*
 * Appends rendered traffic to a file from a background thread. Callers queue copies as records
 * under _mutex; _run() takes the whole queue at once, and _write() renders and writes it without
 * holding the lock. The thread wakes after flush_interval, when enough bytes wait, or on stopping.
 * A failed write sets _broken and ends the thread, and the destructor joins it before closing the
 * file.
 */
#include "core/log/capture_file.h"

#include "core/base/system_error.h"

#include <cerrno>
#include <utility>

namespace {

// What is handed over wakes the writer at once past this much; below it, at the next flush.
constexpr std::size_t wake_bytes = std::size_t{1} << 20;

} // namespace

Result<std::unique_ptr<CaptureFile>> CaptureFile::open(const std::string& path, Failed failed)
{
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (!file)
        return system_failure(errno);
    return std::unique_ptr<CaptureFile>(new CaptureFile(file, std::move(failed)));
}

// _thread is the last member declared, so everything _run() uses is built before it starts.
CaptureFile::CaptureFile(std::FILE* file, Failed failed)
    : _file(file), _failed(std::move(failed)), _thread([this] { _run(); })
{
}

CaptureFile::~CaptureFile()
{
    {
        // Set under the lock so that the thread cannot miss the notification between testing its
        // condition and going to sleep.
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_one();
    _thread.join();
    std::fclose(_file);
}

void CaptureFile::event(Direction direction, std::span<const std::uint8_t> bytes,
    std::chrono::system_clock::time_point time, DisplayFormat format)
{
    _push({{bytes.begin(), bytes.end()}, time, direction, format, false, false});
}

void CaptureFile::status(
    std::string_view text, bool whole, std::chrono::system_clock::time_point time)
{
    const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
    _push({{first, first + text.size()}, time, Direction::info, DisplayFormat::text, true, !whole});
}

std::uint64_t CaptureFile::bytes_written() const
{
    std::lock_guard lock(_mutex);
    return _bytes_written;
}

void CaptureFile::_push(Record record)
{
    bool wake = false;
    {
        std::lock_guard lock(_mutex);
        if (_broken)
            return;
        _waiting_bytes += record.bytes.size();
        // Counts the raw bytes, not the longer rendered text.
        wake = _waiting_bytes >= wake_bytes;
        _records.push_back(std::move(record));
    }
    if (wake)
        _wake.notify_one();
}

void CaptureFile::_run()
{
    std::vector<Record> taken;
    std::string text;
    while (true) {
        bool last = false;
        {
            std::unique_lock lock(_mutex);
            _wake.wait_for(
                lock, flush_interval, [this] { return _stopping || _waiting_bytes >= wake_bytes; });
            // The swap keeps the lock short and hands the emptied vector back, so its capacity is
            // reused.
            taken.swap(_records);
            _waiting_bytes = 0;
            // Read under the same lock as the swap: when it is set, the batch just taken holds all
            // that was queued before stopping, and the loop may end after writing it.
            last = _stopping;
        }
        if (!taken.empty() && !_write(taken, text))
            return;
        taken.clear();
        if (last)
            return;
    }
}

// Renders and writes the records, then flushes; false (after saying why, once) when that failed.
bool CaptureFile::_write(const std::vector<Record>& records, std::string& text)
{
    text.clear();
    for (const Record& record : records) {
        if (!record.status)
            _dated.event(record.direction, record.bytes, record.time, record.format, text);
        else
            _dated.status(as_text(record.bytes), !record.piece, record.time, text);
    }
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), _file);
    const bool flushed = written == text.size() && std::fflush(_file) == 0;
    // Kept before the lock and the callback can change errno.
    const int error = errno;
    {
        std::lock_guard lock(_mutex);
        _bytes_written += written;
        if (flushed)
            return true;
        _broken = true;
        _records.clear();
    }
    // Called with the lock released, so the callback may use bytes_written() without a deadlock.
    // It must not destroy this object, as the thread would then join itself.
    if (_failed)
        _failed(system_failure(error != 0 ? error : EIO).text);
    return false;
}
