#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace quillmarch::linux_host {

// One running app per user session. The first process listens on a local socket in a folder private to
// the user inside XDG_RUNTIME_DIR; a later process hands its link (which carries a sign-in token, so it
// should not stay in that process's command line) to the first over that socket and exits. Separate
// runtime directories, as parallel tests have, never meet. A socket left behind by a crash is removed.
//
// Wire format on the socket: the client sends one line, "link <url>" or "activate", and the running
// instance answers "ok".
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

    // Hands `link` (empty: just bring the running instance forward) to a running instance, or becomes the
    // running instance. Blocks for at most a few seconds; needs no running event loop.
    Claim claim(const QString &link);

    // Gives up the socket so that a restarted instance can take it; reclaim() takes it back if that
    // instance did not start.
    void release();
    bool reclaim();

    bool isListening() const;
    QString socketPath() const;
    // "$XDG_RUNTIME_DIR/quillmarch-recorder" (Qt's private runtime folder when the variable is unset).
    static QString defaultDirectory();

Q_SIGNALS:
    void linkReceived(const QString &link);
    // A second start without a link: the running instance should come to the front.
    void activationRequested();

private:
    bool securePrivateDirectory() const;
    bool handOff(const QString &link) const;
    bool listen();
    void onNewConnection();
    void readRequest(QLocalSocket *socket);

    QString m_directory;
    QLocalServer *m_server = nullptr;
};

} // namespace quillmarch::linux_host
