#include "services/secure_session_store.h"

#include "platform/app_paths.h"
#include "platform/background.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/json.h"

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
        throw FormatError(QStringLiteral("the session file is not valid JSON (at byte %1)").arg(error.byte));
    } catch (const nlohmann::json::exception &) {
        throw FormatError(QStringLiteral("the session file is not valid JSON"));
    }
}

} // namespace

SecureSessionStore::SecureSessionStore(KeychainStore &keychain)
    : m_keychain(keychain) {}

QCoro::Task<std::optional<AuthSession>> SecureSessionStore::read() {
    const std::array<QString, 4> keys{SessionKeychainKeys::baseUrl, SessionKeychainKeys::token,
                                      SessionKeychainKeys::userId, SessionKeychainKeys::email};
    std::array<std::optional<QString>, 4> values;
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
    } else if (values[0] && values[1] && values[2] && values[3]) {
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
        co_await deleteFallbackSession();
    } catch (const std::exception &error) {
        failure = errorText(error);
    }
    if (!failure)
        co_return;

    printConsoleLine(
        QStringLiteral("Quillmarch Recorder secure storage write failed, falling back to file: ") + *failure);
    // A keychain write that stopped part-way can leave this session's first fields beside an earlier
    // session's others: a complete set that read() would prefer to the file written below. Removing the
    // items lets the file speak; a keychain that refuses this too most likely refuses reads as well.
    if (!keychainWritten) {
        try {
            co_await m_keychain.deleteAll();
        } catch (const std::exception &) {
        }
    }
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
    co_await deleteFallbackSession();
}

QString SecureSessionStore::fallbackFile() {
    return applicationSupportPath(fallbackFileName);
}

QCoro::Task<std::optional<AuthSession>> SecureSessionStore::readFallbackSession() {
    const QString path = fallbackFile();
    auto readIfPresent = [path]() -> std::optional<QByteArray> {
        if (!blocking::isFile(path))
            return std::nullopt;
        return blocking::readFile(path);
    };
    const std::optional<QByteArray> content = co_await runOffEventLoop(std::move(readIfPresent));
    if (!content)
        co_return std::nullopt;

    const Json json = parseSessionFile(*content);
    if (!json.is_object())
        throw FormatError(QStringLiteral("the session file does not hold a JSON object"));
    const auto baseUrl = optionalString(json, "baseUrl");
    const auto token = optionalString(json, "token");
    const auto userId = optionalString(json, "userId");
    const auto email = optionalString(json, "email");
    if (!baseUrl || !token || !userId || !email)
        co_return std::nullopt;
    co_return AuthSession{*baseUrl, *token, *userId, *email};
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
        blocking::makeDirectories(QFileInfo(path).absolutePath());
        blocking::replaceFile(path, content, ownerOnlyFileMode);
    };
    co_await runOffEventLoop(std::move(replace));
}

QCoro::Task<void> SecureSessionStore::deleteFallbackSession() {
    co_await removeFileIfPresent(fallbackFile());
}

} // namespace quillmarch
