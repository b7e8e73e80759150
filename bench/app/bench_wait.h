#pragma once

#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>

// Runs the UI thread's event loop until condition holds, checking it every millisecond, or until
// limit has passed. The loop sleeps between events (no spinning on processEvents), and a run can
// never hang: a condition not met in time is reported on standard error, and false comes back.
template <typename Condition>
bool run_until(Condition condition, std::chrono::milliseconds limit, const char* what)
{
    if (condition())
        return true;
    QEventLoop loop;
    QTimer check;
    check.setInterval(1);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    QTimer give_up;
    give_up.setSingleShot(true);
    QObject::connect(&give_up, &QTimer::timeout, &loop, &QEventLoop::quit);
    check.start();
    give_up.start(limit);
    loop.exec();
    if (condition())
        return true;
    std::fprintf(stderr, "  gave up after %lld ms waiting for %s\n",
        static_cast<long long>(limit.count()), what);
    return false;
}

// Runs the UI thread's event loop for a while.
inline void run_for(std::chrono::milliseconds time)
{
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}
