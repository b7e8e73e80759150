#pragma once

#include "app/feed/event_queue.h"
#include "app/feed/log_feed.h"
#include "core/log/capture_file.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class QAction;
class QWidget;

// Capture to File: while it is on, every event the transports raise and every status line the
// window writes also goes to a file, in the order the log takes them, each line dated and marked
// with its direction (see CaptureFile). Off until the user turns it on. UI thread only; the
// events are seen on the raising threads and only copied there.
class CaptureControl : public QObject {
    Q_OBJECT
public:
    using Log = std::function<void(const std::string& line)>;

    // log writes a status line; format gives the display format events are written in.
    CaptureControl(std::shared_ptr<EventQueue> queue, LogFeed& feed,
        std::function<DisplayFormat()> format, Log log, QWidget* window);
    ~CaptureControl() override;

    // The checkable "Capture to File…" action: checking it asks for a file and starts.
    QAction* action() const { return _action; }
    // Where the action asks for the file; an empty path cancels. It gets the last file used.
    void set_path_asker(std::function<QString(const QString& last)> asker)
    {
        _path_asker = std::move(asker);
    }

    // Starts writing to path (appending); says so, or why not, in the log.
    bool start(const QString& path);
    void stop();
    bool capturing() const { return _capture != nullptr; }
    // The file of the last start, also once stopped.
    const QString& path() const { return _path; }
    // The display format changed: events from now on are written in it.
    void format_changed() { _format_now->store(_format()); }

private:
    void _toggled(bool on);
    void _failed(const std::string& error);
    void _end(const std::string& line);

    const std::shared_ptr<EventQueue> _queue;
    LogFeed& _feed;
    const std::function<DisplayFormat()> _format;
    const Log _log;
    QAction* _action;
    std::function<QString(const QString&)> _path_asker;
    QString _path;
    // The raising threads read it beside the capture; the tap is gone before either goes.
    const std::unique_ptr<std::atomic<DisplayFormat>> _format_now =
        std::make_unique<std::atomic<DisplayFormat>>(DisplayFormat::hex);
    std::unique_ptr<CaptureFile> _capture;
};
