#pragma once

#include "platform/life_guard.h"

#include <QCoroTask>
#include <QString>
#include <QtGlobal>

#include <exception>
#include <utility>

namespace quillmarch {

namespace detail {

template <typename T>
QCoro::Task<void> runDetached(QCoro::Task<T> task, QString what) {
    try {
        co_await std::move(task);
    } catch (const OwnerLost &) {
        // The owner went away while the task waited: nothing failed.
    } catch (const std::exception &error) {
        qWarning("%s failed: %s", qUtf8Printable(what), error.what());
    } catch (...) {
        qWarning("%s failed", qUtf8Printable(what));
    }
}

} // namespace detail

// Runs a task that nobody waits for. A task left to itself drops what it throws without a word; this one
// prints the failure, named by `what` ("Ending the recording"), as a warning; an owner lost on the way is
// no failure.
template <typename T>
void detach(QCoro::Task<T> task, QString what) {
    detail::runDetached(std::move(task), std::move(what));
}

} // namespace quillmarch
