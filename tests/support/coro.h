#pragma once

#include "platform/shared_task.h"

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <QtGlobal>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace quillmarch::testing {

// Long enough for the slowest real work a test awaits (a recording joined on a busy two-core machine
// under the sanitizers), short enough that a task that never ends fails its test well before CTest's
// own limit kills the program without a word.
inline constexpr std::chrono::milliseconds defaultAwaitTimeout{30'000};

// Runs a task to its end inside a test (a nested loop is fine here, never in the app) and rethrows
// what it raised. QCoro::waitFor never returns from a task that throws, hence this.
// A task still running after the time-out ends the test program with a fatal failure that names the
// test and the await: the suspended task still points into this frame, so neither returning nor
// throwing out of here would be safe, and QtTest's fatal message path reports the test as failed.
template <typename T>
T await(QCoro::Task<T> task, std::chrono::milliseconds timeout = defaultAwaitTimeout,
        const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
    auto runner = [&]() -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>)
                co_await std::move(task);
            else
                result.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    if (!done) {
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        deadline.start(timeout);
        loop.exec();
        if (!done)
            qFatal("%s:%d: the awaited task did not finish within %lld ms", file, line,
                   static_cast<long long>(timeout.count()));
    }
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// Runs a task that is expected to fail and hands back the exception it raised (null when it did not).
template <typename T>
std::exception_ptr awaitFailure(QCoro::Task<T> task, std::chrono::milliseconds timeout = defaultAwaitTimeout,
                                const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    try {
        await(std::move(task), timeout, file, line);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The text form of what a failing task raised, or a null string when it did not fail.
template <typename T>
QString failureText(QCoro::Task<T> task, std::chrono::milliseconds timeout = defaultAwaitTimeout,
                    const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    try {
        await(std::move(task), timeout, file, line);
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

// The same for a SharedTask, such as a controller command.
inline void await(SharedTask task, std::chrono::milliseconds timeout = defaultAwaitTimeout,
                  const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    await([](SharedTask awaited) -> QCoro::Task<void> { co_await awaited; }(std::move(task)), timeout, file,
          line);
}

inline std::exception_ptr awaitFailure(SharedTask task,
                                       std::chrono::milliseconds timeout = defaultAwaitTimeout,
                                       const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    try {
        await(std::move(task), timeout, file, line);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

inline QString failureText(SharedTask task, std::chrono::milliseconds timeout = defaultAwaitTimeout,
                           const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    try {
        await(std::move(task), timeout, file, line);
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

} // namespace quillmarch::testing
