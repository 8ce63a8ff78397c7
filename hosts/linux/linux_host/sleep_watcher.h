#pragma once

#include "linux_host/login_inhibit.h"

#include <QCoroTask>
#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>

#include <functional>

namespace quillmarch::linux_host {

// Hears from the login manager when the machine goes to sleep and wakes up again, and while watching holds
// a "delay" lock on sleep so that the before-sleep hook can finish first: the lock is let go only when the
// hook's task completes (or fails), and the login manager then suspends. The login manager itself waits no
// longer than its own limit (a few seconds by default), so the hook has to be quick. After waking the lock is
// taken again and the after-wake hook runs, always after the before-sleep hook of that sleep has finished.
// Without a login manager nothing happens and nothing is printed.
class SleepWatcher : public QObject, protected QDBusContext {
    Q_OBJECT

public:
    using BeforeSleep = std::function<QCoro::Task<void>()>;
    using AfterWake = std::function<void()>;

    SleepWatcher(BeforeSleep beforeSleep, AfterWake afterWake,
                 QDBusConnection systemBus = QDBusConnection::systemBus(), QObject *parent = nullptr);
    ~SleepWatcher() override;

    // Watches (takes the delay lock, runs the hooks) while set.
    void setWatching(bool watching);
    bool holdsDelay() const { return m_delay.isHeld(); }

Q_SIGNALS:
    void delayTaken();
    // The login manager gave no lock (not there, or refused); emitted at every such attempt.
    void delayUnavailable();
    // The before-sleep hook has finished and the delay lock is let go.
    void readyToSleep();
    // The after-wake hook has run.
    void woke();

private Q_SLOTS:
    void onPrepareForSleep(bool sleeping);

private:
    QCoro::Task<void> takeDelay();
    QCoro::Task<void> prepareForSleep();
    void wake();

    BeforeSleep m_beforeSleep;
    AfterWake m_afterWake;
    QDBusConnection m_bus;
    bool m_watching = false;
    bool m_taking = false;
    // The before-sleep hook of the current sleep is running / has run and its wake has not come yet.
    bool m_inHook = false;
    bool m_asleep = false;
    bool m_wokeDuringHook = false;
    bool m_reportedRefusal = false;
    // Only the login manager that gave us the lock is believed: anyone on the system bus may send a signal.
    QString m_loginOwner;
    LoginInhibitLock m_delay;
};

} // namespace quillmarch::linux_host
