#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

namespace quillmarch {
class HostMessenger;
}

namespace quillmarch::linux_host {

inline constexpr char appChannelName[] = "quillmarch/app";
inline constexpr char appEventChannelName[] = "quillmarch/app/events";

// Serves "quillmarch/app": opening URLs with the desktop's default handler, restarting the app, and the
// app's deep links: the one it was started with is handed over once through "consumePendingAuthCallback",
// later ones arrive as {"url": ...} events.
class AppChannel : public QObject {
    Q_OBJECT

public:
    // Starts the new instance (program, arguments) and returns whether it started.
    using Launcher = std::function<bool(const QString &program, const QStringList &arguments)>;
    // What this instance holds that a restarted one must be able to take (the single-instance socket):
    // given up before the new instance starts, taken back if it does not.
    using InstanceHook = std::function<void()>;

    // arguments: the process's arguments, the program first.
    AppChannel(HostMessenger &messenger, QStringList arguments, QObject *parent = nullptr);
    ~AppChannel() override;

    // The defaults start a detached process and quit the application; tests replace them.
    void setLauncher(Launcher launcher) { m_launcher = std::move(launcher); }
    void setQuit(std::function<void()> quit) { m_quit = std::move(quit); }
    void setInstanceHooks(InstanceHook release, InstanceHook reclaim) {
        m_releaseInstance = std::move(release);
        m_reclaimInstance = std::move(reclaim);
    }

    // A link that reached this process while it runs (from a second instance). Until the system has asked
    // for the pending link, links are kept for that answer; afterwards each becomes an event.
    void deliverLink(const QString &link);

    QCoro::Task<QVariant> handle(QString method, QVariant arguments);

private:
    QVariant consumePendingLink();
    void restartApp();

    HostMessenger &m_messenger;
    QStringList m_arguments;
    QStringList m_pendingLinks;
    bool m_pendingConsumed = false;
    Launcher m_launcher;
    std::function<void()> m_quit;
    InstanceHook m_releaseInstance;
    InstanceHook m_reclaimInstance;
};

} // namespace quillmarch::linux_host
