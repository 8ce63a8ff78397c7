#pragma once

#include "models/auth_session.h"
#include "platform/private_file.h"
#include "services/keychain_store.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace quillmarch {

// Keeps the signed-in session across restarts: in the keychain, or in an owner-only file in the
// application support directory while the keychain cannot be used. Keychain failures never reach the
// caller (they are printed and the file takes over); failures to write or delete the file do.
//
// A file that cannot be read as a session (not JSON, not an object, a member that is not text, larger
// than 64 KiB, a link, not a regular file, not readable at all) reads as no session: it is renamed aside with
// a printed line, so one damaged file never keeps the recorder from starting. A file others may read is
// narrowed to its owner when read, with a printed line.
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
    // Narrows a session file that others may read, or puts an owner-only copy in its place.
    static QCoro::Task<void> keepOwnerOnly(QString path, blocking::PrivateFileRead file);
    static QCoro::Task<void> writeFallbackSession(AuthSession session);
    static QCoro::Task<void> deleteFallbackSession();

    // Says once, in plain words, where the sign-in is kept when the keyring does not answer.
    void tellWhereKeptWithoutKeyring();

    KeychainStore &m_keychain;
    bool m_toldWhereKept = false;
};

} // namespace quillmarch
