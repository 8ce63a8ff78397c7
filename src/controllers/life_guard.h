#pragma once

#include <QPointer>

namespace quillmarch {

// What a member coroutine of a disposable QObject holds, taken as its very first statement. While the
// coroutine waits, its owner may be destroyed (its `this` then dangles) or disposed (its listeners gone);
// after every await the coroutine asks the guard and returns at once, touching nothing of the owner, when
// the owner is lost. Taking the guard later, after a first await, would read a freed `this`.
template <typename Owner>
class LifeGuard {
public:
    explicit LifeGuard(Owner *owner)
        : m_owner(owner) {}

    // Destroyed or disposed.
    bool lost() const { return !m_owner || m_owner->isDisposed(); }

private:
    QPointer<Owner> m_owner;
};

} // namespace quillmarch
