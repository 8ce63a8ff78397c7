/*
 * Keeps one signed-in session either as four keychain items or as one JSON file. Reading tries the
 * keychain first and turns to the file when a keychain read throws or any of the four items is
 * missing. Writing fills the keychain and then deletes the file; if either step throws, the
 * session goes to the file instead. Clearing empties both places. A file that is open to others or
 * cannot be read is dealt with during the read, before the caller gets its answer.
 */
#include "services/secure_session_store.h"

#include "platform/app_paths.h"
#include "platform/background.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/json.h"
#include "platform/private_file.h"

#include <QFileInfo>

#include <array>
#include <exception>
#include <utility>

namespace quillmarch {

namespace {

const QString fallbackFileName = QStringLiteral("quillmarch_session.json");

QString errorText(const std::exception &error) {
    return QString::fromUtf8(error.what());
}

// The parser's own message quotes the text around the fault, which here may be part of the token; the
// error that reaches the caller says where, not what.
Json parseSessionFile(const QByteArray &content) {
    try {
        return Json::parse(content.constBegin(), content.constEnd());
    } catch (const nlohmann::json::parse_error &error) {
        // parse_error derives from the exception type caught below, so its handler has to come
        // first; it also carries the byte position reported here.
        throw FormatError(QStringLiteral("the session file is not valid JSON (at byte %1)").arg(error.byte));
    } catch (const nlohmann::json::exception &) {
        throw FormatError(QStringLiteral("the session file is not valid JSON"));
    }
}

// The session a fallback file holds, or none when a member is missing or null. Throws FormatError or
// TypeError when the content is not such an object.
std::optional<AuthSession> sessionFromFile(const QByteArray &content) {
    const Json json = parseSessionFile(content);
    // Text such as [] or 42 is valid JSON and gets past the parser, so the type is checked before
    // members are looked up by name.
    if (!json.is_object())
        throw FormatError(QStringLiteral("the session file does not hold a JSON object"));
    const auto baseUrl = optionalString(json, "baseUrl");
    const auto token = optionalString(json, "token");
    const auto userId = optionalString(json, "userId");
    const auto email = optionalString(json, "email");
    // Tests presence, not content: "email": "" still counts as stored, while a file without
    // "email" gives none.
    if (!baseUrl || !token || !userId || !email)
        return std::nullopt;
    return AuthSession{*baseUrl, *token, *userId, *email};
}

} // namespace

// Only a reference is kept, so the keychain must outlive this object.
SecureSessionStore::SecureSessionStore(KeychainStore &keychain)
    : m_keychain(keychain) {}

QCoro::Task<std::optional<AuthSession>> SecureSessionStore::read() {
    // The positions matter: values[0] to values[3] below are handed to AuthSession in this same
    // order, and since all are strings a swap would still compile.
    const std::array<QString, 4> keys{SessionKeychainKeys::baseUrl, SessionKeychainKeys::token,
                                      SessionKeychainKeys::userId, SessionKeychainKeys::email};
    std::array<std::optional<QString>, 4> values;
    // Carries the error out of the catch block, because C++ does not allow co_await inside a
    // handler and the file has to be read afterwards.
    std::optional<QString> failure;
    try {
        for (std::size_t i = 0; i < keys.size(); ++i)
            values[i] = co_await m_keychain.read(keys[i]);
    } catch (const std::exception &error) {
        failure = errorText(error);
    }

    if (failure) {
        printConsoleLine(
            QStringLiteral("Quillmarch Recorder secure storage read failed, falling back to file: ") +
            *failure);
        tellWhereKeptWithoutKeyring();
    } else if (values[0] && values[1] && values[2] && values[3]) {
        // Reached only with all four items present. If, say, the token alone is missing, nothing
        // is printed and the file decides.
        co_return AuthSession{*values[0], *values[1], *values[2], *values[3]};
    }
    co_return co_await readFallbackSession();
}

QCoro::Task<void> SecureSessionStore::write(AuthSession session) {
    std::optional<QString> failure;
    bool keychainWritten = false;
    try {
        co_await m_keychain.write(SessionKeychainKeys::baseUrl, session.baseUrl);
        co_await m_keychain.write(SessionKeychainKeys::token, session.token);
        co_await m_keychain.write(SessionKeychainKeys::userId, session.userId);
        co_await m_keychain.write(SessionKeychainKeys::email, session.email);
        keychainWritten = true;
        // Comes last, so an earlier file is not removed until all four items are stored. If this
        // delete throws, the flag above is already true: the keychain items stay and the file is
        // rewritten with the same session, so the two places agree.
        co_await deleteFallbackSession();
    } catch (const std::exception &error) {
        failure = errorText(error);
    }
    if (!failure)
        co_return;

    printConsoleLine(
        QStringLiteral("Quillmarch Recorder secure storage write failed, falling back to file: ") + *failure);
    tellWhereKeptWithoutKeyring();
    // A keychain write that stopped part-way can leave this session's first fields beside an earlier
    // session's others: a complete set that read() would prefer to the file written below. Removing the
    // items lets the file speak; a keychain that refuses this too most likely refuses reads as well.
    if (!keychainWritten) {
        try {
            co_await m_keychain.deleteAll();
        } catch (const std::exception &) {
        }
    }
    // Not caught here: with the keychain already given up, a failure to write the file has to
    // reach the caller.
    co_await writeFallbackSession(std::move(session));
}

QCoro::Task<void> SecureSessionStore::clear() {
    std::optional<QString> failure;
    try {
        co_await m_keychain.deleteAll();
    } catch (const std::exception &error) {
        failure = errorText(error);
    }
    if (failure)
        printConsoleLine(QStringLiteral("Quillmarch Recorder secure storage clear failed: ") + *failure);
    // Runs whether or not the keychain could be emptied, so a keychain error does not leave the
    // file behind.
    co_await deleteFallbackSession();
}

void SecureSessionStore::tellWhereKeptWithoutKeyring() {
    // exchange returns the old value while setting the flag: the first call sees false and prints,
    // later ones see true and return. Reads and writes share the flag.
    if (std::exchange(m_toldWhereKept, true))
        return;
    printConsoleLine(
        QStringLiteral("Without a working keyring, the sign-in is kept in %1, readable only by you.")
            .arg(fallbackFile()));
}

QString SecureSessionStore::fallbackFile() {
    return applicationSupportPath(fallbackFileName);
}

QCoro::Task<std::optional<AuthSession>> SecureSessionStore::readFallbackSession() {
    const QString path = fallbackFile();
    auto inspect = [path] { return blocking::readPrivateFile(path, stateFileMaxBytes); };
    const blocking::PrivateFileRead file = co_await runOffEventLoop(std::move(inspect));
    if (file.outcome == blocking::PrivateFileRead::Outcome::absent)
        co_return std::nullopt;
    // Must come before the file is moved aside: the rewrite puts a copy at this path, so doing it
    // later would bring a damaged file back.
    if (file.widerMode != 0)
        co_await keepOwnerOnly(path, file);

    // Any outcome other than absent or read must come with a problem text, since this is
    // dereferenced below.
    std::optional<QString> damage = file.problem;
    if (file.outcome == blocking::PrivateFileRead::Outcome::read) {
        try {
            // An incomplete session returns none from here and its file stays in place; only a
            // throw leads to the move.
            co_return sessionFromFile(file.content);
        } catch (const std::exception &error) {
            damage = errorText(error);
        }
    }
    // A session that cannot be read is no session: the person signs in again. The file stays, out of the
    // way, for whoever wants to see what went wrong.
    auto moveAside = [path] { return blocking::moveAside(path, QStringLiteral("damaged")); };
    try {
        const QString aside = co_await runOffEventLoop(std::move(moveAside));
        printConsoleLine(QStringLiteral("Quillmarch Recorder session file could not be read (%1); moved it "
                                        "aside to %2 and signed out.")
                             .arg(*damage, QFileInfo(aside).fileName()));
    } catch (const std::exception &error) {
        printConsoleLine(QStringLiteral("Quillmarch Recorder session file could not be read (%1) nor moved "
                                        "aside (%2); signed out.")
                             .arg(*damage, errorText(error)));
    }
    co_return std::nullopt;
}

QCoro::Task<void> SecureSessionStore::keepOwnerOnly(QString path, blocking::PrivateFileRead file) {
    // Shows the mode in the usual octal form: 420 becomes "644" and is padded to "0644".
    const QString found = QString::number(file.widerMode, 8).rightJustified(4, QLatin1Char('0'));
    if (file.narrowed) {
        printConsoleLine(QStringLiteral("Quillmarch Recorder session file was open to other users (mode %1); "
                                        "narrowed it to its owner (0600).")
                             .arg(found));
        co_return;
    }
    // Without the content there is nothing to write a copy from.
    if (file.outcome != blocking::PrivateFileRead::Outcome::read) {
        printConsoleLine(QStringLiteral("Quillmarch Recorder session file is open to other users (mode %1) "
                                        "and could not be narrowed to its owner.")
                             .arg(found));
        co_return;
    }
    // Not this user's file to change: a new owner-only copy, written beside it and renamed over it,
    // takes its place.
    auto rewrite = [path, content = file.content] {
        blocking::replaceFile(path, content, ownerOnlyFileMode);
    };
    // A failed rewrite is printed and not thrown, so the session already read can still be used.
    try {
        co_await runOffEventLoop(std::move(rewrite));
        printConsoleLine(QStringLiteral("Quillmarch Recorder session file was open to other users (mode %1); "
                                        "rewrote it for its owner only (0600).")
                             .arg(found));
    } catch (const std::exception &error) {
        printConsoleLine(QStringLiteral("Quillmarch Recorder session file is open to other users (mode %1) "
                                        "and could not be rewritten for its owner: %2")
                             .arg(found, errorText(error)));
    }
}

QCoro::Task<void> SecureSessionStore::writeFallbackSession(AuthSession session) {
    const QString path = fallbackFile();
    Json json = Json::object();
    json["baseUrl"] = toStdString(session.baseUrl);
    json["token"] = toStdString(session.token);
    json["userId"] = toStdString(session.userId);
    json["email"] = toStdString(session.email);
    QByteArray content = dumpCompact(json);
    auto replace = [path, content = std::move(content)] {
        // The new copy is written beside the target before the rename, so the folder has to exist
        // first.
        blocking::makeDirectories(QFileInfo(path).absolutePath());
        blocking::replaceFile(path, content, ownerOnlyFileMode);
    };
    co_await runOffEventLoop(std::move(replace));
}

QCoro::Task<void> SecureSessionStore::deleteFallbackSession() {
    // A failure is not caught here: write() answers it by writing the file, while clear() passes
    // it to the caller.
    co_await removeFileIfPresent(fallbackFile());
}

} // namespace quillmarch
