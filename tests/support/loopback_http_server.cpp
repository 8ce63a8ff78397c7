/*
 * Listens on a loopback port picked by the system and runs the test's script on each accepted
 * connection, one at a time on a single thread. A script usually calls readHead first, which
 * leaves surplus bytes in m_pending, and then readBody, which uses those before receiving more.
 * Waiting is done in short slices that watch the stopping flag, so the destructor can join the
 * thread while a client is idle.
 */
#include "support/loopback_http_server.h"

#include <QtGlobal>

#include <algorithm>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillmarch::testing {

namespace {

// How often blocked calls look whether the server is stopping.
constexpr int kPollMs = 50;

// A hang-up or socket error also counts as ready; the recv or send that follows reports it. False
// means that the server is stopping or poll failed.
bool waitFor(int socket, short events, const std::atomic<bool> &stopping) {
    while (!stopping) {
        pollfd watched{socket, events, 0};
        const int ready = ::poll(&watched, 1, kPollMs);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
    return false;
}

} // namespace

LoopbackHttpServer::Connection::~Connection() {
    if (m_socket >= 0)
        ::close(m_socket);
}

bool LoopbackHttpServer::Connection::waitReadable() {
    return waitFor(m_socket, POLLIN, m_stopping);
}

qint64 LoopbackHttpServer::Connection::readHead() {
    char buffer[4096];
    while (!m_pending.contains("\r\n\r\n")) {
        if (!waitReadable())
            return -1;
        const ssize_t got = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (got <= 0)
            return -1;
        m_pending.append(buffer, got);
    }
    // The blank line stays in the head, so even the last header is followed by the line break that
    // ends its value below.
    const qsizetype end = m_pending.indexOf("\r\n\r\n") + 4;
    const QByteArray head = m_pending.left(end).toLower();
    m_pending.remove(0, end);
    // The leading line break ties the match to the start of a header line, so "X-Content-Length:"
    // is not taken for it. Lower-casing the head makes any spelling match.
    const qsizetype at = head.indexOf("\r\ncontent-length:");
    if (at < 0)
        return -1;
    const qsizetype valueStart = at + qsizetype(qstrlen("\r\ncontent-length:"));
    return head.mid(valueStart, head.indexOf("\r\n", valueStart) - valueStart).trimmed().toLongLong();
}

// Takes at most chunk bytes per receive, pausing after each to imitate a slow reader. With 10
// bytes wanted, chunk 4 and nothing pending, the limits are 4, 4 and 2 if each receive is full.
// The result is short if the client closes or the server stops.
qint64 LoopbackHttpServer::Connection::readBody(qint64 bytes, qint64 chunk, std::chrono::milliseconds pause) {
    qint64 read = std::min<qint64>(m_pending.size(), bytes);
    m_pending.remove(0, read);
    QByteArray buffer(chunk, Qt::Uninitialized);
    while (read < bytes && waitReadable()) {
        const ssize_t got = ::recv(m_socket, buffer.data(), size_t(std::min<qint64>(chunk, bytes - read)), 0);
        if (got <= 0)
            break;
        read += got;
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
    }
    return read;
}

bool LoopbackHttpServer::Connection::write(const QByteArray &bytes) {
    qsizetype written = 0;
    while (written < bytes.size() && waitFor(m_socket, POLLOUT, m_stopping)) {
        // MSG_NOSIGNAL turns a vanished client into an error return; otherwise SIGPIPE could end
        // the test process.
        const ssize_t sent =
            ::send(m_socket, bytes.constData() + written, size_t(bytes.size() - written), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        written += sent;
    }
    return written == bytes.size();
}

void LoopbackHttpServer::Connection::trickle(const QByteArray &bytes, std::chrono::milliseconds pause,
                                             int times) {
    for (int time = 0; time < times && !m_stopping && write(bytes); ++time) {
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
    }
}

void LoopbackHttpServer::Connection::reset() {
    // Lingering for zero seconds makes close() drop the connection with a reset instead of an
    // orderly end.
    const linger abort{1, 0};
    ::setsockopt(m_socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(m_socket);
    // Keeps the destructor from closing the same descriptor number again.
    m_socket = -1;
}

void LoopbackHttpServer::Connection::hold() {
    while (!m_stopping)
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
}

LoopbackHttpServer::LoopbackHttpServer(Script script)
    : m_script(std::move(script)) {
    // The port is left at 0 so that the system picks a free one, which getsockname then reports.
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 8) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        qFatal("the loopback server cannot listen");
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // The flag ends the waits, and the listener is closed only after the join because serve()
    // polls it until then.
    m_stopping = true;
    m_thread.join();
    ::close(m_listener);
}

QString LoopbackHttpServer::url(const QString &path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
}

void LoopbackHttpServer::serve() {
    while (waitFor(m_listener, POLLIN, m_stopping)) {
        const int socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            continue;
        Connection connection(socket, m_stopping);
        // The connection closes when the script returns, and only then is the next client
        // accepted.
        m_script(connection);
    }
}

} // namespace quillmarch::testing
