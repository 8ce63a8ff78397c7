#pragma once

#include "services/keychain_store.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace quillmarch::testing {

// An in-memory keychain that can be told to fail on every call or on chosen ones. It answers at once and
// records each call as "read <key>", "write <key>" or "deleteAll" (never a value).
class FakeKeychainStore final : public KeychainStore {
public:
    enum class Operation { read, write, deleteAll };

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> deleteAll() override;

    // Every call fails with KeychainError while this is on.
    void setFailEveryCall(bool fail) { m_failEveryCall = fail; }
    // Calls of this operation fail; with a key, only calls for that key.
    void failOn(Operation operation, std::optional<QString> key = std::nullopt);
    void clearFailures();

    QMap<QString, QString> &items() { return m_items; }
    const QStringList &calls() const { return m_calls; }

private:
    void maybeFail(Operation operation, const QString &key) const;

    QMap<QString, QString> m_items;
    QStringList m_calls;
    bool m_failEveryCall = false;
    struct Failure {
        Operation operation;
        std::optional<QString> key;
    };
    QList<Failure> m_failures;
};

} // namespace quillmarch::testing
