#pragma once

#include <QCoroTask>
#include <QPointer>

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

namespace quillmarch {

// Thrown out of a guarded await whose owner was lost while it waited, and caught only where a task of
// the owner begins (the command runner, the background starters, `detach`). It derives from nothing on
// purpose: a `catch (const std::exception &)` in a member coroutine must not take it for a failure and
// go on touching the owner.
struct OwnerLost {};

namespace detail {

template <typename A>
concept HasMemberCoAwait = requires(A &&a) {
    static_cast<A &&>(a).operator co_await();
};

template <typename A>
concept HasFreeCoAwait = requires(A &&a) {
    operator co_await(static_cast<A &&>(a));
};

template <typename A>
decltype(auto) awaiterOf(A &&awaitable) {
    if constexpr (HasMemberCoAwait<A>)
        return std::forward<A>(awaitable).operator co_await();
    else if constexpr (HasFreeCoAwait<A>)
        return operator co_await(std::forward<A>(awaitable));
    else
        return static_cast<A &>(awaitable);
}

// Awaits `Awaitable` and, before handing back its result, asks `Guard` whether the owner is still there.
// When it is not, the result (or the failure) is dropped unread and OwnerLost ends the awaiting coroutine.
template <typename Guard, typename Awaitable>
class GuardedAwait {
public:
    GuardedAwait(const Guard &guard, Awaitable &&awaitable)
        : m_guard(guard)
        , m_awaitable(std::forward<Awaitable>(awaitable))
        , m_awaiter(awaiterOf(std::forward<Awaitable>(m_awaitable))) {}
    // The awaiter may refer into m_awaitable: the object stays where it was made.
    GuardedAwait(const GuardedAwait &) = delete;
    GuardedAwait &operator=(const GuardedAwait &) = delete;

    bool await_ready() { return m_awaiter.await_ready(); }

    template <typename Promise>
    decltype(auto) await_suspend(std::coroutine_handle<Promise> awaiting) {
        return m_awaiter.await_suspend(awaiting);
    }

    decltype(auto) await_resume() {
        if (m_guard.lost())
            throw OwnerLost{};
        return m_awaiter.await_resume();
    }

private:
    using Awaiter = decltype(awaiterOf(std::declval<Awaitable>()));

    const Guard &m_guard;
    Awaitable m_awaitable;
    Awaiter m_awaiter;
};

} // namespace detail

// What a member coroutine of a QObject holds, taken as its very first statement: while the coroutine waits,
// its owner may be destroyed (its `this` then dangles) or, when it has an `isDisposed()`, disposed (its
// listeners gone). The coroutine awaits through it, `co_await guard(task)`, and such an await that resumes
// into a lost owner throws OwnerLost instead of returning, so no line after it can touch the owner and no
// await can forget to ask. Taking the guard later, after a first await, would read a freed `this`.
template <typename Owner>
class LifeGuard {
public:
    explicit LifeGuard(Owner *owner)
        : m_owner(owner) {}

    // Destroyed or disposed.
    bool lost() const {
        if (!m_owner)
            return true;
        if constexpr (requires(const Owner &owner) { owner.isDisposed(); })
            return m_owner->isDisposed();
        else
            return false;
    }

    // Ends the caller with OwnerLost when the owner is lost by the time the await resumes.
    template <typename Awaitable>
    detail::GuardedAwait<LifeGuard, Awaitable> operator()(Awaitable &&awaitable) const {
        return {*this, std::forward<Awaitable>(awaitable)};
    }

private:
    QPointer<Owner> m_owner;
};

// Called inside a catch-all handler of a member coroutine that keeps a failure for after its next awaits
// (no await may stand in a handler): the failure being handled, except a lost owner, which goes on
// ending the coroutine instead of being kept as one.
inline std::exception_ptr caughtFailure() {
    try {
        throw;
    } catch (const OwnerLost &) {
        throw;
    } catch (...) {
        return std::current_exception();
    }
}

// The one place where a task of the owner begins: a lost owner ends it quietly, any other failure passes.
template <typename T>
QCoro::Task<void> endingQuietlyWhenLost(QCoro::Task<T> task) {
    try {
        co_await std::move(task);
    } catch (const OwnerLost &) {
    }
}

} // namespace quillmarch
