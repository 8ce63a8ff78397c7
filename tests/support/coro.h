#pragma once

#include "platform/shared_task.h"

#include <QCoroTask>
#include <QEventLoop>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace quillmarch::testing {

// Runs a task to its end inside a test (a nested loop is fine here, never in the app) and rethrows
// what it raised. QCoro::waitFor never returns from a task that throws, hence this.
template <typename T>
T await(QCoro::Task<T> task) {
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
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// Runs a task that is expected to fail and hands back the exception it raised (null when it did not).
template <typename T>
std::exception_ptr awaitFailure(QCoro::Task<T> task) {
    try {
        await(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The text form of what a failing task raised, or a null string when it did not fail.
template <typename T>
QString failureText(QCoro::Task<T> task) {
    try {
        await(std::move(task));
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

// The same for a SharedTask, such as a controller command.
inline void await(SharedTask task) {
    await([](SharedTask awaited) -> QCoro::Task<void> { co_await awaited; }(std::move(task)));
}

inline std::exception_ptr awaitFailure(SharedTask task) {
    try {
        await(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

inline QString failureText(SharedTask task) {
    try {
        await(std::move(task));
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

} // namespace quillmarch::testing
