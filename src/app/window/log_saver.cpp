/*
 * Saves text to a file on a worker thread while the window stays usable. For save(), _step() reads
 * the log store in slices on the UI thread and queues them for _write_file(); for save_record()
 * the worker has a snapshot and _step() only moves the progress bar. The queue and its flags are
 * shared under _mutex, and _wake rouses the writer. Both writers end in _writer_finished(), which
 * posts _writer_done() to the UI thread to join the thread and emit finished().
 */
#include "app/window/log_saver.h"

#include "app/logview/log_view.h"
#include "app/qt_text/utf8_qstring.h"
#include "core/base/atomic_file.h"
#include "core/log/log_store.h"

#include <QProgressDialog>

#include <algorithm>

namespace {

constexpr std::chrono::milliseconds step_budget{8};
constexpr int progress_steps = 1000;
constexpr std::chrono::milliseconds progress_delay{400};
constexpr std::chrono::milliseconds queue_full_wait{2};
constexpr std::chrono::milliseconds record_progress_interval{50};

// A link the user chose is followed, as an editor would: the file it points at takes the log and
// keeps its permissions, and the link stays. A file without write permission is left as it is.
// The old file's owner is not handed the log: the new file is the user's own.
constexpr AtomicFile::Options log_file{.follow_links = true, .keep_read_only = true};

} // namespace

LogSaver::LogSaver(LogView* log, QWidget* window)
    : QObject(window), _log(log), _window(window),
      _steps(step_budget, [this](std::chrono::milliseconds budget) { return _step(budget); })
{
    // Only a save that reads the live store is affected, and only the first change counts: later
    // ones find _abort_error already set.
    auto changed = [this] {
        if (saving() && !_from_record && _abort_error.isEmpty())
            _abort(QStringLiteral("The log changed while it was being saved."));
    };
    connect(log, &LogView::text_edited, this, changed);
    connect(log, &LogView::text_cleared, this, changed);
}

LogSaver::~LogSaver()
{
    _end_writer();
}

void LogSaver::save(const QString& path)
{
    if (saving())
        return;
    _from_record = false;
    _at = 0;
    _end = _log->store().char_count();
    _start(path);
    // The thread starts only after _start() has reset the shared state. From here saving() is true
    // until _end_writer() joins it.
    _writer = std::thread([this, path] { _write_file(path); });
    _steps.set_pause(std::chrono::milliseconds(0));
    _steps.start();
}

void LogSaver::save_record(
    const QString& path, std::shared_ptr<SessionRecord> record, SessionRecord::Form form)
{
    if (saving())
        return;
    _from_record = true;
    SessionRecord::Snapshot snapshot = record->snapshot();
    _at = 0;
    _end = snapshot.size();
    _record_done = 0;
    _start(path);
    _writer = std::thread(
        [this, path, record = std::move(record), form, snapshot = std::move(snapshot)]() mutable {
            _write_record(path, std::move(record), form, std::move(snapshot));
        });
    _steps.set_pause(record_progress_interval); // the steps only show the progress
    _steps.start();
}

void LogSaver::_start(const QString& path)
{
    _path = path;
    _abort_error.clear();
    {
        std::lock_guard lock(_mutex);
        _queue.clear();
        _queued_bytes = 0;
        _all_queued = false;
        _cancelled = false;
        _finished = false;
        _error.clear();
    }
    _progress = new QProgressDialog(
        QStringLiteral("Saving the log…"), QStringLiteral("Cancel"), 0, progress_steps, _window);
    _progress->setObjectName(QStringLiteral("save_progress"));
    _progress->setWindowTitle(QStringLiteral("Save Log As"));
    _progress->setWindowModality(Qt::WindowModal);
    _progress->setMinimumDuration(static_cast<int>(progress_delay.count()));
    _progress->setAutoReset(false);
    _progress->setAutoClose(false);
    connect(_progress, &QProgressDialog::canceled, this, &LogSaver::cancel);
    _progress->setValue(0);
}

// Stops the reading and raises the flag without waiting. The writer wakes and winds up in its own
// time, and finished() follows from _writer_done().
void LogSaver::cancel()
{
    if (!saving())
        return;
    _steps.stop();
    std::lock_guard lock(_mutex);
    _cancelled = true;
    _wake.notify_all();
}

void LogSaver::_abort(const QString& error)
{
    _abort_error = error;
    cancel();
}

// True while slices are left to read.
bool LogSaver::_step(std::chrono::milliseconds budget)
{
    if (_in_step) // the progress dialog runs the event loop from inside setValue
        return true;
    _in_step = true;
    if (_from_record) {
        _at = std::min(_end, _record_done.load());
        if (_progress && _end > 0)
            _progress->setValue(static_cast<int>(_at * (progress_steps - 1) / _end));
        _in_step = false;
        return true; // until the writer is done
    }
    const BudgetClock clock(budget);
    const LogStore& store = _log->store();
    bool room = true;
    // The store is read without the lock, so the writer can go on meanwhile. Room is tested before
    // a slice is added, so the last one may take the queue past the limit.
    while (_at < _end && !clock.spent()) {
        {
            std::lock_guard lock(_mutex);
            room = _queued_bytes < queue_limit_bytes && _error.isEmpty();
        }
        if (!room)
            break;
        const std::uint64_t to = std::min(_end, _at + slice_chars);
        std::string slice = store.text(_at, to);
        _at = to;
        std::lock_guard lock(_mutex);
        _queued_bytes += slice.size();
        _queue.push_back(std::move(slice));
        _wake.notify_all();
    }
    if (_at >= _end) {
        _steps.stop(); // before the progress dialog can run the event loop
        std::lock_guard lock(_mutex);
        _all_queued = true;
        _wake.notify_all();
    } else {
        _steps.set_pause(room ? std::chrono::milliseconds(0) : queue_full_wait);
    }
    // Scaled to end at 999 of 1000, never at the maximum: 500,000 of 1,000,000 characters gives
    // 499.
    if (_progress && _end > 0)
        _progress->setValue(static_cast<int>(_at * (progress_steps - 1) / _end));
    _in_step = false;
    return _at < _end;
}

void LogSaver::_write_file(const QString& path)
{
    AtomicFile file;
    Result<void> outcome = file.open(to_utf8(path), log_file);
    // An empty log comes through here too: _all_queued is set with nothing queued, and an empty
    // file is committed. A failed open or write ends the loop with its error in outcome.
    while (outcome) {
        std::string slice;
        {
            std::unique_lock lock(_mutex);
            _wake.wait(lock, [this] { return _cancelled || !_queue.empty() || _all_queued; });
            // The outcome stays a success here, so a plain cancel reports no error text.
            if (_cancelled)
                break;
            if (_queue.empty()) { // all written
                // Committing can take long on a slow disk, and the UI thread must not wait on the
                // mutex for it.
                lock.unlock();
                outcome = file.commit();
                break;
            }
            slice = std::move(_queue.front());
            _queue.pop_front();
            _queued_bytes -= slice.size();
        }
        outcome = file.write(slice);
    }
    // Without a commit the temporary file goes here, before the window hears of the outcome.
    file.discard();
    _writer_finished(outcome);
}

void LogSaver::_write_record(const QString& path, std::shared_ptr<SessionRecord> record,
    SessionRecord::Form form, SessionRecord::Snapshot snapshot)
{
    AtomicFile file;
    Result<void> outcome = file.open(to_utf8(path), log_file);
    if (outcome) {
        outcome = record->write(
            snapshot, form, [&file](std::string_view piece) { return file.write(piece); },
            [this](std::uint64_t done) {
                _record_done = done;
                std::lock_guard lock(_mutex);
                return !_cancelled;
            });
    }
    bool cancelled = false;
    {
        // The flag is read again here, so that a success from the record alone does not lead to a
        // commit after a cancel.
        std::lock_guard lock(_mutex);
        cancelled = _cancelled;
    }
    if (outcome && !cancelled)
        outcome = file.commit();
    file.discard();
    _writer_finished(outcome);
}

// Runs on the writer thread, so it touches no widget. The queued call brings the rest to the UI
// thread, and is dropped if the saver is destroyed first.
void LogSaver::_writer_finished(const Result<void>& outcome)
{
    {
        std::lock_guard lock(_mutex);
        _error = outcome ? QString() : from_utf8(outcome.error());
        _finished = true;
    }
    QMetaObject::invokeMethod(this, &LogSaver::_writer_done, Qt::QueuedConnection);
}

// The thread is joined first, which makes saving() false and lets a slot of finished() start
// another save.
void LogSaver::_writer_done()
{
    _end_writer();
    QString error;
    bool cancelled = false;
    {
        std::lock_guard lock(_mutex);
        error = _error;
        cancelled = _cancelled;
        _queue.clear();
        _queued_bytes = 0;
    }
    // An abort goes through cancel(), so this text is what tells it from the user's own cancel.
    if (!_abort_error.isEmpty())
        error = _abort_error;
    const bool written = error.isEmpty() && !cancelled;
    emit finished(written, _path, error);
}

// Called once the writer has reported, and from the destructor. There, a save whose slices are all
// queued is left to finish while the join waits; any other unfinished save is cancelled so that
// the join ends sooner.
void LogSaver::_end_writer()
{
    _steps.stop();
    if (_writer.joinable()) {
        {
            std::lock_guard lock(_mutex);
            if (!_finished && (_from_record || !_all_queued || _at < _end))
                _cancelled = true;
            _wake.notify_all();
        }
        _writer.join();
    }
    if (_progress) {
        _progress->hide();
        _progress->deleteLater();
        _progress = nullptr;
    }
}
