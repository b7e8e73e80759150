/*
 * Repeats a caller's step from a QTimer until the step reports no work left.
 */
#include "app/feed/budgeted_steps.h"

BudgetedSteps::BudgetedSteps(std::chrono::milliseconds budget, Step step)
    : _budget(budget), _step(std::move(step))
{
    _timer.setInterval(0);
    QObject::connect(&_timer, &QTimer::timeout, &_timer, [this] { step_now(); });
}

void BudgetedSteps::start()
{
    // Calling start() on a running QTimer would restart its wait.
    if (!_timer.isActive())
        _timer.start();
}

void BudgetedSteps::stop()
{
    _timer.stop();
}

bool BudgetedSteps::step_now()
{
    const bool left = _step(_budget);
    if (!left)
        _timer.stop();
    return left;
}
