#include "linux_host/single_instance.h"

#include "linux_host/app_links.h"
#include "platform/console.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillmarch::linux_host {

namespace {

constexpr int connectTimeoutMs = 1000;
constexpr int answerTimeoutMs = 5000;
// A stop waits up to two seconds for the host, then saves; a start asks the host's preflight first.
constexpr int commandAnswerTimeoutMs = 30000;
constexpr qsizetype maximumRequestBytes = 16 * 1024;
// Connections the kernel queues before this process takes them; further clients retry until theirs is
// taken.
constexpr int listenBacklog = 64;
// Connections taken per wake-up, so that a flood cannot keep the event loop from everything else.
constexpr int acceptsPerWakeUp = 64;
// How long the listener rests when no descriptor is to be had even through the reserve.
constexpr int restWithoutDescriptorsMs = 100;

// Only a process of the user this instance runs as may talk to it.
bool isSameUser(const QLocalSocket *socket) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    const auto descriptor = static_cast<int>(socket->socketDescriptor());
    return descriptor >= 0 && ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
           peer.uid == ::geteuid();
}

QByteArray oneLine(const QString &text) {
    QString line = text;
    line.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    return line.toUtf8();
}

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
    return m_listener >= 0;
}

int SingleInstance::idleClients() const {
    return int(
        std::count_if(m_idle.begin(), m_idle.end(), [](const auto &socket) { return !socket.isNull(); }));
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
    if (m_listener < 0)
        return;
    closeListener();
    ::unlink(QFile::encodeName(socketPath()).constData());
}

void SingleInstance::closeListener() {
    delete m_notifier;
    m_notifier = nullptr;
    if (m_listener >= 0)
        ::close(m_listener);
    m_listener = -1;
    if (m_reserve >= 0)
        ::close(m_reserve);
    m_reserve = -1;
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

bool SingleInstance::isPrivateDirectory() const {
    struct stat info {};
    return ::lstat(QFile::encodeName(m_directory).constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & 0077) == 0;
}

std::optional<SingleInstance::CommandAnswer> SingleInstance::sendCommand(const QString &command) const {
    if (!isPrivateDirectory())
        return std::nullopt;
    const auto answer = exchange("command " + oneLine(command), commandAnswerTimeoutMs);
    if (!answer)
        return std::nullopt;
    const QString line = QString::fromUtf8(*answer);
    if (line == QLatin1String("ok"))
        return CommandAnswer{.carriedOut = true, .text = {}};
    if (line.startsWith(QLatin1String("ok ")))
        return CommandAnswer{.carriedOut = true, .text = line.mid(3)};
    if (line.startsWith(QLatin1String("refused ")))
        return CommandAnswer{.carriedOut = false, .text = line.mid(8)};
    return CommandAnswer{.carriedOut = false,
                         .text = QStringLiteral("The running Quillmarch Recorder did not answer.")};
}

std::optional<QByteArray> SingleInstance::exchange(const QByteArray &request, int answerWaitMs) const {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(connectTimeoutMs))
        return std::nullopt;
    socket.write(request + '\n');
    socket.waitForBytesWritten(answerTimeoutMs);
    QByteArray answer;
    while (!answer.contains('\n') && socket.waitForReadyRead(answerWaitMs))
        answer += socket.readAll();
    return answer.left(answer.indexOf('\n'));
}

bool SingleInstance::handOff(const QString &link) const {
    const QByteArray request = link.isEmpty() ? QByteArrayLiteral("activate") : "link " + link.toUtf8();
    const auto answer = exchange(request, answerTimeoutMs);
    if (!answer)
        return false;
    if (!answer->startsWith("ok")) {
        printConsoleLine(QStringLiteral("Linux host: the running instance did not confirm the hand-off."));
    }
    // Someone is listening, so this process must not become a second instance either way.
    return true;
}

bool SingleInstance::listen() {
    release();
    const QByteArray path = QFile::encodeName(socketPath());
    const auto fail = [this](const QString &reason) {
        printConsoleLine(QStringLiteral("Linux host: cannot listen for links: ") + reason);
        closeListener();
        return false;
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= qsizetype(sizeof address.sun_path))
        return fail(QStringLiteral("the socket path %1 is too long").arg(socketPath()));
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    // Nothing answered on the socket: whatever is left there belongs to a process that is gone.
    ::unlink(path.constData());
    // The listener is this object's own rather than a QLocalServer: that one closes itself and removes
    // its socket the first time accept fails, which running out of descriptors is enough for.
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listener < 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (::bind(m_listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::chmod(path.constData(), 0600) != 0 || ::listen(m_listener, listenBacklog) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        ::unlink(path.constData());
        return fail(reason);
    }
    m_reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    m_notifier = new QSocketNotifier(qintptr(m_listener), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SingleInstance::acceptPending);
    return true;
}

void SingleInstance::acceptPending() {
    for (int taken = 0; taken < acceptsPerWakeUp && m_listener >= 0; ++taken) {
        const int descriptor = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor >= 0) {
            adopt(descriptor);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno != EMFILE && errno != ENFILE)
            return;
        // Out of descriptors: the waiting connection is taken through the reserve and closed at once, so
        // that it neither stays queued, waking this again and again, nor costs the socket.
        if (m_reserve >= 0) {
            ::close(m_reserve);
            const int turnedAway = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (turnedAway >= 0)
                ::close(turnedAway);
            m_reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            continue;
        }
        // Not even the reserve is left: rest a moment rather than spin on a queue that cannot be taken.
        m_notifier->setEnabled(false);
        QTimer::singleShot(restWithoutDescriptorsMs, this, [this] {
            if (m_reserve < 0)
                m_reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (m_notifier)
                m_notifier->setEnabled(true);
        });
        return;
    }
}

void SingleInstance::adopt(int descriptor) {
    auto *socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(descriptor, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(descriptor);
        delete socket;
        return;
    }
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!isSameUser(socket)) {
        socket->abort();
        return;
    }
    // The oldest connection still waiting for its line makes way for this one.
    m_idle.removeIf([](const QPointer<QLocalSocket> &socket) { return socket.isNull(); });
    while (m_idle.size() >= maxIdleClients) {
        const QPointer<QLocalSocket> oldest = m_idle.takeFirst();
        if (oldest)
            oldest->abort();
    }
    m_idle.append(socket);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readRequest(socket); });
    // A client that never finishes its line is dropped.
    auto *requestTimer = new QTimer(socket);
    requestTimer->setObjectName(QStringLiteral("requestTimer"));
    requestTimer->setSingleShot(true);
    connect(requestTimer, &QTimer::timeout, socket, [socket] { socket->abort(); });
    requestTimer->start(answerTimeoutMs);
    readRequest(socket);
}

void SingleInstance::readRequest(QLocalSocket *socket) {
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > maximumRequestBytes)
            socket->abort();
        return;
    }
    const QString line = QString::fromUtf8(socket->readLine(maximumRequestBytes)).trimmed();
    // One request per connection.
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    m_idle.removeAll(socket);
    if (auto *requestTimer = socket->findChild<QTimer *>(QStringLiteral("requestTimer")))
        requestTimer->stop();
    if (line.startsWith(QLatin1String("command "))) {
        answerCommand(socket, line.mid(8).trimmed());
        return;
    }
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

QCoro::Task<void> SingleInstance::answerCommand(QLocalSocket *socket, QString command) {
    QPointer<QLocalSocket> client(socket);
    CommandAnswer answer{.carriedOut = false,
                         .text =
                             QStringLiteral("Quillmarch Recorder is still starting; try again in a moment.")};
    if (m_commandHandler) {
        // The handler may outlive this object's interest in it; keep a copy for the coroutine.
        const CommandHandler handler = m_commandHandler;
        answer = co_await handler(command);
    }
    // The client may have given up meanwhile; the command has been carried out all the same.
    if (!client || client->state() != QLocalSocket::ConnectedState)
        co_return;
    const QByteArray status = answer.carriedOut ? QByteArrayLiteral("ok") : QByteArrayLiteral("refused");
    client->write(answer.text.isEmpty() ? status + '\n' : status + ' ' + oneLine(answer.text) + '\n');
    client->flush();
    client->disconnectFromServer();
}

} // namespace quillmarch::linux_host
