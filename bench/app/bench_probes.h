#pragma once

#include "app/window/brelto_app.h"
#include "support/loopback.h"
#include "support/processor_time.h"
#include "support/resident_memory.h"
#include "support/window_driver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

// One part of a benchmark program, run by its name.
struct BenchPart {
    const char* name;
    void (*run)();
};

// Runs the parts named on the command line, in the program's order; with no name, all of them.
inline void run_chosen_parts(std::span<const BenchPart> parts)
{
    const QStringList chosen = QCoreApplication::arguments().mid(1);
    for (const BenchPart& part : parts) {
        if (chosen.isEmpty() || chosen.contains(QLatin1String(part.name)))
            part.run();
    }
}

inline double seconds_since(const QElapsedTimer& clock)
{
    return static_cast<double>(clock.nsecsElapsed()) / 1e9;
}

// A precise timer on the UI thread that tells at each tick how late the tick came, in
// milliseconds (negative when early): how long the thread could not answer.
class LateTicks {
public:
    LateTicks(int interval_ms, std::function<void(double late_ms)> on_tick)
    {
        _timer.setInterval(interval_ms);
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(
            &_timer, &QTimer::timeout, [this, interval_ms, on_tick = std::move(on_tick)] {
                const double now_ms = static_cast<double>(_clock.nsecsElapsed()) / 1e6;
                on_tick(now_ms - _last_ms - interval_ms);
                _last_ms = now_ms;
            });
    }
    void start()
    {
        _clock.start();
        _last_ms = 0;
        _timer.start();
    }
    void stop() { _timer.stop(); }

private:
    QTimer _timer;
    QElapsedTimer _clock;
    double _last_ms = 0;
};

// How long the UI thread could not answer: the lateness of each tick of a precise timer on it.
// On a loaded machine lateness includes time the thread waited for a core, so the most processor
// time the thread spent between two ticks is kept too: its longest step, whatever the load.
// Ticks add up over several starts.
class StallMeter {
public:
    explicit StallMeter(int interval_ms = 10)
        : _ticks(interval_ms, [this](double late_ms) {
              _late_ms.push_back(std::max(0.0, late_ms));
              const double cpu_ms = thread_cpu_seconds() * 1e3;
              _busiest_ms = std::max(_busiest_ms, cpu_ms - _last_cpu_ms);
              _last_cpu_ms = cpu_ms;
          })
    {
    }
    void start()
    {
        _last_cpu_ms = thread_cpu_seconds() * 1e3;
        _ticks.start();
    }
    void stop() { _ticks.stop(); }
    std::size_t ticks() const { return _late_ms.size(); }
    double longest_ms() const
    {
        return _late_ms.empty() ? 0 : *std::max_element(_late_ms.begin(), _late_ms.end());
    }
    double p99_ms() const
    {
        if (_late_ms.empty())
            return 0;
        std::vector<double> sorted = _late_ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[(sorted.size() - 1) * 99 / 100];
    }
    double busiest_ms() const { return _busiest_ms; }

private:
    std::vector<double> _late_ms;
    double _last_cpu_ms = 0;
    double _busiest_ms = 0;
    LateTicks _ticks;
};

// The time of the first paint of the log that came once every byte sent was in it.
class PaintWatch : public QObject {
public:
    PaintWatch(QWidget* viewport, const BreltoApp& app, std::uint64_t total)
        : _app(app), _target(app.rendered_traffic_bytes() + total)
    {
        viewport->installEventFilter(this);
        clock.start();
    }
    QElapsedTimer clock;
    std::int64_t shown_ns = -1;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && shown_ns < 0
            && _app.rendered_traffic_bytes() >= _target)
            shown_ns = clock.nsecsElapsed();
        return false;
    }

private:
    const BreltoApp& _app;
    const std::uint64_t _target;
};

// Writes all of bytes to a descriptor that may not block, waiting a while for room whenever it
// is full.
inline void write_whole(int fd, std::string_view bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Sends total bytes counting up from 0 (mod 256) in chunks over a socket.
inline void send_counting_flood(int fd, std::size_t total, std::size_t chunk_bytes)
{
    std::vector<std::uint8_t> chunk(chunk_bytes);
    for (std::size_t at = 0; at < total; at += chunk_bytes) {
        for (std::size_t i = 0; i < chunk_bytes; ++i)
            chunk[i] = static_cast<std::uint8_t>(at + i);
        loopback::send_all(fd, chunk);
    }
}
