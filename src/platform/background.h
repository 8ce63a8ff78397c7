#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillmarch {

namespace detail {

template <typename T>
struct Outcome {
    std::variant<std::monostate, T, std::exception_ptr> value;
};

template <>
struct Outcome<void> {
    std::exception_ptr error;
};

} // namespace detail

// Runs `work` on `pool` and resumes the awaiting coroutine on its own thread with the result.
// An exception thrown by `work` reaches the awaiter with its own type and text: QtConcurrent's transport
// would turn it into a bare std::exception, so it travels as an exception_ptr instead.
template <typename Work>
auto runInBackground(QThreadPool *pool, Work work) -> QCoro::Task<std::invoke_result_t<Work &>> {
    using Result = std::invoke_result_t<Work &>;
    auto future = QtConcurrent::run(pool, [work = std::move(work)]() mutable {
        detail::Outcome<Result> outcome;
        try {
            if constexpr (std::is_void_v<Result>)
                work();
            else
                outcome.value.template emplace<1>(work());
        } catch (...) {
            if constexpr (std::is_void_v<Result>)
                outcome.error = std::current_exception();
            else
                outcome.value.template emplace<2>(std::current_exception());
        }
        return outcome;
    });
    detail::Outcome<Result> outcome = co_await future;
    if constexpr (std::is_void_v<Result>) {
        if (outcome.error)
            std::rethrow_exception(outcome.error);
    } else {
        if (outcome.value.index() == 2)
            std::rethrow_exception(std::get<2>(outcome.value));
        co_return std::move(std::get<1>(outcome.value));
    }
}

// Runs `work` on Qt's shared pool: for file copies, hashing and other blocking work that must stay off
// the event loop.
//
// Inside a coroutine, name the job before awaiting it:
//     auto job = [path] { ... };
//     co_await runOffEventLoop(std::move(job));
// g++ 12 destroys a capturing lambda that is written inside the co_await expression itself twice, which
// frees its captured strings too early (a double free). The same holds for SerialWorker::run and for any
// coroutine given a capturing lambda. The project builds with clang, which is not affected, but the named
// form keeps the code safe for whoever builds it with g++.
template <typename Work>
auto runOffEventLoop(Work work) {
    return runInBackground(QThreadPool::globalInstance(), std::move(work));
}

// One long-lived thread that runs jobs one at a time, in the order they were queued: the owner of a
// resource that must only ever be touched from one thread, such as a database connection.
class SerialWorker {
public:
    SerialWorker() {
        m_pool.setMaxThreadCount(1);
        m_pool.setExpiryTimeout(-1);
    }
    ~SerialWorker() { m_pool.waitForDone(); }
    SerialWorker(const SerialWorker &) = delete;
    SerialWorker &operator=(const SerialWorker &) = delete;

    template <typename Work>
    auto run(Work work) {
        return runInBackground(&m_pool, std::move(work));
    }

private:
    QThreadPool m_pool;
};

} // namespace quillmarch
