#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <QList>
#include <QPointer>

#include <functional>
#include <optional>

class QLocalSocket;
class QSocketNotifier;

namespace quillmarch::linux_host {

// One running app per user session. The first process listens on a local socket in a folder private to
// the user inside XDG_RUNTIME_DIR; a later process hands its link (which carries a sign-in token, so it
// should not stay in that process's command line) to the first over that socket and exits. Separate
// runtime directories, as parallel tests have, never meet. A socket left behind by a crash is removed.
//
// Wire format on the socket: the client sends one line, "link <url>", "activate" or "command <name>". The
// running instance answers one line: "ok" to the first two; to a command "ok", "ok <text>" or
// "refused <reason>" once it has been carried out or refused. Connections from another user are closed
// unanswered (the folder is private as well; this holds even if it were not).
//
// A flood of connections must not cost the recorder its socket or the descriptors it needs to seal
// segments: at most maxIdleClients connections wait for their line at once (the oldest is dropped for a
// new one), and when the process runs out of descriptors the waiting connection is turned away through a
// descriptor kept in reserve, while the socket stays open and in place.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        // This process is the one instance: it receives links from now on.
        Primary,
        // Another instance runs and took the link: this process should exit with status 0.
        HandedOff,
        // No private socket could be set up; the process runs on alone, without link hand-off.
        Unavailable,
    };

    // directory: where the socket lives; empty means defaultDirectory().
    explicit SingleInstance(QString directory = {}, QObject *parent = nullptr);
    ~SingleInstance() override;

    // What a command sent to the running instance came to.
    struct CommandAnswer {
        bool carriedOut = false;
        // One line: the result of a command that was carried out (may be empty), or why it was not.
        QString text;
    };
    // Carries out one command in the running instance; the answer goes back to the process that sent it.
    using CommandHandler = std::function<QCoro::Task<CommandAnswer>(QString command)>;

    // Hands `link` (empty: just bring the running instance forward) to a running instance, or becomes the
    // running instance. Blocks for at most a few seconds; needs no running event loop.
    Claim claim(const QString &link);

    // Hands `link` (empty: "come forward") to a running instance and answers whether one took it. Never
    // becomes an instance itself and needs no running event loop, nor a display: a link pasted into a
    // terminal reaches a recorder that runs on a virtual display.
    bool handOff(const QString &link) const;
    // Sends a command to the running instance and waits for its answer; none when no instance is running.
    // Never becomes an instance itself and creates nothing. Needs no running event loop.
    std::optional<CommandAnswer> sendCommand(const QString &command) const;
    // Until a handler is set, commands are refused as arriving too early.
    void setCommandHandler(CommandHandler handler) { m_commandHandler = std::move(handler); }

    // Gives up the socket so that a restarted instance can take it; reclaim() takes it back if that
    // instance did not start.
    void release();
    bool reclaim();

    bool isListening() const;
    QString socketPath() const;
    // Connections that have not sent their line yet, and the most kept at once.
    int idleClients() const;
    static constexpr int maxIdleClients = 32;
    // "$XDG_RUNTIME_DIR/quillmarch-recorder" (Qt's private runtime folder when the variable is unset).
    static QString defaultDirectory();

Q_SIGNALS:
    void linkReceived(const QString &link);
    // A second start without a link: the running instance should come to the front.
    void activationRequested();

private:
    bool securePrivateDirectory() const;
    // The folder exists, is this user's and no one else's: what a client checks before trusting the socket.
    bool isPrivateDirectory() const;
    // Sends one request line to the running instance and returns its answer line, waiting up to answerWaitMs
    // for it (empty when none came); nothing when no instance listens.
    std::optional<QByteArray> exchange(const QByteArray &request, int answerWaitMs) const;
    bool listen();
    void acceptPending();
    void adopt(int descriptor);
    void closeListener();
    void readRequest(QLocalSocket *socket);
    QCoro::Task<void> answerCommand(QLocalSocket *socket, QString command);

    QString m_directory;
    int m_listener = -1;
    // Open on /dev/null, closed for a moment when accept runs out of descriptors.
    int m_reserve = -1;
    QSocketNotifier *m_notifier = nullptr;
    // In the order they came; entries go null as their sockets go away.
    QList<QPointer<QLocalSocket>> m_idle;
    CommandHandler m_commandHandler;
};

} // namespace quillmarch::linux_host
