#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>

namespace quillmarch {
class RecorderController;
}

namespace quillmarch::linux_host {

// Posts desktop notifications through the freedesktop notifications service on the session bus, for news a
// user who is looking at another window should hear of. Posting never blocks; without a session bus or a
// notifications service nothing is shown, and that is said once on the console, not at every attempt.
class DesktopNotifier : public QObject {
    Q_OBJECT

public:
    // windowIsActive: whether the recorder's window is the active one; notifications are then left to the
    // window's own messages. The default asks the application's state. bus: the session bus by default.
    explicit DesktopNotifier(std::function<bool()> windowIsActive = {},
                             QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);

    // Posts `text` under the application's name, unless the window is active.
    void notify(const QString &text);
    // Posts the message of every upload of this controller that ends in the background: finished, failed,
    // or waiting for the network.
    void followUploads(RecorderController &controller);
    // Posts each new warning of this controller (a silent or muted microphone) by the window's own rule:
    // a text once, and the same text again only after it was cleared.
    void followWarnings(RecorderController &controller);

Q_SIGNALS:
    // The notifications service took one (tests follow the asynchronous answer with it).
    void posted(uint id);

private:
    void reportUnavailable(const QString &reason);

    std::function<bool()> m_windowIsActive;
    QDBusConnection m_bus;
    bool m_reportedUnavailable = false;
    QString m_lastWarning;
};

} // namespace quillmarch::linux_host
