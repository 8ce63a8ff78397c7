#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace quillmarch::testing {

// An HTTP server on 127.0.0.1 for the exchanges the stand-in service cannot stage, such as taking a whole
// body and never answering. It serves one connection at a time on a thread of its own and does with each
// what the test's script says, with blocking calls that give up when the server stops.
class LoopbackHttpServer {
public:
    class Connection {
    public:
        explicit Connection(int socket, const std::atomic<bool> &stopping)
            : m_socket(socket)
            , m_stopping(stopping) {}
        ~Connection();
        Connection(const Connection &) = delete;
        Connection &operator=(const Connection &) = delete;

        // Reads the request line and headers; answers the Content-Length, -1 without one.
        qint64 readHead();
        // Reads `bytes` of the body (fewer when the peer closes or the server stops), `chunk` bytes at a
        // time with `pause` after each read; answers how many arrived.
        qint64 readBody(qint64 bytes, qint64 chunk = 1024 * 1024,
                        std::chrono::milliseconds pause = std::chrono::milliseconds(0));
        // False once the peer has gone or the server stops.
        bool write(const QByteArray &bytes);
        // Writes `bytes` up to `times` times, `pause` after each, or until the peer goes or the server stops:
        // an answer that keeps coming.
        void trickle(const QByteArray &bytes, std::chrono::milliseconds pause, int times);
        // Ends the connection with a reset instead of an orderly close.
        void reset();
        // Does nothing with the connection until the server stops.
        void hold();

    private:
        bool waitReadable();

        int m_socket;
        const std::atomic<bool> &m_stopping;
        QByteArray m_pending;
    };

    using Script = std::function<void(Connection &)>;

    explicit LoopbackHttpServer(Script script);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer &) = delete;
    LoopbackHttpServer &operator=(const LoopbackHttpServer &) = delete;

    // "http://127.0.0.1:PORT" followed by `path`.
    QString url(const QString &path = QStringLiteral("/upload")) const;

private:
    void serve();

    Script m_script;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

} // namespace quillmarch::testing
