/*
 * Serves one accepted socket at a time per thread for an httplib server, answering up to a fixed
 * number of requests on it before closing. process_and_close_socket keeps a Connection on its
 * stack, reads and writes through a ConnectionStream, and publishes the Connection in a
 * thread-local pointer. Code running on that thread during a request can then reach it through
 * currentConnection, to drop the connection or to have it closed after the answer. Those calls
 * only set flags or shut the socket down; the loop acts on the flags and does the closing.
 */
#include "connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

namespace devservice {

namespace {

constexpr int kMaxRequestsPerConnection = 100;
constexpr std::chrono::milliseconds kIdleTimeout{5000};
// Applies to each single wait for the socket, not to a whole request, so a slow transfer that
// keeps moving is not cut off.
constexpr std::chrono::milliseconds kReadWriteTimeout{30000};
constexpr std::chrono::milliseconds kLingerTimeout{2000};
constexpr int kPollSliceMs = 100;

// Set only while process_and_close_socket is serving on this thread; null otherwise.
thread_local Connection *t_current = nullptr;

// True means that the next call on the socket will not block, not that it will succeed: poll also
// counts a hang-up or an error as a result. A timeout and a failed poll both give false. A signal
// restarts the wait with the full timeout.
bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd entry{fd, events, 0};
    int result;
    do {
        result = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    } while (result < 0 && errno == EINTR);
    return result > 0;
}

void describeAddress(const sockaddr_storage &address, std::string &ip, int &port) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size());
        port = ntohs(v6.sin6_port);
    } else {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size());
        port = ntohs(v4.sin_port);
    }
    ip = text.data();
}

// A buffered socket stream that also keeps the bytes of the header block it hands to httplib.
class ConnectionStream final : public httplib::Stream {
public:
    explicit ConnectionStream(Connection &connection)
        : m_connection(connection) {}

    bool hasBufferedBytes() const { return m_begin < m_end; }

    // Buffered bytes are checked first because poll cannot see data already taken from the socket.
    bool is_readable() const override {
        return hasBufferedBytes() || waitFor(m_connection.fd, POLLIN, kReadWriteTimeout);
    }

    bool is_writable() const override {
        return !m_connection.dropped && waitFor(m_connection.fd, POLLOUT, kReadWriteTimeout);
    }

    // Returns what is at hand, at most `size`: with 10 bytes buffered and 64 asked for, it gives
    // 10 without touching the socket. 0 means the client closed its side; -1 means a timeout, an
    // error or a dropped connection.
    ssize_t read(char *ptr, size_t size) override {
        if (m_connection.dropped)
            return -1;
        if (!hasBufferedBytes()) {
            if (!waitFor(m_connection.fd, POLLIN, kReadWriteTimeout))
                return -1;
            const ssize_t received = ::recv(m_connection.fd, m_buffer.data(), m_buffer.size(), 0);
            if (received <= 0)
                return received;
            m_begin = 0;
            m_end = static_cast<size_t>(received);
        }
        const size_t count = std::min(size, m_end - m_begin);
        std::memcpy(ptr, m_buffer.data() + m_begin, count);
        m_begin += count;
        keepHeaderBytes(ptr, count);
        return static_cast<ssize_t>(count);
    }

    // Sends everything or returns -1. A partial send continues from where it stopped, and the
    // dropped flag is looked at again before each piece.
    ssize_t write(const char *ptr, size_t size) override {
        size_t sent = 0;
        while (sent < size) {
            if (!is_writable())
                return -1;
            // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and end
            // the process.
            const ssize_t written = ::send(m_connection.fd, ptr + sent, size - sent, MSG_NOSIGNAL);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return -1;
            sent += static_cast<size_t>(written);
        }
        return static_cast<ssize_t>(sent);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        ::getpeername(m_connection.fd, reinterpret_cast<sockaddr *>(&address), &length);
        describeAddress(address, ip, port);
    }

    void get_local_ip_and_port(std::string &ip, int &port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        ::getsockname(m_connection.fd, reinterpret_cast<sockaddr *>(&address), &length);
        describeAddress(address, ip, port);
    }

    socket_t socket() const override { return m_connection.fd; }

private:
    // httplib reads the header block one byte at a time, so what it has read up to the blank line is
    // exactly the head of the current request.
    void keepHeaderBytes(const char *ptr, size_t count) {
        if (m_connection.headComplete)
            return;
        m_connection.head.append(ptr, count);
        // Searches the whole head, since the four bytes of the blank line arrive in separate
        // calls.
        if (m_connection.head.find("\r\n\r\n") != std::string::npos)
            m_connection.headComplete = true;
    }

    Connection &m_connection;
    std::array<char, 64 * 1024> m_buffer{};
    // Unread bytes lie from m_begin up to m_end. They may belong to the next request, which is why
    // one stream serves the whole connection.
    size_t m_begin = 0;
    size_t m_end = 0;
};

// Reads and throws away what the client still sends, for a while, so that closing a connection with
// unread request bytes does not reset it before the client has read the answer.
void lingeringClose(int fd) {
    ::shutdown(fd, SHUT_WR);
    // Two limits apply: 2 seconds in all, and 100 ms without new data.
    const auto deadline = std::chrono::steady_clock::now() + kLingerTimeout;
    std::array<char, 64 * 1024> sink{};
    while (std::chrono::steady_clock::now() < deadline &&
           waitFor(fd, POLLIN, std::chrono::milliseconds(kPollSliceMs))) {
        if (::recv(fd, sink.data(), sink.size(), 0) <= 0)
            break;
    }
}

} // namespace

// Outside a served connection the caller gets a per-thread spare, so the reference is always
// valid.
Connection &currentConnection() {
    static thread_local Connection detached;
    return t_current ? *t_current : detached;
}

// Shuts the socket down but leaves the descriptor open, so its number cannot be reused while the
// serving loop still holds it. The flag makes later reads and writes fail at once.
void dropCurrentConnection() {
    Connection &connection = currentConnection();
    connection.dropped = true;
    if (connection.fd >= 0)
        ::shutdown(connection.fd, SHUT_RDWR);
}

// The header tells the client, and the flag ends the serving loop. Call it on the thread that
// handles the request.
void closeAfterResponse(httplib::Response &response) {
    currentConnection().closeAfterResponse = true;
    response.set_header("Connection", "close");
}

bool DevServer::process_and_close_socket(socket_t sock) {
    Connection connection;
    connection.fd = sock;
    ConnectionStream stream(connection);
    t_current = &connection;

    for (int served = 0; served < kMaxRequestsPerConnection; ++served) {
        // Wait for the next request in short slices so that a stopping server is noticed quickly.
        bool readable = stream.hasBufferedBytes();
        // 50 slices of 100 ms make up the 5 second idle limit. The wait is skipped when the next
        // request is already buffered.
        for (auto waited = std::chrono::milliseconds(0); !readable && waited < kIdleTimeout;
             waited += std::chrono::milliseconds(kPollSliceMs)) {
            if (svr_sock_ == INVALID_SOCKET)
                break;
            readable = waitFor(sock, POLLIN, std::chrono::milliseconds(kPollSliceMs));
        }
        if (!readable)
            break;

        // One Connection spans all requests, so the per-request fields are reset here. `dropped`
        // is not, because a drop is final.
        connection.head.clear();
        connection.headComplete = false;
        connection.closeAfterResponse = false;
        connection.logIndex = -1;
        connection.answerDelayMs = 0;
        bool connectionClosed = false;
        // True when `served` is 99, the hundredth request, so httplib is told to close after it.
        const bool lastRequest = served + 1 == kMaxRequestsPerConnection;
        const bool ok = process_request(stream, lastRequest, connectionClosed, nullptr);
        if (!ok || connectionClosed || connection.dropped || connection.closeAfterResponse)
            break;
    }

    // Cleared before `connection` goes out of scope, or the thread would keep a dangling pointer.
    t_current = nullptr;
    if (connection.closeAfterResponse && !connection.dropped)
        lingeringClose(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
}

} // namespace devservice
