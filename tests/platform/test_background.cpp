/*
 * Checks the two ways of moving work off the event loop: a single function run on another thread
 * and a worker that runs its jobs one after another. In both, the caller awaits a task and
 * receives the result or the exception on its own side.
 */
#include "platform/background.h"
#include "platform/errors.h"
#include "support/coro.h"

#include <QTest>
#include <QThread>

using namespace quillmarch;
using namespace quillmarch::testing;

class BackgroundTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void resultComesBackOnTheCallersThread() {
        auto task = [&]() -> QCoro::Task<bool> {
            QThread *worker = co_await runOffEventLoop([] { return QThread::currentThread(); });
            co_return worker != QThread::currentThread() && QThread::currentThread() == qApp->thread();
        };
        QVERIFY(await(task()));
    }

    void exceptionKeepsItsTypeAndText() {
        auto failure =
            awaitFailure(runOffEventLoop([]() -> int { throw StateError(QStringLiteral("broken")); }));
        QVERIFY(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const StateError &error) {
            QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("Bad state: broken"));
        }
    }

    void serialWorkerRunsJobsInOrderOnOneThread() {
        SerialWorker worker;
        QList<int> order;
        QSet<QThread *> threads;
        std::vector<QCoro::Task<void>> jobs;
        for (int i = 0; i < 20; ++i) {
            jobs.push_back(worker.run([i, &order, &threads] {
                // The pause lets later jobs pile up behind earlier ones, so jobs overtaking each
                // other would show.
                QThread::usleep(200);
                order.append(i);
                threads.insert(QThread::currentThread());
            }));
        }
        // The list and set have no lock, so they may be read only after every job has finished.
        for (auto &job : jobs)
            await(std::move(job));
        QCOMPARE(order.size(), 20);
        QVERIFY(std::is_sorted(order.begin(), order.end()));
        QCOMPARE(threads.size(), 1);
    }
};

QTEST_GUILESS_MAIN(BackgroundTest)
#include "test_background.moc"
