#pragma once

#include <QString>
#include <QVariant>

#include <exception>
#include <optional>
#include <string>

namespace quillmarch {

// Every failure the system raises derives from Error; what() is the error's text form, exactly as the
// user may see it.
class Error : public std::exception {
public:
    explicit Error(QString text);
    const char *what() const noexcept override { return m_utf8.c_str(); }
    QString text() const { return m_text; }

private:
    QString m_text;
    std::string m_utf8;
};

// An operation the native host does not offer on this platform.
class UnsupportedOperationError : public Error {
public:
    explicit UnsupportedOperationError(const QString &message);
    QString message() const { return m_message; }

private:
    QString m_message;
};

// A command used at a moment when it cannot work, or a stream payload that cannot be understood.
class StateError : public Error {
public:
    explicit StateError(const QString &message);
    QString message() const { return m_message; }

private:
    QString m_message;
};

// Text that should have followed a grammar (an instant, a URI) and does not.
class FormatError : public Error {
public:
    explicit FormatError(const QString &message, const QString &source = {});
};

// A required entry of an answer or event that is missing or has the wrong kind of value.
class TypeError : public Error {
public:
    explicit TypeError(const QString &message);
};

// No native handler is registered for the channel or for the method on it.
class MissingPluginError : public Error {
public:
    MissingPluginError(const QString &method, const QString &channel);
};

// The native host answered a method call with an error reply.
class PlatformError : public Error {
public:
    PlatformError(QString code, QString message = {}, QVariant details = {});
    QString code() const { return m_code; }
    QString message() const { return m_message; }
    QVariant details() const { return m_details; }

private:
    QString m_code;
    QString m_message;
    QVariant m_details;
};

// A failed HTTP exchange with the service or its storage.
class HttpRequestError : public Error {
public:
    enum class Kind { ConnectionFailure, ConnectTimeout, SendTimeout, ReceiveTimeout, StatusError, Other };

    HttpRequestError(Kind kind, std::optional<int> statusCode, QString message, QString retryAfter = {});
    Kind kind() const { return m_kind; }
    // Present exactly when a response arrived.
    std::optional<int> statusCode() const { return m_statusCode; }
    QString message() const { return m_message; }
    // The answer's Retry-After header as it came (empty without one): when the service asks to be asked
    // again. Read with retryAfterInstant (platform/retry_after.h).
    QString retryAfter() const { return m_retryAfter; }

    static QString kindName(Kind kind);

private:
    Kind m_kind;
    std::optional<int> m_statusCode;
    QString m_message;
    QString m_retryAfter;
};

// A local file operation that failed; carries the path and the operating system's reason.
class FileSystemError : public Error {
public:
    FileSystemError(const QString &operation, const QString &path, const QString &reason);
};

// A sealed segment that is gone or no longer holds the bytes that were recorded: its size or SHA-256
// differs from what was stored when it was sealed. The text names the segment.
class DamagedSegmentError : public Error {
public:
    explicit DamagedSegmentError(const QString &message);
};

// Any failure of the SQLite layer, with SQLite's own text.
class DatabaseError : public Error {
public:
    explicit DatabaseError(const QString &message);
};

} // namespace quillmarch
