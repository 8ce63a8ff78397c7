/*
 * Composes the text of each error type. Constructors put their prefix or pattern around the
 * caller's words and hand the result to Error, which keeps it both as QString and as UTF-8. Types
 * with a message() accessor also store the bare message, so callers can read it without the
 * prefix.
 */
#include "platform/errors.h"

#include <utility>

namespace quillmarch {

// The UTF-8 copy is made once and kept, because what() returns a pointer into it that must stay
// valid as long as the error does.
Error::Error(QString text)
    : m_text(std::move(text))
    , m_utf8(m_text.toStdString()) {}

UnsupportedOperationError::UnsupportedOperationError(const QString &message)
    : Error(QStringLiteral("Unsupported operation: ") + message)
    , m_message(message) {}

StateError::StateError(const QString &message)
    : Error(QStringLiteral("Bad state: ") + message)
    , m_message(message) {}

// Both values go into one arg() call, so a "%1" inside the message is not taken for a placeholder.
FormatError::FormatError(const QString &message, const QString &source)
    : Error(source.isEmpty() ? QStringLiteral("Format error: ") + message
                             : QStringLiteral("Format error: %1: %2").arg(message, source)) {}

TypeError::TypeError(const QString &message)
    : Error(QStringLiteral("Type error: ") + message) {}

MissingPluginError::MissingPluginError(const QString &method, const QString &channel)
    : Error(QStringLiteral("No implementation found for method %1 on channel %2").arg(method, channel)) {}

// The base is initialised first, so the text is composed before code and message are moved from.
PlatformError::PlatformError(QString code, QString message, QVariant details)
    : Error(QStringLiteral("Platform error %1: %2").arg(code, message))
    , m_code(std::move(code))
    , m_message(std::move(message))
    , m_details(std::move(details)) {}

namespace {
// The first that is available wins: message, status, kind. An empty message with status 503 gives
// "HTTP request failed with status 503".
QString httpErrorText(HttpRequestError::Kind kind, std::optional<int> statusCode, const QString &message) {
    if (!message.isEmpty())
        return message;
    if (statusCode)
        return QStringLiteral("HTTP request failed with status %1").arg(*statusCode);
    return QStringLiteral("HTTP request failed: ") + HttpRequestError::kindName(kind);
}
} // namespace

// message() stays empty when the caller gave none; only text() and what() carry the fallback
// wording.
HttpRequestError::HttpRequestError(Kind kind, std::optional<int> statusCode, QString message,
                                   QString retryAfter)
    : Error(httpErrorText(kind, statusCode, message))
    , m_kind(kind)
    , m_statusCode(statusCode)
    , m_message(std::move(message))
    , m_retryAfter(std::move(retryAfter)) {}

QString HttpRequestError::kindName(Kind kind) {
    switch (kind) {
    case Kind::ConnectionFailure:
        return QStringLiteral("connection failure");
    case Kind::ConnectTimeout:
        return QStringLiteral("connect time-out");
    case Kind::SendTimeout:
        return QStringLiteral("send time-out");
    case Kind::ReceiveTimeout:
        return QStringLiteral("receive time-out");
    case Kind::StatusError:
        return QStringLiteral("status error");
    case Kind::Other:
        break;
    }
    return QStringLiteral("other");
}

FileSystemError::FileSystemError(const QString &operation, const QString &path, const QString &reason)
    : Error(QStringLiteral("Cannot %1 %2: %3").arg(operation, path, reason)) {}

// No prefix is added: the caller's message is the whole text.
DamagedSegmentError::DamagedSegmentError(const QString &message)
    : Error(message) {}

DatabaseError::DatabaseError(const QString &message)
    : Error(QStringLiteral("Database error: ") + message) {}

} // namespace quillmarch
