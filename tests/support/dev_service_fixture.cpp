#include "support/dev_service_fixture.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTcpSocket>

#include <sys/prctl.h>

#include <csignal>
#include <stdexcept>

namespace quillmarch::testing {

namespace {
// Applies to each wait separately: starting may take this long twice (launch, then the address
// line), and so may stopping (SIGTERM, then kill).
constexpr int kStartTimeoutMs = 30'000;
constexpr int kExchangeTimeoutMs = 30'000;

[[noreturn]] void fail(const QString &message) {
    throw std::runtime_error(message.toStdString());
}
} // namespace

// The first match wins, whatever its letter case. An absent header and one with an empty value
// both come back empty.
QByteArray DevServiceFixture::Response::header(const QByteArray &name) const {
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

Json DevServiceFixture::Response::json() const {
    return parseJson(body);
}

DevServiceFixture::DevServiceFixture(const QStringList &arguments) {
    if (!m_dataDir.isValid())
        fail(QStringLiteral("cannot create a data directory for the stand-in service"));
    // Only the two-word form "--token", "abc" is recognised. A trailing "--token" without a value
    // leaves the default token in place.
    const qsizetype tokenIndex = arguments.indexOf(QStringLiteral("--token"));
    if (tokenIndex >= 0 && tokenIndex + 1 < arguments.size())
        m_token = arguments.at(tokenIndex + 1);

    m_process.setProgram(QStringLiteral(QUILLMARCH_BIN_DIR "/quillmarch-dev-service"));
    // Port 0 lets the system pick a free port, so several fixtures can run at once. That is why
    // the real port has to be read from the output.
    m_process.setArguments(QStringList{QStringLiteral("--port"), QStringLiteral("0"),
                                       QStringLiteral("--data-dir"), m_dataDir.path()} +
                           arguments);
    // Only stderr is passed on to the test's own. Stdout must stay readable here, because the
    // address line arrives on it.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A test program that crashes must not leave its service running (and holding CTest's output pipe).
    m_process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_process.start();
    if (!m_process.waitForStarted(kStartTimeoutMs))
        fail(QStringLiteral("quillmarch-dev-service did not start: ") + m_process.errorString());

    QDeadlineTimer deadline(kStartTimeoutMs);
    // A wake-up may bring only part of a line, hence the check for a whole one. The state check
    // ends the wait early when the service exits at once, rather than sitting out the timeout.
    while (!m_process.canReadLine() && !deadline.hasExpired() && m_process.state() == QProcess::Running)
        m_process.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
    static const QRegularExpression pattern(QStringLiteral("^listening on (http://(.+):(\\d+))$"));
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch())
        fail(QStringLiteral("quillmarch-dev-service did not say where it listens; it said \"%1\"").arg(line));
    m_baseUrl = match.captured(1);
    m_host = match.captured(2);
    m_port = match.captured(3).toUShort();
}

// Stopping comes first, and m_process is declared after m_dataDir, so the directory is removed
// only after the process object is gone.
DevServiceFixture::~DevServiceFixture() {
    stop();
}

AuthSession DevServiceFixture::session() const {
    return AuthSession{apiBaseUrl(), m_token, QStringLiteral("dev-user"),
                       QStringLiteral("dev@quillmarch.test")};
}

// Can be called again: once the process has ended, it only reports the stored result. Death by a
// signal counts as a crash exit and gives -1, so a normal code means that the service handled
// SIGTERM itself.
int DevServiceFixture::stop() {
    if (m_process.state() == QProcess::NotRunning)
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    m_process.terminate();
    if (!m_process.waitForFinished(kStartTimeoutMs)) {
        // SIGKILL cannot be ignored; the second wait lets QProcess collect the ended child.
        m_process.kill();
        m_process.waitForFinished(kStartTimeoutMs);
        return -1;
    }
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

DevServiceFixture::Response DevServiceFixture::send(const QByteArray &method, const QString &target,
                                                    const QByteArray &body, const Headers &headers) const {
    // "Connection: close" is essential, since sendRaw() reads until the service hangs up; a
    // connection kept open would last until the timeout. The target goes in as it is, so the
    // caller must have percent-encoded it.
    QByteArray request = method + ' ' + target.toUtf8() + " HTTP/1.1\r\nHost: " + m_host.toUtf8() + ':' +
                         QByteArray::number(m_port) + "\r\nConnection: close\r\n";
    for (const auto &[name, value] : headers)
        request += name + ": " + value + "\r\n";
    // An empty POST or PUT still states "Content-Length: 0", while a GET without a body leaves the
    // header out.
    if (!body.isEmpty() || method == "POST" || method == "PUT")
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    request += "\r\n" + body;
    return sendRaw(request);
}

DevServiceFixture::Response DevServiceFixture::sendRaw(const QByteArray &request) const {
    QTcpSocket socket;
    socket.connectToHost(m_host, m_port);
    if (!socket.waitForConnected(kExchangeTimeoutMs))
        fail(QStringLiteral("cannot connect to the stand-in service: ") + socket.errorString());
    socket.write(request);
    QByteArray received;
    QDeadlineTimer deadline(kExchangeTimeoutMs);
    // Waits in slices of 100 ms so that the deadline is looked at regularly. If it passes,
    // whatever has arrived is parsed like a finished answer.
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(100);
        received += socket.readAll();
    }
    received += socket.readAll();

    Response response;
    // Interim "100 Continue" answers come before the real one.
    while (received.startsWith("HTTP/1.1 100")) {
        // The 4 skips the blank line's "\r\n\r\n". An interim answer cut off before it leaves
        // nothing, which ends as status 0.
        const qsizetype end = received.indexOf("\r\n\r\n");
        received = end < 0 ? QByteArray() : received.mid(end + 4);
    }
    const qsizetype headEnd = received.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return response;
    // Splitting at '\n' leaves a '\r' on the lines, which trimmed() removes below.
    const QList<QByteArray> lines = received.left(headEnd).split('\n');
    const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
    // "HTTP/1.1 404 Not Found" splits at the spaces, and the second part gives 404.
    response.status = statusLine.size() > 1 ? statusLine.at(1).toInt() : 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines.at(i).indexOf(':');
        if (colon > 0)
            response.headers.append(
                {lines.at(i).left(colon).trimmed(), lines.at(i).mid(colon + 1).trimmed()});
    }
    // The bytes are kept as received: chunked encoding is not undone, and the length is not
    // compared with Content-Length.
    response.body = received.mid(headEnd + 4);
    return response;
}

DevServiceFixture::Response DevServiceFixture::devSwitch(const QByteArray &method, const QString &path,
                                                         const Json &body) const {
    // A null Json means no body and no Content-Type.
    const QByteArray payload = body.is_null() ? QByteArray() : dumpCompact(body);
    Headers headers;
    if (!payload.isEmpty())
        headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
    Response response = send(method, path, payload, headers);
    // Status 0, no usable answer, fails here too, so a test does not carry on with an arrangement
    // that never took effect.
    if (response.status != 200) {
        fail(QStringLiteral("%1 %2 answered %3: %4")
                 .arg(QString::fromLatin1(method), path)
                 .arg(response.status)
                 .arg(QString::fromUtf8(response.body)));
    }
    return response;
}

Json DevServiceFixture::state() const {
    return devSwitch("GET", QStringLiteral("/__dev/state")).json();
}

Json DevServiceFixture::requests() const {
    return devSwitch("GET", QStringLiteral("/__dev/requests")).json();
}

void DevServiceFixture::clearRequests() const {
    devSwitch("DELETE", QStringLiteral("/__dev/requests"));
}

void DevServiceFixture::addFault(const Json &rule) const {
    devSwitch("POST", QStringLiteral("/__dev/faults"), rule);
}

void DevServiceFixture::clearFaults() const {
    devSwitch("DELETE", QStringLiteral("/__dev/faults"));
}

void DevServiceFixture::setChapterStatus(const QString &chapterId, const QString &status) const {
    devSwitch("POST", QStringLiteral("/__dev/chapters/") + chapterId, Json{{"status", toStdString(status)}});
}

// The rule asks for nothing but a delay of 1 ms, so a request can match it and still get its
// ordinary answer.
Json DevServiceFixture::passUploadUrl() {
    return {{"method", "POST"}, {"path", "/api/chapters/upload-url"}, {"delayMs", 1}};
}

void DevServiceFixture::deleteChapter(const QString &chapterId) const {
    devSwitch("DELETE", QStringLiteral("/__dev/chapters/") + chapterId);
}

void DevServiceFixture::revoke() const {
    devSwitch("POST", QStringLiteral("/__dev/revoke"));
}

} // namespace quillmarch::testing
