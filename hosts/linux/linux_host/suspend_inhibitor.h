#pragma once

#include "linux_host/login_inhibit.h"

#include <QCoroTask>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>

namespace quillmarch::linux_host {

// Holds off the desktop's automatic suspend of an idle machine while wanted, and only that: the screen
// still locks and blanks, and the person can still suspend the machine. It asks, in this order, the
// desktop portal (session bus), the login manager (system bus, an "idle sleep" lock), and the desktop's own
// session manager (session bus), and keeps the first that answers. Every call is asynchronous; without a
// bus or any of the three one line is printed, once, and nothing else happens.
class SuspendInhibitor : public QObject {
    Q_OBJECT

public:
    enum class Way { None, Portal, LoginManager, SessionManager };
    Q_ENUM(Way)

    explicit SuspendInhibitor(QDBusConnection sessionBus = QDBusConnection::sessionBus(),
                              QDBusConnection systemBus = QDBusConnection::systemBus(),
                              QObject *parent = nullptr);
    ~SuspendInhibitor() override;

    // Takes the hold when wanted and none is held or being asked for; lets it go when not wanted. A change
    // while an answer is awaited is settled when the answer comes.
    void setWanted(bool wanted);
    // How the hold is held now (None while none is).
    Way way() const { return m_hold.way; }

Q_SIGNALS:
    void held(quillmarch::linux_host::SuspendInhibitor::Way way);
    void released(quillmarch::linux_host::SuspendInhibitor::Way way);
    // None of the three answered with a hold (emitted at every such attempt; printed only once).
    void unavailable();

private:
    struct Hold {
        Way way = Way::None;
        QDBusObjectPath portalRequest;
        LoginInhibitLock loginLock;
        uint sessionCookie = 0;
    };

    QCoro::Task<void> take();
    void release();
    static void letGo(QDBusConnection sessionBus, Hold hold);

    QDBusConnection m_sessionBus;
    QDBusConnection m_systemBus;
    bool m_wanted = false;
    bool m_taking = false;
    bool m_reportedUnavailable = false;
    Hold m_hold;
};

} // namespace quillmarch::linux_host
