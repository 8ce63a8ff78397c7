#include "linux_host/single_instance.h"

#include "linux_host/app_links.h"
#include "platform/console.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

namespace quillmarch::linux_host {

namespace {

constexpr int connectTimeoutMs = 1000;
constexpr int answerTimeoutMs = 5000;
constexpr qsizetype maximumRequestBytes = 16 * 1024;

} // namespace

SingleInstance::SingleInstance(QString directory, QObject *parent)
    : QObject(parent)
    , m_directory(directory.isEmpty() ? defaultDirectory() : std::move(directory)) {}

SingleInstance::~SingleInstance() {
    release();
}

QString SingleInstance::defaultDirectory() {
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return QDir(runtime).filePath(QStringLiteral("quillmarch-recorder"));
}

QString SingleInstance::socketPath() const {
    return QDir(m_directory).filePath(QStringLiteral("instance"));
}

bool SingleInstance::isListening() const {
    return m_server && m_server->isListening();
}

SingleInstance::Claim SingleInstance::claim(const QString &link) {
    if (!securePrivateDirectory()) {
        printConsoleLine(
            QStringLiteral("Linux host: the folder %1 is not private to this user; running without "
                           "single-instance link hand-off.")
                .arg(m_directory));
        return Claim::Unavailable;
    }
    // Two processes starting together must not both find no listener and then remove each other's socket.
    QLockFile lock(QDir(m_directory).filePath(QStringLiteral("instance.lock")));
    lock.tryLock(3000);
    if (handOff(link))
        return Claim::HandedOff;
    return listen() ? Claim::Primary : Claim::Unavailable;
}

void SingleInstance::release() {
    if (!m_server)
        return;
    m_server->close();
    delete m_server;
    m_server = nullptr;
}

bool SingleInstance::reclaim() {
    return securePrivateDirectory() && listen();
}

bool SingleInstance::securePrivateDirectory() const {
    if (!QDir().mkpath(m_directory))
        return false;
    const QByteArray native = QFile::encodeName(m_directory);
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    if ((info.st_mode & 0077) != 0 && ::chmod(native.constData(), 0700) != 0)
        return false;
    return true;
}

bool SingleInstance::handOff(const QString &link) const {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(connectTimeoutMs))
        return false;
    const QByteArray request =
        link.isEmpty() ? QByteArrayLiteral("activate\n") : "link " + link.toUtf8() + '\n';
    socket.write(request);
    socket.waitForBytesWritten(answerTimeoutMs);
    QByteArray answer;
    while (!answer.contains('\n') && socket.waitForReadyRead(answerTimeoutMs))
        answer += socket.readAll();
    if (!answer.startsWith("ok")) {
        printConsoleLine(QStringLiteral("Linux host: the running instance did not confirm the hand-off."));
    }
    // Someone is listening, so this process must not become a second instance either way.
    return true;
}

bool SingleInstance::listen() {
    release();
    // Nothing answered on the socket: whatever is left there belongs to a process that is gone.
    QLocalServer::removeServer(socketPath());
    auto *server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(socketPath())) {
        printConsoleLine(QStringLiteral("Linux host: cannot listen for links: ") + server->errorString());
        delete server;
        return false;
    }
    connect(server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    m_server = server;
    return true;
}

void SingleInstance::onNewConnection() {
    while (QLocalSocket *socket = m_server ? m_server->nextPendingConnection() : nullptr) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readRequest(socket); });
        // A client that never finishes its line is dropped.
        QTimer::singleShot(answerTimeoutMs, socket, [socket] { socket->abort(); });
        readRequest(socket);
    }
}

void SingleInstance::readRequest(QLocalSocket *socket) {
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > maximumRequestBytes)
            socket->abort();
        return;
    }
    const QString line = QString::fromUtf8(socket->readLine(maximumRequestBytes)).trimmed();
    socket->write("ok\n");
    socket->flush();
    socket->disconnectFromServer();
    if (line == QLatin1String("activate")) {
        Q_EMIT activationRequested();
    } else if (line.startsWith(QLatin1String("link "))) {
        const QString link = line.mid(5).trimmed();
        if (isAppLink(link))
            Q_EMIT linkReceived(link);
    }
}

} // namespace quillmarch::linux_host
