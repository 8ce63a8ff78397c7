/*
 * Checks what happens to a task that is started and then left to itself: a failure is logged as a
 * warning with the given description, and a success prints nothing.
 */
#include "platform/detach.h"

#include <QCoroTimer>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <stdexcept>

using namespace quillmarch;
using namespace std::chrono_literals;

namespace {

// Fails once the event loop has turned: nobody is left on the stack to catch it.
QCoro::Task<int> failLater(bool *reached) {
    QTimer turn;
    turn.setSingleShot(true);
    turn.start(0ms);
    co_await turn;
    *reached = true;
    throw std::runtime_error("The host went away");
}

QCoro::Task<void> succeed(bool *reached) {
    *reached = true;
    co_return;
}

} // namespace

class DetachTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aFailureIsPrintedWithWhatFailed() {
        bool reached = false;
        // Must come before the failure. It also makes the test fail if this exact warning never
        // appears.
        QTest::ignoreMessage(QtWarningMsg, "Ending the recording failed: The host went away");
        detach(failLater(&reached), QStringLiteral("Ending the recording"));
        // Keeps the event loop turning, which the timer inside the task needs to fire.
        QTRY_VERIFY(reached);
    }

    void aSuccessIsSilent() {
        bool reached = false;
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
        detach(succeed(&reached), QStringLiteral("Start-up"));
        QVERIFY(reached);
    }
};

QTEST_GUILESS_MAIN(DetachTest)
#include "test_detach.moc"
