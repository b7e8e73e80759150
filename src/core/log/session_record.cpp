#include "core/log/session_record.h"

#include "core/base/scratch_file.h"
#include "core/log/dated_log.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <utility>

// The record is a stream of entries, each a kind, the time since the entry before it and the
// length of its bytes, then the bytes. The numbers are variable-length (seven bits a byte), and
// the time a zigzag-coded difference, so a one-byte chunk of a flood takes about six bytes.
namespace {

enum Kind : std::uint8_t {
    rx_event = 0,
    tx_event = 1,
    info_event = 2,
    whole_status = 3,
    status_piece = 4,
    text_display = 0x80, // with an event: shown as text rather than hexadecimal pairs
};

constexpr std::size_t most_header_bytes = 1 + 10 + 10;
constexpr std::size_t read_block_bytes = std::size_t{1} << 20;
constexpr std::size_t out_piece_bytes = std::size_t{1} << 20;
constexpr std::size_t buffer_block_bytes = std::size_t{256} << 10;
constexpr std::size_t spare_blocks = 16;

void put_number(std::uint64_t number, std::string& out)
{
    while (number >= 0x80) {
        out += static_cast<char>((number & 0x7F) | 0x80);
        number >>= 7;
    }
    out += static_cast<char>(number);
}

std::uint64_t zigzag(std::int64_t number)
{
    return (static_cast<std::uint64_t>(number) << 1) ^ static_cast<std::uint64_t>(number >> 63);
}

std::int64_t unzigzag(std::uint64_t number)
{
    return static_cast<std::int64_t>(number >> 1) ^ -static_cast<std::int64_t>(number & 1);
}

// Reads the stream of a snapshot back from its scratch file, a block at a time.
class EntryReader {
public:
    EntryReader(const ScratchFile* file, std::uint64_t end) : _file(file), _end(end) {}

    struct Entry {
        std::uint8_t kind;
        SessionRecord::Clock::time_point time;
        std::span<const std::uint8_t> bytes;
    };
    // The next entry; nothing at the end. The bytes stay valid until the next call.
    Result<std::optional<Entry>> next()
    {
        if (_offset + _at >= _end && _at >= _buffer.size())
            return std::optional<Entry>();
        if (auto ready = _need(std::min<std::uint64_t>(most_header_bytes, _left())); !ready)
            return ready.failure();
        const std::uint8_t kind = _buffer[_at++];
        _time += unzigzag(_number());
        const auto size = static_cast<std::size_t>(_number());
        if (auto ready = _need(size); !ready)
            return ready.failure();
        const std::span<const std::uint8_t> bytes(_buffer.data() + _at, size);
        _at += size;
        return std::optional<Entry>(Entry{
            kind, SessionRecord::Clock::time_point(SessionRecord::Clock::duration(_time)), bytes});
    }
    // How much of the stream was read.
    std::uint64_t done() const { return _offset - (_buffer.size() - _at); }

private:
    // What is left unread: in the buffer and in the file.
    std::uint64_t _left() const { return (_buffer.size() - _at) + (_end - _offset); }

    // At least count bytes in the buffer from _at on.
    Result<void> _need(std::uint64_t count)
    {
        const std::size_t have = _buffer.size() - _at;
        if (have >= count)
            return {};
        if (count > _left())
            return Failure{"The record of the session ends early."};
        _buffer.erase(_buffer.begin(), _buffer.begin() + static_cast<std::ptrdiff_t>(_at));
        _at = 0;
        const std::uint64_t more =
            std::min(_end - _offset, std::max<std::uint64_t>(count - have, read_block_bytes));
        _buffer.resize(have + static_cast<std::size_t>(more));
        if (auto read = _file->read(_offset, std::span(_buffer).subspan(have)); !read)
            return read;
        _offset += more;
        return {};
    }

    // Only after _need(): a header is all in the buffer.
    std::uint64_t _number()
    {
        std::uint64_t number = 0;
        for (int shift = 0; _at < _buffer.size() && shift < 64; shift += 7) {
            const std::uint8_t byte = _buffer[_at++];
            number |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0)
                break;
        }
        return number;
    }

    const ScratchFile* _file;
    const std::uint64_t _end;
    std::uint64_t _offset = 0; // in the file: the next byte to read into the buffer
    std::vector<std::uint8_t> _buffer;
    std::size_t _at = 0;
    std::int64_t _time = 0;
};

} // namespace

// What was handed over since one clear. Its buffer and counts are guarded by the record's mutex;
// its file by its own, which a flush holds from taking the buffer to having written it, so the
// file grows in the order of the stream whoever flushes.
struct SessionRecord::Snapshot::Part {
    // Guarded by the record's mutex.
    // Handed over, not yet in the file, in blocks: a buffer that grows while the disk is slow
    // is never copied whole under the lock.
    std::vector<std::string> buffer;
    std::size_t buffer_bytes = 0;
    // Blocks written out, kept for reuse: a flood neither asks the system for memory nor gives
    // it back on every block, which would hold up the raising threads' page faults.
    std::vector<std::string> spare;
    std::uint64_t stream_bytes = 0; // ever handed over: in the file and in the buffer
    std::int64_t last_time = 0; // of the last entry, in the clock's ticks
    std::uint64_t first_event = 0; // the place of its first event
    std::uint64_t shown_from = 0; // events before this place are left out
    std::vector<LateLine> late;
    std::atomic<bool> failed{false};

    std::mutex file_mutex; // guards the members below
    std::optional<ScratchFile> file;
    std::string error; // the platform's text, once the file failed
};

SessionRecord::SessionRecord(bool keeping)
    : _part(keeping ? _new_part() : std::make_shared<Part>()), _keeping(keeping),
      _thread([this] { _run(); })
{
}

// A part with its file, made at once: the descriptor is there from the start, not from the first
// traffic on. A file that cannot be made leaves the part failed, taking nothing.
std::shared_ptr<SessionRecord::Part> SessionRecord::_new_part()
{
    auto part = std::make_shared<Part>();
    auto created = ScratchFile::create();
    if (created) {
        part->file.emplace(*std::move(created));
    } else {
        part->error = created.error();
        part->failed = true;
    }
    return part;
}

SessionRecord::~SessionRecord()
{
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_one();
    _thread.join();
}

void SessionRecord::event(Direction direction, std::span<const std::uint8_t> bytes,
    Clock::time_point time, DisplayFormat format)
{
    std::uint8_t kind = direction == Direction::rx ? rx_event
        : direction == Direction::tx               ? tx_event
                                                   : info_event;
    if (format == DisplayFormat::text)
        kind |= text_display;
    bool wake = false;
    {
        std::lock_guard lock(_mutex);
        ++_events;
        wake = _take(kind, time, bytes);
    }
    if (wake)
        _wake.notify_one();
}

void SessionRecord::status(
    std::string_view text, bool whole, Clock::time_point time, std::uint64_t after_events)
{
    bool wake = false;
    {
        std::lock_guard lock(_mutex);
        if (!_keeping)
            return;
        if (after_events < _events) {
            // Rare (a start's outcome, written at the place the start began): kept aside.
            Part& part = *_part;
            part.late.push_back(
                {std::max(after_events, part.first_event), time, std::string(text), whole});
            return;
        }
        wake = _take(whole ? whole_status : status_piece, time, as_bytes(text));
    }
    if (wake)
        _wake.notify_one();
}

// Under the mutex. True when the buffer has grown enough to wake the thread that empties it.
bool SessionRecord::_take(
    std::uint8_t kind, Clock::time_point time, std::span<const std::uint8_t> bytes)
{
    Part& part = *_part;
    if (!_keeping || part.failed.load(std::memory_order_relaxed))
        return false;
    const std::int64_t ticks = time.time_since_epoch().count();
    std::string header;
    header += static_cast<char>(kind);
    put_number(zigzag(ticks - part.last_time), header);
    put_number(bytes.size(), header);
    part.last_time = ticks;
    const std::size_t size = header.size() + bytes.size();
    if (part.buffer.empty() || part.buffer.back().size() + size > buffer_block_bytes) {
        if (!part.spare.empty() && size <= buffer_block_bytes) {
            part.buffer.push_back(std::move(part.spare.back()));
            part.spare.pop_back();
        } else {
            part.buffer.emplace_back();
            part.buffer.back().reserve(std::max(size, buffer_block_bytes));
        }
    }
    part.buffer.back().append(header).append(as_text(bytes));
    const std::size_t before = part.buffer_bytes;
    part.buffer_bytes += size;
    part.stream_bytes += size;
    return part.buffer_bytes >= wake_bytes && before < wake_bytes;
}

void SessionRecord::clear()
{
    auto fresh = keeping() ? _new_part() : std::make_shared<Part>();
    std::shared_ptr<Part> old;
    {
        std::lock_guard lock(_mutex);
        fresh->first_event = _events;
        fresh->shown_from = _events;
        old = std::exchange(_part, std::move(fresh));
    }
    // The old part, and its file, go here, or with the last snapshot that holds them.
}

void SessionRecord::set_keeping(bool on)
{
    if (on == keeping())
        return;
    auto fresh = on ? _new_part() : std::make_shared<Part>();
    std::shared_ptr<Part> old;
    {
        std::lock_guard lock(_mutex);
        fresh->first_event = _events;
        fresh->shown_from = _events;
        old = std::exchange(_part, std::move(fresh));
        _keeping = on;
    }
    _wake.notify_one();
    // The old part, and its file, go here, or with the last snapshot that holds them.
}

bool SessionRecord::keeping() const
{
    std::lock_guard lock(_mutex);
    return _keeping;
}

void SessionRecord::drop_before(std::uint64_t first)
{
    std::lock_guard lock(_mutex);
    _part->shown_from = std::max(_part->shown_from, first);
}

SessionRecord::Snapshot SessionRecord::snapshot()
{
    Snapshot snapshot;
    std::lock_guard lock(_mutex);
    snapshot._part = _part;
    snapshot._end = _part->stream_bytes;
    snapshot._late = _part->late;
    return snapshot;
}

void SessionRecord::_run()
{
    std::unique_lock lock(_mutex);
    while (!_stopping) {
        if (!_keeping) {
            // Nothing to move while it only counts: no wake-ups at all.
            _wake.wait(lock, [this] { return _stopping || _keeping; });
            continue;
        }
        _wake.wait_for(lock, flush_interval,
            [this] { return _stopping || _part->buffer_bytes >= wake_bytes; });
        if (_stopping)
            break;
        std::shared_ptr<Part> part = _part;
        lock.unlock();
        // A failure is kept in the part, for a save of it to report.
        (void)_flush(*part);
        part.reset();
        lock.lock();
    }
}

// Moves what the part's buffer holds into its file. Any thread.
Result<void> SessionRecord::_flush(Part& part)
{
    std::lock_guard file_lock(part.file_mutex);
    std::vector<std::string> taken;
    {
        std::lock_guard lock(_mutex);
        taken.swap(part.buffer);
        part.buffer_bytes = 0;
    }
    if (!part.error.empty())
        return Failure{part.error};
    for (std::string& block : taken) {
        if (!part.error.empty())
            break;
        if (auto appended = part.file->append(as_bytes(block)); !appended)
            part.error = appended.error();
        block.clear(); // keeps its memory
    }
    if (part.error.empty()) {
        // A block made for one large event is not kept.
        std::erase_if(taken, [](const std::string& block) {
            return block.capacity() > 2 * buffer_block_bytes || !block.empty();
        });
        std::lock_guard lock(_mutex);
        while (!taken.empty() && part.spare.size() < spare_blocks) {
            part.spare.push_back(std::move(taken.back()));
            taken.pop_back();
        }
        return {};
    }
    part.failed = true;
    std::lock_guard lock(_mutex);
    part.buffer.clear(); // nothing more is kept: it would only fill the memory instead
    part.buffer_bytes = 0;
    return Failure{part.error};
}

Result<void> SessionRecord::write(const Snapshot& snapshot, Form form,
    const std::function<Result<void>(std::string_view piece)>& put,
    const std::function<bool(std::uint64_t done)>& go_on)
{
    Part& part = *snapshot._part;
    if (auto flushed = _flush(part); !flushed)
        return flushed;
    // The file now holds at least the snapshot's end; its first bytes do not change.
    std::vector<LateLine> late = snapshot._late;
    std::stable_sort(late.begin(), late.end(),
        [](const LateLine& a, const LateLine& b) { return a.after_events < b.after_events; });
    auto next_late = late.begin();

    DatedLog dated;
    std::string out;
    // The late lines due before the place `before` (or at it too, when `at_too`).
    const auto write_late = [&](std::uint64_t before, bool at_too) {
        for (; next_late != late.end()
             && (next_late->after_events < before || (at_too && next_late->after_events == before));
             ++next_late)
            if (form == Form::dated)
                dated.status(next_late->text, next_late->whole, next_late->time, out);
    };
    EntryReader reader(snapshot._end > 0 ? &*part.file : nullptr, snapshot._end);
    std::uint64_t place = part.first_event;
    while (true) {
        if (out.size() >= out_piece_bytes) {
            if (auto written = put(out); !written)
                return written;
            out.clear();
        }
        if (!go_on(reader.done()))
            return {};
        auto entry = reader.next();
        if (!entry)
            return entry.failure();
        if (!*entry)
            break;
        const auto& [kind, time, bytes] = **entry;
        const auto base = static_cast<std::uint8_t>(kind & ~text_display);
        if (base == whole_status || base == status_piece) {
            write_late(place, false);
            if (form == Form::dated)
                dated.status(as_text(bytes), base == whole_status, time, out);
            continue;
        }
        write_late(place, true);
        if (place++ < part.shown_from)
            continue;
        const Direction direction = base == rx_event ? Direction::rx
            : base == tx_event                       ? Direction::tx
                                                     : Direction::info;
        if (form == Form::received) {
            if (direction == Direction::rx)
                out.append(as_text(bytes));
            continue;
        }
        dated.event(direction, bytes, time,
            (kind & text_display) != 0 ? DisplayFormat::text : DisplayFormat::hex, out);
    }
    write_late(std::numeric_limits<std::uint64_t>::max(), true);
    return out.empty() ? Result<void>() : put(out);
}
