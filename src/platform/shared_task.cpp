#include "platform/shared_task.h"

#include <QCoroSignal>
#include <QtGlobal>

namespace quillmarch {

namespace detail {

SharedTaskState::~SharedTaskState() {
    if (!failure || failureSeen)
        return;
    // Nobody awaited this failure: the views start commands without waiting, so this is where such a
    // failure surfaces, as an unhandled error would.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        qWarning("Unhandled failure of an asynchronous command: %s", error.what());
    } catch (...) {
        qWarning("Unhandled failure of an asynchronous command");
    }
}

void SharedTaskState::finish(std::exception_ptr error) {
    if (done)
        return;
    done = true;
    failure = std::move(error);
    Q_EMIT finished();
}

} // namespace detail

void SharedTask::Awaiter::await_suspend(std::coroutine_handle<> awaiting) {
    // Queued, so that the awaiting coroutine never runs inside the frame of the one that finished. The
    // awaiter keeps the state alive until then.
    QObject::connect(
        m_state.get(), &detail::SharedTaskState::finished, m_state.get(), [awaiting]() { awaiting.resume(); },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
}

void SharedTask::Awaiter::await_resume() {
    if (!m_state || !m_state->failure)
        return;
    m_state->failureSeen = true;
    std::rethrow_exception(m_state->failure);
}

QCoro::Task<bool> SharedTask::waitFor(std::chrono::milliseconds timeout) const {
    const std::shared_ptr<detail::SharedTaskState> state = m_state;
    if (!state || state->done)
        co_return true;
    const auto outcome = co_await qCoro(state.get(), &detail::SharedTaskState::finished, timeout);
    co_return outcome.has_value() || state->done;
}

Completer::Completer()
    : m_state(std::make_shared<detail::SharedTaskState>()) {}

void Completer::complete() {
    m_state->finish(nullptr);
}

} // namespace quillmarch
