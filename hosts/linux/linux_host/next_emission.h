#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>

namespace quillmarch::linux_host {

// Awaits the next emission of a signal without arguments, or the time-out (a negative one waits for
// ever); co_await yields true when the signal came. Resumes from the event loop, like qCoro(signal).
// Made for signals that may fire twice before the loop runs: qCoro(signal)'s queued call for the second
// emission would still arrive after the wait ended and resume a coroutine frame that is gone; here such
// a late call finds the wait finished and does nothing.
template <typename Object, typename Signal>
class NextEmission {
public:
    NextEmission(Object *object, Signal signal, std::chrono::milliseconds timeout)
        : m_object(object)
        , m_signal(signal)
        , m_timeout(timeout)
        , m_state(std::make_shared<State>()) {}

    bool await_ready() const noexcept { return m_object.isNull(); }

    void await_suspend(std::coroutine_handle<> waiting) {
        const std::shared_ptr<State> state = m_state;
        state->waiting = waiting;
        state->emission = QObject::connect(
            m_object.data(), m_signal, m_object.data(), [state] { finish(*state, true); },
            Qt::QueuedConnection);
        if (m_timeout.count() >= 0) {
            QTimer::singleShot(m_timeout, m_object.data(), [state] { finish(*state, false); });
        }
    }

    bool await_resume() const noexcept { return m_state->emitted; }

private:
    struct State {
        std::coroutine_handle<> waiting;
        QMetaObject::Connection emission;
        bool done = false;
        bool emitted = false;
    };

    static void finish(State &state, bool emitted) {
        if (state.done)
            return;
        state.done = true;
        state.emitted = emitted;
        QObject::disconnect(state.emission);
        state.waiting.resume();
    }

    QPointer<Object> m_object;
    Signal m_signal;
    std::chrono::milliseconds m_timeout;
    std::shared_ptr<State> m_state;
};

} // namespace quillmarch::linux_host
