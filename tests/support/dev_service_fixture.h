#pragma once

#include "models/auth_session.h"
#include "platform/json.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <utility>

namespace quillmarch::testing {

// quillmarch-dev-service from the build, run as a child process on a free loopback port with a data
// directory of its own, for as long as the fixture lives. Its test switches (/__dev/...) are reached
// synchronously over plain sockets, so a test can arrange and inspect the service between awaits.
class DevServiceFixture {
public:
    using Headers = QList<std::pair<QByteArray, QByteArray>>;

    struct Response {
        int status = 0; // 0: no answer at all
        Headers headers;
        QByteArray body;

        QByteArray header(const QByteArray &name) const;
        Json json() const;
    };

    // Starts the service with these extra command-line arguments; throws std::runtime_error (which fails
    // the test) when it does not come up. The switch helpers below throw the same way on any answer but 200.
    explicit DevServiceFixture(const QStringList &arguments = {});
    // Stops it with SIGTERM.
    ~DevServiceFixture();
    DevServiceFixture(const DevServiceFixture &) = delete;
    DevServiceFixture &operator=(const DevServiceFixture &) = delete;

    // "http://127.0.0.1:PORT": the web app root.
    QString baseUrl() const { return m_baseUrl; }
    // baseUrl() + "/api": the root of every API path.
    QString apiBaseUrl() const { return m_baseUrl + QStringLiteral("/api"); }
    QString token() const { return m_token; }
    QString dataDirectory() const { return m_dataDir.path(); }
    // A signed-in session against the stand-in.
    AuthSession session() const;

    // SIGTERM, then the exit code (-1 when it did not exit normally).
    int stop();

    // One HTTP/1.1 exchange on a connection of its own, waited for synchronously.
    Response send(const QByteArray &method, const QString &target, const QByteArray &body = {},
                  const Headers &headers = {}) const;
    // Writes these exact bytes (a whole request) and reads until the service closes the connection.
    Response sendRaw(const QByteArray &request) const;

    // GET /__dev/state.
    Json state() const;
    // GET /__dev/requests: the latest requests (not to /__dev) with method, target, headers in order, body
    // and status.
    Json requests() const;
    void clearRequests() const;
    // POST /__dev/faults with the rule.
    void addFault(const Json &rule) const;
    // A rule that passes POST /api/chapters/upload-url through untouched. A rule's path is a prefix, so a
    // rule for "/api/chapters" added after this one only reaches POST /api/chapters.
    static Json passUploadUrl();
    void clearFaults() const;
    void setChapterStatus(const QString &chapterId, const QString &status) const;
    // DELETE /__dev/chapters/{id}: the service no longer has that chapter.
    void deleteChapter(const QString &chapterId) const;
    void revoke() const;

private:
    // Sends a test switch request and insists on 200.
    Response devSwitch(const QByteArray &method, const QString &path, const Json &body = nullptr) const;

    QTemporaryDir m_dataDir;
    QProcess m_process;
    QString m_host;
    quint16 m_port = 0;
    QString m_baseUrl;
    QString m_token = QStringLiteral("dev-token");
};

} // namespace quillmarch::testing
