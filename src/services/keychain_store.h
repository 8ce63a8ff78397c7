#pragma once

#include "platform/errors.h"

#include <QCoroTask>
#include <QLatin1String>
#include <QPointer>
#include <QString>

#include <chrono>
#include <optional>

namespace QKeychain {
class Job;
}

namespace quillmarch {

// The keychain items of the signed-in session, one per field: the only keys this application writes.
namespace SessionKeychainKeys {
inline constexpr QLatin1String baseUrl{"quillmarch.base_url"};
inline constexpr QLatin1String token{"quillmarch.token"};
inline constexpr QLatin1String userId{"quillmarch.user_id"};
inline constexpr QLatin1String email{"quillmarch.email"};
} // namespace SessionKeychainKeys

// A failed call to the system's secret store. The text names the operation and the key, never a value.
class KeychainError : public Error {
public:
    explicit KeychainError(const QString &message);
};

// The system's secret store, reduced to what the session store needs. Every item lives under one fixed
// service name of the implementation. Failures are thrown as KeychainError.
class KeychainStore {
public:
    virtual ~KeychainStore();

    // The value under the key, or none when there is no such item.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Stores the value under the key, replacing an earlier one.
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    // Deletes every item held under the service name; items that are already gone count as deleted.
    virtual QCoro::Task<void> deleteAll() = 0;
};

// The secret store through QtKeychain: the macOS Keychain, or the Secret Service on Linux. It never falls
// back to QtKeychain's plain-text storage; when no secret store answers, calls fail and the caller
// decides where to go instead.
class QtKeychainStore final : public KeychainStore {
public:
    // The service name every item is stored under.
    static QString serviceName();

    // A call that gets no answer within `timeout` fails, so a secret store that hangs cannot stall the
    // caller for ever.
    explicit QtKeychainStore(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> deleteAll() override;

private:
    // Throws at once while an earlier job that ran out of time is still pending.
    void checkAnswering() const;
    // Notes a job that ran out of time.
    void markStuck(QKeychain::Job *job);

    std::chrono::milliseconds m_timeout;
    // The job that last ran out of time while it is still pending. QtKeychain runs its jobs one after
    // another, so until that one ends every later call would wait behind it; they fail at once instead.
    QPointer<QKeychain::Job> m_stuckJob;
};

} // namespace quillmarch
