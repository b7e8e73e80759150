/*
 * Copies traffic events and status lines to a file while a checkable action is on. A start opens
 * the file, then sets one tap on the event queue and one on the log feed, both writing through the
 * same raw CaptureFile pointer. Unticking, a reported error and destruction end a running capture
 * through _end, which takes the taps off before it frees that file.
 */
#include "app/window/capture_control.h"

#include "app/qt_text/utf8_qstring.h"

#include <QAction>
#include <QFileDialog>
#include <QSignalBlocker>
#include <QWidget>

CaptureControl::CaptureControl(std::shared_ptr<EventQueue> queue, LogFeed& feed,
    std::function<DisplayFormat()> format, Log log, QWidget* window)
    : QObject(window), _queue(std::move(queue)), _feed(feed), _format(std::move(format)),
      _log(std::move(log)), _action(new QAction(QStringLiteral("Capture to File…"), window))
{
    _action->setCheckable(true);
    connect(_action, &QAction::toggled, this, &CaptureControl::_toggled);
    _path_asker = [window](const QString& last) {
        return QFileDialog::getSaveFileName(window, QStringLiteral("Capture to File"),
            last.isEmpty() ? QStringLiteral("brelto_capture.txt") : last,
            QStringLiteral("Text files (*.txt);;All files (*)"), nullptr,
            QFileDialog::DontConfirmOverwrite); // the capture appends
    };
}

CaptureControl::~CaptureControl()
{
    // The queue is shared and may outlive this object, so its tap must not be left holding
    // pointers to members. Ending a capture here still calls _log.
    stop();
}

bool CaptureControl::start(const QString& path)
{
    // This comes before the open, so a start that fails has still ended the capture that ran
    // before it.
    stop();
    _path = path;
    auto opened = CaptureFile::open(to_utf8(path), [this](const std::string& error) {
        // _failed destroys the CaptureFile that makes this call, so it runs later, from the event
        // loop, and not inside the callback.
        QMetaObject::invokeMethod(
            this, [this, error] { _failed(error); }, Qt::QueuedConnection);
    });
    if (!opened) {
        _log("Capture failed: " + opened.error());
        const QSignalBlocker quiet(_action);
        _action->setChecked(false);
        return false;
    }
    _capture = std::move(*opened);
    // Loaded before the queue tap exists; otherwise the first events could be written in the
    // initial hex format.
    format_changed();
    // In the log's order: the line saying so comes first, and then every event after it.
    _log("Capturing to " + to_utf8(path));
    CaptureFile* capture = _capture.get();
    const std::atomic<DisplayFormat>* format = _format_now.get();
    _feed.set_status_tap(this, [capture](std::string_view text, bool whole, std::uint64_t) {
        capture->status(text, whole, std::chrono::system_clock::now());
    });
    _queue->set_tap(this, [capture, format](const TrafficEvent& event) {
        capture->event(event.direction, event.bytes.span(), event.time, format->load());
    });
    capture->status("Capturing to " + to_utf8(path), true, std::chrono::system_clock::now());
    // Unblocked, a start from code would tick the action, fire _toggled(true) and ask for a path.
    const QSignalBlocker quiet(_action);
    _action->setChecked(true);
    return true;
}

void CaptureControl::stop()
{
    if (!_capture)
        return;
    _end("Capture stopped.");
}

void CaptureControl::_toggled(bool on)
{
    if (!on) {
        stop();
        return;
    }
    const QString path = _path_asker(_path);
    if (path.isEmpty()) {
        const QSignalBlocker quiet(_action);
        _action->setChecked(false);
        return;
    }
    start(path);
}

void CaptureControl::_failed(const std::string& error)
{
    if (_capture)
        _end("Capture stopped: " + error);
}

// Stops seeing events and status lines (no tap runs once set_tap returns), writes out what was
// handed over, and says so in the log.
void CaptureControl::_end(const std::string& line)
{
    _queue->set_tap(this, {});
    _feed.set_status_tap(this, {});
    _capture.reset();
    const QSignalBlocker quiet(_action);
    _action->setChecked(false);
    _log(line);
}
