/*
 * Starts a private dbus-daemon and puts objects on it that answer Inhibit calls, keeping what they
 * granted for the test to inspect. Each fake claims its object path and service name through its
 * own FakeServiceConnection while it is constructed, so the daemon must be up by then; isServing()
 * tells whether that worked. Portal and session manager releases arrive as D-Bus calls. A login
 * lock is released by closing a pipe, which a thread per lock notices and reports through atomics.
 */
#include "support/fake_power_services.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QSignalSpy>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmarch::testing {

namespace {

// Qt hands back the existing connection when a name is reused, so each fake needs a name of its
// own.
int nextConnection = 0;

// Waits until the read end reaches end of file or `stop` becomes readable.
void watchLock(FakeLoginManager::Lock *lock, int stop, std::string marker) {
    char buffer[64];
    for (;;) {
        // The wait has no timeout; the byte written by ~FakeLoginManager ends it for locks that
        // are still held.
        pollfd fds[2] = {{lock->readEnd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        // Checked before the lock's pipe, so a lock still held at teardown ends its thread without
        // being counted as released.
        if (fds[1].revents)
            return;
        if (fds[0].revents) {
            const ssize_t got = ::read(lock->readEnd, buffer, sizeof buffer);
            // A read of 0 means that the last copy of the write end is gone, duplicates in other
            // processes included. Interrupted reads go round again.
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                struct stat info {};
                // The marker is looked up before closed is set, so a test that sees closed can
                // already rely on markerAtClose.
                lock->markerAtClose = !marker.empty() && ::stat(marker.c_str(), &info) == 0;
                lock->closed = true;
                return;
            }
        }
    }
}

} // namespace

PrivateBus::PrivateBus() {
    // With --nofork the QProcess is the daemon itself, so terminate() reaches it. Descriptor 1 is
    // its standard output, from which the address line is read below.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                    QStringLiteral("--print-address=1")});
    if (!m_daemon.waitForStarted())
        return;
    if (!QTest::qWaitFor([this] { return m_daemon.canReadLine(); }, 10'000))
        return;
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
    m_daemon.terminate();
    m_daemon.waitForFinished();
}

FakeServiceConnection::FakeServiceConnection(const QString &address, const QString &serviceName)
    : m_connectionName(QStringLiteral("fake-%1").arg(++nextConnection))
    , m_serviceName(serviceName)
    , m_bus(QDBusConnection::connectToBus(address, m_connectionName)) {}

FakeServiceConnection::~FakeServiceConnection() {
    if (m_bus.isConnected())
        m_bus.unregisterService(m_serviceName);
    QDBusConnection::disconnectFromBus(m_connectionName);
}

// The object goes on the bus before the name is claimed, so a client that sees the service appear
// finds the object already there.
bool FakeServiceConnection::claim(const QString &path, QObject *object) {
    return m_bus.isConnected() && m_bus.registerObject(path, object, QDBusConnection::ExportAllSlots) &&
           m_bus.registerService(m_serviceName);
}

FakePortal::FakePortal(const QString &address)
    : m_connection(address, QStringLiteral("org.freedesktop.portal.Desktop")) {
    m_serving = m_connection.claim(QStringLiteral("/org/freedesktop/portal/desktop"), this);
}

FakePortal::~FakePortal() = default;

int FakePortal::releases() const {
    int closed = 0;
    for (const Call &call : m_calls)
        closed += call.request->closed ? 1 : 0;
    return closed;
}

QDBusObjectPath FakePortal::Inhibit(const QString &window, uint flags, const QVariantMap &options) {
    auto request = std::make_unique<FakePortalRequest>();
    // Numbered by the calls so far: the first request ends in t0, the second in t1, so no two
    // share a path.
    const QString path =
        QStringLiteral("/org/freedesktop/portal/desktop/request/1_1/t%1").arg(m_calls.size());
    m_connection.bus().registerObject(path, request.get(), QDBusConnection::ExportAllSlots);
    // The recorded call only borrows the request. m_requests owns it for the life of the fake,
    // which keeps releases() valid after Close.
    m_calls.push_back({window, flags, options, request.get()});
    m_requests.push_back(std::move(request));
    return QDBusObjectPath(path);
}

FakeLoginManager::FakeLoginManager(const QString &address, QString refusal)
    : m_connection(address, QStringLiteral("org.freedesktop.login1"))
    , m_refusal(std::move(refusal)) {
    if (::pipe2(m_stop, O_CLOEXEC) != 0)
        return;
    // A lock travels to its holder as a file descriptor, so a connection that cannot pass
    // descriptors counts as not serving.
    m_serving =
        m_connection.bus().connectionCapabilities().testFlag(QDBusConnection::UnixFileDescriptorPassing) &&
        m_connection.claim(QStringLiteral("/org/freedesktop/login1"), this);
}

FakeLoginManager::~FakeLoginManager() {
    // One byte wakes all the watchers, because they poll this pipe without reading from it and it
    // stays readable.
    if (m_stop[1] >= 0)
        (void)::write(m_stop[1], "x", 1);
    for (const auto &lock : m_locks) {
        // Joined before the read end is closed, since the thread may still be polling that
        // descriptor.
        if (lock->watcher.joinable())
            lock->watcher.join();
        ::close(lock->readEnd);
    }
    for (int end : m_stop) {
        if (end >= 0)
            ::close(end);
    }
}

void FakeLoginManager::sendPrepareForSleep(bool sleeping) {
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("PrepareForSleep"));
    signal << sleeping;
    m_connection.bus().send(signal);
}

std::vector<FakeLoginManager::Lock *> FakeLoginManager::locks(const QString &what,
                                                              const QString &mode) const {
    std::vector<Lock *> matching;
    for (const auto &lock : m_locks) {
        if (lock->what == what && lock->mode == mode)
            matching.push_back(lock.get());
    }
    return matching;
}

int FakeLoginManager::releases(const QString &what, const QString &mode) const {
    int closed = 0;
    for (const Lock *lock : locks(what, mode))
        closed += lock->closed ? 1 : 0;
    return closed;
}

QDBusUnixFileDescriptor FakeLoginManager::Inhibit(const QString &what, const QString &who, const QString &why,
                                                  const QString &mode) {
    // sendErrorReply already answers the caller, so the empty descriptor returned after it is not
    // sent as a second reply.
    if (!m_refusal.isEmpty()) {
        sendErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"), m_refusal);
        return {};
    }
    int ends[2];
    // O_CLOEXEC keeps child processes from inheriting the write end across exec; an inherited copy
    // would hold the lock open after its holder let go.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        sendErrorReply(QDBusError::Failed, QStringLiteral("no pipe"));
        return {};
    }
    auto lock = std::make_unique<Lock>();
    lock->what = what;
    lock->who = who;
    lock->why = why;
    lock->mode = mode;
    lock->readEnd = ends[0];
    // The thread keeps a raw pointer, which stays valid when the unique_ptr moves into m_locks. It
    // gets a copy of the marker path, so a later setMarkerPath does not affect this lock.
    lock->watcher = std::thread(watchLock, lock.get(), m_stop[0], m_markerPath);
    m_locks.push_back(std::move(lock));
    // The answer carries its own copy; ours goes, so that only the holder keeps the lock.
    QDBusUnixFileDescriptor handed(ends[1]);
    ::close(ends[1]);
    return handed;
}

FakeSessionManager::FakeSessionManager(const QString &address)
    : m_connection(address, QStringLiteral("org.gnome.SessionManager")) {
    m_serving = m_connection.claim(QStringLiteral("/org/gnome/SessionManager"), this);
}

uint FakeSessionManager::Inhibit(const QString &appId, uint toplevel, const QString &reason, uint flags) {
    // Calls are not removed, so cookies do not repeat: 1000 for the first, 1001 for the second.
    const uint cookie = 1000 + uint(m_calls.size());
    m_calls.push_back({appId, toplevel, reason, flags, cookie});
    return cookie;
}

void FakeSessionManager::Uninhibit(uint cookie) {
    m_released.push_back(cookie);
}

void flushFrom(QDBusConnection receiver, QDBusConnection sender) {
    // Addressed to the sender's unique name, so the reply comes from the same connection as the
    // earlier messages and the bus keeps them in order.
    const QDBusMessage ping =
        QDBusMessage::createMethodCall(sender.baseService(), QStringLiteral("/"),
                                       QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    // Asynchronous, so that the event loop run by the spy can deliver the earlier messages while
    // the reply is awaited.
    QDBusPendingCallWatcher watcher(receiver.asyncCall(ping));
    // The watcher's answer is delivered through the event queue behind everything that came before it.
    QSignalSpy answered(&watcher, &QDBusPendingCallWatcher::finished);
    answered.wait(10'000);
}

} // namespace quillmarch::testing
