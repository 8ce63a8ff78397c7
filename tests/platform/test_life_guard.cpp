/*
 * Drives coroutines that work for an owner object and checks how they end when that owner is
 * destroyed or disposed while they wait. A Gate holds the coroutine at each await; the test
 * settles the owner's fate and then opens the gate, which runs the coroutine on the test's own
 * stack up to its next wait or its end. The log, the result and the ended flag show how far the
 * work came. They live in the test function, so they can still be read when the owner is gone.
 */
#include "platform/life_guard.h"

#include <QCoroTask>
#include <QObject>
#include <QStringList>
#include <QTest>

#include <coroutine>
#include <memory>
#include <optional>
#include <stdexcept>

using namespace quillmarch;

namespace {

// Holds whoever awaits it until the test opens it, with a number or with a failure: the test alone
// decides when a waiting coroutine resumes, no clock involved.
class Gate {
public:
    // The awaiter is never ready, so awaiting it suspends and leaves the handle with the gate.
    // There is room for one handle, so a gate serves one waiting coroutine at a time.
    auto wait() {
        struct Awaiter {
            Gate *gate;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> waiting) noexcept { gate->m_waiting = waiting; }
            // Runs on resumption and reads m_fails only then, which is why open() sets the flag
            // before it resumes.
            int await_resume() const {
                if (gate->m_fails)
                    throw std::runtime_error("The service refused");
                return 7;
            }
        };
        return Awaiter{this};
    }

    void open(bool fails) {
        m_fails = fails;
        // The handle is taken out before resuming, because the coroutine may come back to this
        // gate before resume() returns; clearing m_waiting afterwards would drop the new handle. A
        // coroutine must be waiting, since resuming a null handle is undefined behaviour.
        std::exchange(m_waiting, nullptr).resume();
    }

private:
    std::coroutine_handle<> m_waiting;
    bool m_fails = false;
};

// Lies apart from the values the coroutines return in these tests (8, 1 and -1), so an unset
// result cannot pass for one of them.
constexpr int kNoResult = -1000;

// Wraps the gate's bare awaiter in a Task. The gate is held by reference and must outlive the
// coroutine.
QCoro::Task<int> numberAt(Gate &gate) {
    co_return co_await gate.wait();
}

QCoro::Task<void> passAt(Gate &gate) {
    co_await gate.wait();
}

class Owner : public QObject {
public:
    explicit Owner(QStringList *log)
        : m_log(log) {}

    bool isDisposed() const { return m_disposed; }
    // Only sets a flag: the object stays alive, so being disposed and being destroyed are two
    // separate ways to be lost.
    void dispose() { m_disposed = true; }

    // Awaits a number, then a bare pass, with a catch that takes every ordinary failure: a lost owner
    // must leave no line of it behind its first await.
    QCoro::Task<int> work(Gate &gate) {
        // A local of the coroutine lives in its frame, not in the owner, so it does not go when
        // the owner is destroyed.
        const LifeGuard<Owner> guard(this);
        try {
            // Behind each guarded await the code uses m_log and m_steps, members of the owner.
            // Control must not come back here once the owner is lost, or those lines would touch a
            // destroyed object.
            const int number = co_await guard(numberAt(gate));
            m_log->append(QStringLiteral("number %1").arg(number));
            co_await guard(passAt(gate));
            m_log->append(QStringLiteral("passed"));
            m_steps += 1;
            // With both awaits passed this is 7 + 1 = 8.
            co_return number + m_steps;
        } catch (const std::exception &error) {
            // Meant for a kept owner's failure, which then returns -1. The rows with a lost owner
            // expect no "failed" line, so their ending must not pass through here.
            m_log->append(QStringLiteral("failed: %1").arg(QString::fromUtf8(error.what())));
            m_steps += 1;
            co_return -m_steps;
        }
    }

    // Keeps the failure of its first await past a catch-all and reports it after a second await, as a
    // coroutine must that has more to await before it reports.
    QCoro::Task<int> keepFailure(Gate &gate) {
        const LifeGuard<Owner> guard(this);
        // The failure is stored because C++ allows no co_await inside a catch handler, and this
        // coroutine has another await to make before it reports.
        std::exception_ptr failure;
        try {
            co_await guard(numberAt(gate));
        } catch (...) {
            // With a lost owner, control must not get past this block: the next statement uses
            // m_log, and the rows for that case expect an empty log.
            failure = caughtFailure();
        }
        m_log->append(failure ? QStringLiteral("kept") : QStringLiteral("none"));
        co_await guard(passAt(gate));
        co_return failure ? -1 : 1;
    }

private:
    QStringList *m_log;
    bool m_disposed = false;
    int m_steps = 0;
};

// *result is set only when work() returns, *ended also when it was cut short by a lost owner.
// Ended with no result therefore means that the work stopped midway.
QCoro::Task<void> begin(Owner *owner, Gate &gate, std::optional<int> *result, bool *ended) {
    co_await endingQuietlyWhenLost([](Owner *o, Gate &g, std::optional<int> *r) -> QCoro::Task<void> {
        *r = co_await o->work(g);
    }(owner, gate, result));
    *ended = true;
}

} // namespace

class LifeGuardTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void anAwaitThatResumesIntoALostOwnerEndsItsCoroutine_data() {
        QTest::addColumn<QString>("fate");
        // 0 keeps the owner; 1 or 2 is the gate before whose opening it is lost.
        QTest::addColumn<int>("lostAtGate");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QStringList>("expectedLog");
        QTest::addColumn<int>("expectedResult"); // kNoResult: the work never returned

        const QStringList none;
        QTest::newRow("kept") << "kept" << 0 << false
                              << QStringList{QStringLiteral("number 7"), QStringLiteral("passed")} << 8;
        QTest::newRow("kept, the first step fails")
            << "kept" << 0 << true << QStringList{QStringLiteral("failed: The service refused")} << -1;
        QTest::newRow("destroyed at the first await") << "destroyed" << 1 << false << none << kNoResult;
        QTest::newRow("disposed at the first await") << "disposed" << 1 << false << none << kNoResult;
        QTest::newRow("destroyed at the first await, which fails")
            << "destroyed" << 1 << true << none << kNoResult;
        QTest::newRow("disposed at the first await, which fails")
            << "disposed" << 1 << true << none << kNoResult;
        // The first await still passes with its owner there, so its line is in the log, and
        // "passed" is not.
        QTest::newRow("destroyed at the second await")
            << "destroyed" << 2 << false << QStringList{QStringLiteral("number 7")} << kNoResult;
        QTest::newRow("disposed at the second await, which fails")
            << "disposed" << 2 << true << QStringList{QStringLiteral("number 7")} << kNoResult;
    }

    void anAwaitThatResumesIntoALostOwnerEndsItsCoroutine() {
        QFETCH(QString, fate);
        QFETCH(int, lostAtGate);
        QFETCH(bool, fails);
        QFETCH(QStringList, expectedLog);
        QFETCH(int, expectedResult);

        QStringList log;
        auto owner = std::make_unique<Owner>(&log);
        Gate gate;
        std::optional<int> result;
        bool ended = false;
        // A QCoro task starts at once, so the work is already waiting at the first gate when the
        // loop begins.
        QCoro::Task<void> task = begin(owner.get(), gate, &result, &ended);

        // work() passes the gate twice at most. Once it has ended no handle is left to resume, so
        // the loop must stop there.
        for (int at = 1; at <= 2 && !ended; ++at) {
            if (at == lostAtGate) {
                if (fate == QLatin1String("destroyed"))
                    owner.reset();
                else
                    owner->dispose();
            }
            // A lost owner's failure comes at the gate where it is lost; a kept one fails at the first.
            gate.open(fails && (lostAtGate == 0 || at == lostAtGate));
        }

        QVERIFY(ended);
        QCOMPARE(log, expectedLog);
        QCOMPARE(result.value_or(kNoResult), expectedResult);
    }

    void aFailureKeptPastACatchAllIsNeverTheLostOwner_data() {
        QTest::addColumn<QString>("fate");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QStringList>("expectedLog");
        QTest::addColumn<int>("expectedResult"); // kNoResult: the work never returned

        QTest::newRow("kept, fails") << "kept" << true << QStringList{QStringLiteral("kept")} << -1;
        QTest::newRow("kept, passes") << "kept" << false << QStringList{QStringLiteral("none")} << 1;
        QTest::newRow("destroyed, fails") << "destroyed" << true << QStringList() << kNoResult;
        QTest::newRow("disposed, fails") << "disposed" << true << QStringList() << kNoResult;
        QTest::newRow("disposed, passes") << "disposed" << false << QStringList() << kNoResult;
    }

    void aFailureKeptPastACatchAllIsNeverTheLostOwner() {
        QFETCH(QString, fate);
        QFETCH(bool, fails);
        QFETCH(QStringList, expectedLog);
        QFETCH(int, expectedResult);

        QStringList log;
        auto owner = std::make_unique<Owner>(&log);
        Gate gate;
        std::optional<int> result;
        bool ended = false;
        // The lambda captures nothing, because its closure is gone after this statement while the
        // coroutine still waits. Parameters are kept in the coroutine's frame.
        QCoro::Task<void> task = [](Owner *o, Gate &g, std::optional<int> *r, bool *e) -> QCoro::Task<void> {
            co_await endingQuietlyWhenLost(
                [](Owner *o2, Gate &g2, std::optional<int> *r2) -> QCoro::Task<void> {
                    *r2 = co_await o2->keepFailure(g2);
                }(o, g, r));
            *e = true;
        }(owner.get(), gate, &result, &ended);

        if (fate == QLatin1String("destroyed"))
            owner.reset();
        else if (fate == QLatin1String("disposed"))
            owner->dispose();
        gate.open(fails);
        // A kept owner's coroutine now waits at its second await, which passes; a lost owner's has
        // ended and left no handle.
        if (!ended)
            gate.open(false);

        QVERIFY(ended);
        QCOMPARE(log, expectedLog);
        QCOMPARE(result.value_or(kNoResult), expectedResult);
    }

    void aLostOwnerIsNoFailureOfTheTaskThatBeganTheWork() {
        QStringList log;
        auto owner = std::make_unique<Owner>(&log);
        Gate gate;
        bool endedWithoutFailure = false;
        auto task = [](Owner *o, Gate &g, bool *clean) -> QCoro::Task<void> {
            try {
                // The flag is set only if nothing is thrown out of this await. The catch-all turns
                // a failure into a flag that stays false.
                co_await endingQuietlyWhenLost(o->work(g));
                *clean = true;
            } catch (...) {
            }
        }(owner.get(), gate, &endedWithoutFailure);
        // The work is waiting at its first gate, so this takes the owner away in the middle of it.
        owner.reset();
        gate.open(false);
        QVERIFY(endedWithoutFailure);
        QVERIFY(log.isEmpty());
    }
};

QTEST_GUILESS_MAIN(LifeGuardTest)
#include "test_life_guard.moc"
