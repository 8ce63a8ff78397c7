#pragma once

// Stand-ins for the desktop's power services on private buses: a bus daemon of the test's own, the desktop
// portal's Inhibit interface, the login manager (its locks are real pipes whose far end is watched, so a
// test sees exactly when the holder lets a lock go), and the desktop's session manager.

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace quillmarch::testing {

// A dbus-daemon of the test's own; its address is empty when it could not be started.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    QString address() const { return m_address; }

private:
    QProcess m_daemon;
    QString m_address;
};

// Owns a named connection to a private bus that serves one fake, and gives up the name and the connection
// when the fake goes away.
class FakeServiceConnection {
public:
    FakeServiceConnection(const QString &address, const QString &serviceName);
    ~FakeServiceConnection();
    FakeServiceConnection(const FakeServiceConnection &) = delete;
    FakeServiceConnection &operator=(const FakeServiceConnection &) = delete;

    QDBusConnection &bus() { return m_bus; }
    bool claim(const QString &path, QObject *object);

private:
    QString m_connectionName;
    QString m_serviceName;
    QDBusConnection m_bus;
};

class FakePortalRequest : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Request")

public:
    bool closed = false;

public Q_SLOTS:
    void Close() { closed = true; }
};

// org.freedesktop.portal.Desktop with the Inhibit interface.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Inhibit")

public:
    struct Call {
        QString window;
        uint flags = 0;
        QVariantMap options;
        FakePortalRequest *request = nullptr;
    };

    explicit FakePortal(const QString &address);
    ~FakePortal() override;

    bool isServing() const { return m_serving; }
    const std::vector<Call> &calls() const { return m_calls; }
    int takes() const { return int(m_calls.size()); }
    int releases() const;

public Q_SLOTS:
    QDBusObjectPath Inhibit(const QString &window, uint flags, const QVariantMap &options);

private:
    FakeServiceConnection m_connection;
    bool m_serving = false;
    std::vector<Call> m_calls;
    std::vector<std::unique_ptr<FakePortalRequest>> m_requests;
};

// org.freedesktop.login1 with the Manager's Inhibit method and PrepareForSleep signal. Each lock it hands
// out is the write end of a pipe; a thread per lock waits for the read end's end of file.
class FakeLoginManager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    struct Lock {
        QString what;
        QString who;
        QString why;
        QString mode;
        int readEnd = -1;
        std::atomic<bool> closed{false};
        // Whether markerPath existed at the moment the lock was let go (when a marker path was set).
        std::atomic<bool> markerAtClose{false};
        std::thread watcher;
    };

    // refusal: when not empty, every Inhibit fails with this text.
    explicit FakeLoginManager(const QString &address, QString refusal = {});
    ~FakeLoginManager() override;

    bool isServing() const { return m_serving; }
    // Locks let go are checked against this file's existence (set before the locks are taken).
    void setMarkerPath(const QString &path) { m_markerPath = path.toStdString(); }
    void sendPrepareForSleep(bool sleeping);
    QDBusConnection &bus() { return m_connection.bus(); }

    // The locks of one kind and mode, in the order they were taken.
    std::vector<Lock *> locks(const QString &what, const QString &mode) const;
    int takes(const QString &what, const QString &mode) const { return int(locks(what, mode).size()); }
    int releases(const QString &what, const QString &mode) const;

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why,
                                    const QString &mode);

private:
    FakeServiceConnection m_connection;
    QString m_refusal;
    bool m_serving = false;
    std::string m_markerPath;
    int m_stop[2] = {-1, -1};
    std::vector<std::unique_ptr<Lock>> m_locks;
};

// org.gnome.SessionManager with Inhibit and Uninhibit.
class FakeSessionManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.SessionManager")

public:
    struct Call {
        QString appId;
        uint toplevel = 0;
        QString reason;
        uint flags = 0;
        uint cookie = 0;
    };

    explicit FakeSessionManager(const QString &address);

    bool isServing() const { return m_serving; }
    const std::vector<Call> &calls() const { return m_calls; }
    int takes() const { return int(m_calls.size()); }
    int releases() const { return int(m_released.size()); }
    const std::vector<uint> &released() const { return m_released; }

public Q_SLOTS:
    uint Inhibit(const QString &appId, uint toplevel, const QString &reason, uint flags);
    void Uninhibit(uint cookie);

private:
    FakeServiceConnection m_connection;
    bool m_serving = false;
    std::vector<Call> m_calls;
    std::vector<uint> m_released;
};

// Returns once every message `receiver` was sent on `bus` before now has been handled: a round trip to the
// sender that is answered only after them.
void flushFrom(QDBusConnection receiver, QDBusConnection sender);

} // namespace quillmarch::testing
