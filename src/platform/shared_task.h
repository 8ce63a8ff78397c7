#pragma once

#include <QMetaType>
#include <QObject>

#include <QCoroTask>

#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>

namespace quillmarch {

namespace detail {

// Completion record shared by every copy of one SharedTask.
class SharedTaskState : public QObject {
    Q_OBJECT

public:
    SharedTaskState() = default;
    ~SharedTaskState() override;

    void finish(std::exception_ptr failure);

    bool done = false;
    std::exception_ptr failure;
    bool failureSeen = false;

Q_SIGNALS:
    void finished();
};

} // namespace detail

// A started coroutine whose end any number of holders can await, like a future that may be copied.
//
// A function declared to return SharedTask is itself a coroutine: it runs at once up to its first
// suspension, and the returned value tells when it has ended. Awaiting it rethrows what the coroutine
// threw. Copies are cheap and may be handed to QML, which is how the controller's commands are both
// invokable from the views (which do not wait) and awaitable from C++. A default-constructed SharedTask
// counts as already done. A failure that nobody awaited is printed when the last copy goes away.
//
// Awaiters resume from the event loop, never from inside the coroutine that finished.
class SharedTask {
public:
    struct promise_type {
        std::shared_ptr<detail::SharedTaskState> state = std::make_shared<detail::SharedTaskState>();

        SharedTask get_return_object() { return SharedTask(state); }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() { state->finish(nullptr); }
        void unhandled_exception() { state->finish(std::current_exception()); }
    };

    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<detail::SharedTaskState> state)
            : m_state(std::move(state)) {}
        bool await_ready() const noexcept { return !m_state || m_state->done; }
        void await_suspend(std::coroutine_handle<> awaiting);
        void await_resume();

    private:
        std::shared_ptr<detail::SharedTaskState> m_state;
    };

    SharedTask() = default;

    bool isDone() const { return !m_state || m_state->done; }

    Awaiter operator co_await() const { return Awaiter(m_state); }

    // Completes with true once the task has ended (whether or not it failed; the failure stays for
    // those who await the task itself), or with false when `timeout` passes first.
    QCoro::Task<bool> waitFor(std::chrono::milliseconds timeout) const;

private:
    friend class Completer;
    explicit SharedTask(std::shared_ptr<detail::SharedTaskState> state)
        : m_state(std::move(state)) {}

    std::shared_ptr<detail::SharedTaskState> m_state;
};

// A SharedTask that ends when someone calls complete(): the promise half of a promise/future pair.
class Completer {
public:
    Completer();

    SharedTask future() const { return SharedTask(m_state); }
    bool isCompleted() const { return m_state->done; }
    // Ends the future; later calls do nothing.
    void complete();

private:
    std::shared_ptr<detail::SharedTaskState> m_state;
};

} // namespace quillmarch

Q_DECLARE_METATYPE(quillmarch::SharedTask)
