/*
 * Keeps the items in a map and handles each request in the same order: record the call, let a
 * scripted failure throw, then use the map. A refused call therefore still shows up in calls(),
 * while the items stay as they were. The operations are coroutines, so a KeychainError from
 * maybeFail reaches whoever awaits the task.
 */
#include "support/fake_keychain_store.h"

namespace quillmarch::testing {

namespace {
QString operationName(FakeKeychainStore::Operation operation) {
    switch (operation) {
    case FakeKeychainStore::Operation::read:
        return QStringLiteral("read");
    case FakeKeychainStore::Operation::write:
        return QStringLiteral("write");
    case FakeKeychainStore::Operation::deleteAll:
        return QStringLiteral("deleteAll");
    }
    return {};
}
} // namespace

void FakeKeychainStore::failOn(Operation operation, std::optional<QString> key) {
    m_failures.append(Failure{operation, std::move(key)});
}

void FakeKeychainStore::clearFailures() {
    m_failEveryCall = false;
    m_failures.clear();
}

// A failure without a key matches its operation for any key. After failOn(write, "a"), writing "a"
// throws and writing "b" passes. Entries are not used up by matching; they last until
// clearFailures().
void FakeKeychainStore::maybeFail(Operation operation, const QString &key) const {
    bool fails = m_failEveryCall;
    for (const Failure &failure : m_failures) {
        if (failure.operation == operation && (!failure.key || *failure.key == key))
            fails = true;
    }
    if (fails) {
        const QString what =
            key.isEmpty() ? operationName(operation) : operationName(operation) + QLatin1Char(' ') + key;
        throw KeychainError(QStringLiteral("test keychain refused %1").arg(what));
    }
}

QCoro::Task<std::optional<QString>> FakeKeychainStore::read(QString key) {
    m_calls.append(QStringLiteral("read ") + key);
    maybeFail(Operation::read, key);
    const auto it = m_items.constFind(key);
    co_return it == m_items.constEnd() ? std::nullopt : std::optional<QString>(it.value());
}

QCoro::Task<void> FakeKeychainStore::write(QString key, QString value) {
    m_calls.append(QStringLiteral("write ") + key);
    maybeFail(Operation::write, key);
    m_items.insert(key, value);
    co_return;
}

QCoro::Task<void> FakeKeychainStore::deleteAll() {
    m_calls.append(QStringLiteral("deleteAll"));
    // The empty key leaves just the operation's name in the error text.
    maybeFail(Operation::deleteAll, {});
    m_items.clear();
    co_return;
}

} // namespace quillmarch::testing
