#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <functional>

// A step's clock: started with the time the step may take on the UI thread, it tells when that
// time is spent. A step looks between pieces of its work, so the last piece may run over.
class BudgetClock {
public:
    explicit BudgetClock(std::chrono::milliseconds budget) : _budget(budget) { _clock.start(); }
    bool spent() const { return _clock.elapsed() >= _budget.count(); }

private:
    std::chrono::milliseconds _budget;
    QElapsedTimer _clock;
};

// Work too long for one turn of the event loop, done in steps of a time budget each. A real zero
// timer runs the next step, not a posted call: posted calls are delivered before timers, so steps
// that posted their own sequel would hold the event loop while more work kept coming. With a
// timer, input, painting and the other timers that are due take their turn between steps.
//
// The thread that makes it calls everything here; the steps run on that thread's event loop.
class BudgetedSteps {
public:
    // Works for about the budget it is given (a BudgetClock tells when it is spent) or until
    // nothing is left, and tells whether work is left.
    using Step = std::function<bool(std::chrono::milliseconds budget)>;

    BudgetedSteps(std::chrono::milliseconds budget, Step step);
    BudgetedSteps(const BudgetedSteps&) = delete;
    BudgetedSteps& operator=(const BudgetedSteps&) = delete;

    // Steps follow, from the next turn of the event loop, until one leaves nothing. While steps
    // are on their way this changes nothing.
    void start();
    void stop();
    // Steps are on their way.
    bool active() const { return _timer.isActive(); }
    // One step now, on the caller's turn. When it leaves nothing the steps stop; when it leaves
    // work, whether steps follow stays as it was. Tells whether work is left.
    bool step_now();
    // The wait before each following step; zero, the default, is the next turn of the event loop.
    void set_pause(std::chrono::milliseconds pause) { _timer.setInterval(pause); }

private:
    const std::chrono::milliseconds _budget;
    const Step _step;
    QTimer _timer;
};
