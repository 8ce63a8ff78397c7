#pragma once

#include "models/auth_session.h"
#include "services/keychain_store.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace quillmarch {

// Keeps the signed-in session across restarts: in the keychain, or in an owner-only file in the
// application support directory while the keychain cannot be used. Keychain failures never reach the
// caller (they are printed and the file takes over); failures of the file do.
class SecureSessionStore {
public:
    explicit SecureSessionStore(KeychainStore &keychain);

    // The stored session, or none when no complete one is stored.
    QCoro::Task<std::optional<AuthSession>> read();
    // Completes once the session is stored in the keychain or in the file.
    QCoro::Task<void> write(AuthSession session);
    // Removes the session from both places.
    QCoro::Task<void> clear();

private:
    static QString fallbackFile();
    static QCoro::Task<std::optional<AuthSession>> readFallbackSession();
    static QCoro::Task<void> writeFallbackSession(AuthSession session);
    static QCoro::Task<void> deleteFallbackSession();

    KeychainStore &m_keychain;
};

} // namespace quillmarch
