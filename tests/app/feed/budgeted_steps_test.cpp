// Budgeted steps on a real event loop: the work goes on a step per turn of the loop, in order, to
// the end, with other timers taking their turn between steps; a step run on the caller's turn
// stops the steps once nothing is left and starts none by itself.
#include "app/feed/budgeted_steps.h"

#include <QTest>
#include <QTimer>

#include <chrono>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

constexpr milliseconds budget{8};

// Work of `items` pieces, one piece per step, whatever the budget: every piece is a turn of the
// event loop, so what runs between them shows.
struct OnePiecePerStep {
    int items;
    std::vector<int> done;
    std::string* trace = nullptr;

    bool step(milliseconds)
    {
        done.push_back(static_cast<int>(done.size()));
        if (trace)
            *trace += 's';
        return static_cast<int>(done.size()) < items;
    }
};

} // namespace

class BudgetedStepsTest : public QObject {
    Q_OBJECT
private slots:
    void steps_run_to_the_end_in_order_with_timers_between_them();
    void a_step_on_the_callers_turn_starts_nothing_and_stops_what_is_done();
    void stopped_steps_run_no_more();
};

void BudgetedStepsTest::steps_run_to_the_end_in_order_with_timers_between_them()
{
    std::string trace;
    OnePiecePerStep work{50, {}, &trace};
    BudgetedSteps steps(budget, [&](milliseconds given) { return work.step(given); });
    QTimer other;
    other.setInterval(0);
    QObject::connect(&other, &QTimer::timeout, [&] { trace += 't'; });
    other.start();
    steps.start();
    QVERIFY(trace.empty()); // nothing runs on the caller's turn
    QTRY_VERIFY(!steps.active());
    other.stop();

    QCOMPARE(work.done.size(), std::size_t{50});
    for (int i = 0; i < 50; ++i)
        QCOMPARE(work.done[static_cast<std::size_t>(i)], i);
    // The other timer had its turn while the steps went on, not only before or after them.
    const std::string during = trace.substr(trace.find('s'), trace.rfind('s') - trace.find('s'));
    QVERIFY2(during.find('t') != std::string::npos, trace.c_str());
}

void BudgetedStepsTest::a_step_on_the_callers_turn_starts_nothing_and_stops_what_is_done()
{
    OnePiecePerStep work{3, {}};
    BudgetedSteps steps(budget, [&](milliseconds given) { return work.step(given); });
    QVERIFY(steps.step_now()); // work is left, yet no steps follow unless asked for
    QVERIFY(!steps.active());
    QTest::qWait(20);
    QCOMPARE(work.done.size(), std::size_t{1});

    steps.start();
    QVERIFY(steps.step_now()); // the steps asked for stay on their way
    QVERIFY(steps.active());
    QVERIFY(!steps.step_now()); // the last piece: nothing is left, the steps stop
    QVERIFY(!steps.active());
    QCOMPARE(work.done.size(), std::size_t{3});
}

void BudgetedStepsTest::stopped_steps_run_no_more()
{
    OnePiecePerStep work{1000, {}};
    BudgetedSteps steps(budget, [&](milliseconds given) { return work.step(given); });
    steps.start();
    QTRY_VERIFY(work.done.size() >= 2);
    steps.stop();
    const std::size_t at_stop = work.done.size();
    QTest::qWait(20);
    QCOMPARE(work.done.size(), at_stop);
    QVERIFY(!steps.active());
}

QTEST_GUILESS_MAIN(BudgetedStepsTest)
#include "budgeted_steps_test.moc"
