#pragma once

#include "app/feed/budgeted_steps.h"
#include "core/log/session_record.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class LogView;
class QProgressDialog;

// Writes the log, as it shows at the moment of the request, to a file: UTF-8, a line feed after
// every closed line, edits included. The file appears whole or not at all: the text goes to a
// temporary file beside it that is renamed over it once written and synced, so a cancel or a
// failure leaves any older file of that name as it was. A symbolic link is followed and the file it
// points at replaced, keeping its permissions; a file without write permission is refused.
//
// The UI thread reads the store a slice at a time within a small time budget per step and hands
// the slices to a writer thread, which owns the file; at most queue_limit_bytes wait between
// them, so the log is never copied whole and a slow disk never blocks the window. A save that
// lasts more than a moment shows a progress dialog with Cancel. An edit or a Clear Log during the
// save ends it unwritten, since the text it was writing is no longer the log's.
//
// The session's record (SessionRecord) is written the same way in its other forms, from a
// snapshot that the writer thread renders itself; an edit or a Clear Log leaves such a save be.
class LogSaver : public QObject {
    Q_OBJECT
public:
    static constexpr std::uint64_t slice_chars = std::uint64_t{1} << 20;
    static constexpr std::size_t queue_limit_bytes = std::size_t{16} << 20;

    // The progress dialog belongs to the window.
    LogSaver(LogView* log, QWidget* window);
    ~LogSaver() override;

    // Starts writing the log to path; does nothing while a save is running.
    void save(const QString& path);
    // Starts writing the record, as it stands now, to path in form; the same.
    void save_record(
        const QString& path, std::shared_ptr<SessionRecord> record, SessionRecord::Form form);
    bool saving() const { return _writer.joinable(); }
    // Ends the running save, leaving no file behind.
    void cancel();

signals:
    // The save is over: written, or not (error is empty when the user cancelled).
    void finished(bool written, const QString& path, const QString& error);

private:
    void _start(const QString& path);
    bool _step(std::chrono::milliseconds budget);
    void _abort(const QString& error);
    void _writer_done();
    void _write_file(const QString& path); // the writer thread
    void _write_record(const QString& path, std::shared_ptr<SessionRecord> record,
        SessionRecord::Form form, SessionRecord::Snapshot snapshot); // the writer thread
    void _writer_finished(const Result<void>& outcome); // the writer thread
    void _end_writer();

    LogView* _log;
    QWidget* _window;
    BudgetedSteps _steps;
    QProgressDialog* _progress = nullptr;
    bool _in_step = false;
    QString _path;
    std::uint64_t _at = 0; // the next position to read
    std::uint64_t _end = 0;
    QString _abort_error;
    bool _from_record = false;
    std::atomic<std::uint64_t> _record_done{0}; // of the snapshot, by the writer thread

    std::mutex _mutex; // guards what the two threads share, below
    std::condition_variable _wake;
    std::deque<std::string> _queue;
    std::size_t _queued_bytes = 0;
    bool _all_queued = false;
    bool _cancelled = false;
    bool _finished = false; // the writer thread has nothing left to do
    QString _error; // the writer's, in the platform's words
    std::thread _writer;
};
