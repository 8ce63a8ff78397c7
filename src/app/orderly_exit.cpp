/*
 * Turns a signal into one call of the exit hook. begin() starts two routes to finish(), the
 * deadline timer and the coroutine that awaits the controller, and whichever arrives first ends
 * the loop while m_finished stops the other.
 */
#include "app/orderly_exit.h"

#include "controllers/recorder_controller.h"
#include "platform/console.h"
#include "platform/termination_signals.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <utility>

namespace quillmarch {

namespace {

QCoro::Task<void> finishThenCall(QPointer<RecorderController> controller, std::function<void()> then) {
    if (controller)
        co_await controller->finishBeforeExit();
    // Without a controller nothing is awaited, so this runs before begin() returns. If the awaited
    // work throws, it is skipped and the deadline timer ends the process.
    then();
}

} // namespace

OrderlyExit::OrderlyExit(Hooks hooks, std::chrono::milliseconds deadline, QObject *parent)
    : QObject(parent)
    , m_hooks(std::move(hooks))
    , m_deadline(deadline) {
    if (!m_hooks.exit)
        m_hooks.exit = [](int status) { QCoreApplication::exit(status); };
}

void OrderlyExit::begin(int signalNumber) {
    if (m_begun)
        return;
    m_begun = true;
    printConsoleLine(QStringLiteral("Quillmarch Recorder received %1: finishing what is under way, then "
                                    "exiting (a second signal exits at once).")
                         .arg(TerminationSignals::nameOf(signalNumber)));
    QTimer::singleShot(m_deadline, this, [this] {
        if (!m_finished)
            printConsoleLine(QStringLiteral("Quillmarch Recorder did not finish in time; exiting now."));
        finish();
    });
    // The coroutine can outlive this object, so it holds a guarded pointer; the timer needs none,
    // because its context object cancels it.
    QPointer<OrderlyExit> self(this);
    RecorderController *controller = m_hooks.controller ? m_hooks.controller() : nullptr;
    finishThenCall(controller, [self] {
        if (self)
            self->finish();
    });
}

void OrderlyExit::finish() {
    if (m_finished)
        return;
    m_finished = true;
    m_hooks.exit(0);
}

} // namespace quillmarch
