#include "support/coro.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QProcess>
#include <QTest>

using namespace quillmarch;
using namespace quillmarch::testing;
using namespace std::chrono_literals;

namespace {
// Set in the copy of this program that the time-out test starts; its hanging test runs only there.
constexpr auto kChildVariable = "QUILLMARCH_AWAIT_CHILD";

QCoro::Task<int> never() {
    QObject neverDestroyed;
    co_await qCoro(&neverDestroyed, &QObject::objectNameChanged);
    co_return 1;
}
} // namespace

class AwaitTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void returnsTheResultAndRethrows() {
        QCOMPARE(await([]() -> QCoro::Task<int> { co_return 7; }()), 7);
        QCOMPARE(failureText([]() -> QCoro::Task<void> {
                     throw std::runtime_error("broken");
                     co_return;
                 }()),
                 QStringLiteral("broken"));
    }

    // A task that never ends fails its test program at the time-out, naming where it was awaited,
    // instead of hanging until CTest's limit.
    void aTaskThatNeverEndsFailsAtTheTimeOut() {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("awaitNever")});
        QVERIFY(child.waitForFinished(60'000));
        const QString output = QString::fromUtf8(child.readAll());
        QVERIFY2(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0, qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("AwaitTest::awaitNever()")), qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("test_await.cpp:")), qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("the awaited task did not finish within 50 ms")),
                 qPrintable(output));
    }

    void awaitNever() {
        if (!qEnvironmentVariableIsSet(kChildVariable))
            QSKIP("runs in the program the time-out test starts");
        await(never(), 50ms);
        QFAIL("the await returned");
    }
};

QTEST_GUILESS_MAIN(AwaitTest)
#include "test_await.moc"
