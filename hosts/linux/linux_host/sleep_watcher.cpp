#include "linux_host/sleep_watcher.h"

#include "platform/console.h"
#include "platform/detach.h"

#include <QDBusMessage>
#include <QPointer>

#include <exception>
#include <utility>

namespace quillmarch::linux_host {

SleepWatcher::SleepWatcher(BeforeSleep beforeSleep, AfterWake afterWake, QDBusConnection systemBus,
                           QObject *parent)
    : QObject(parent)
    , m_beforeSleep(std::move(beforeSleep))
    , m_afterWake(std::move(afterWake))
    , m_bus(std::move(systemBus)) {
    // Matched by path and interface only: naming the service would make Qt look its owner up and wait for
    // the answer. The sender is checked against the login manager that answered the lock instead.
    if (m_bus.isConnected()) {
        m_bus.connect(QString(), QStringLiteral("/org/freedesktop/login1"),
                      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                      this, SLOT(onPrepareForSleep(bool)));
    }
}

SleepWatcher::~SleepWatcher() = default;

void SleepWatcher::setWatching(bool watching) {
    m_watching = watching;
    if (!watching) {
        // While the before-sleep hook runs the lock stays: letting it go is what lets the machine sleep.
        if (!m_inHook)
            m_delay.release();
        return;
    }
    if (!m_delay.isHeld() && !m_taking && !m_inHook && !m_asleep)
        detach(takeDelay(), QStringLiteral("Asking to hear of sleep"));
}

QCoro::Task<void> SleepWatcher::takeDelay() {
    QPointer self(this);
    m_taking = true;
    LoginInhibitAnswer answer =
        co_await takeLoginInhibitor(m_bus, QStringLiteral("sleep"), QStringLiteral("delay"));
    if (!self)
        co_return;
    m_taking = false;
    if (!answer.lock.isHeld()) {
        if (!answer.absent && !m_reportedRefusal) {
            m_reportedRefusal = true;
            qWarning("The recorder will not hear before the computer sleeps: %s",
                     qUtf8Printable(answer.failure));
        }
        Q_EMIT delayUnavailable();
        co_return;
    }
    m_loginOwner = answer.owner;
    // Watching ended, or sleep began, while the answer was on its way: the lock is let go with `answer`.
    if (!m_watching || m_inHook || m_asleep)
        co_return;
    m_delay = std::move(answer.lock);
    Q_EMIT delayTaken();
}

void SleepWatcher::onPrepareForSleep(bool sleeping) {
    if (!calledFromDBus() || m_loginOwner.isEmpty() || message().service() != m_loginOwner)
        return;
    if (sleeping) {
        if (!m_watching || m_inHook || m_asleep)
            return;
        detach(prepareForSleep(), QStringLiteral("Getting ready for sleep"));
        return;
    }
    if (m_inHook) {
        // The login manager stopped waiting for us: the wake is handled once the hook is done.
        m_wokeDuringHook = true;
        return;
    }
    if (m_asleep)
        wake();
}

QCoro::Task<void> SleepWatcher::prepareForSleep() {
    QPointer self(this);
    m_inHook = true;
    m_asleep = true;
    m_wokeDuringHook = false;
    try {
        if (m_beforeSleep) {
            auto hook = m_beforeSleep();
            co_await std::move(hook);
        }
    } catch (const std::exception &error) {
        // The machine sleeps all the same; holding it up would not make the hook succeed.
        qWarning("Getting ready for sleep failed: %s",
                 qUtf8Printable(withoutControlCharacters(QString::fromUtf8(error.what()))));
    } catch (...) {
        qWarning("Getting ready for sleep failed.");
    }
    if (!self)
        co_return;
    m_inHook = false;
    m_delay.release();
    Q_EMIT readyToSleep();
    if (std::exchange(m_wokeDuringHook, false))
        wake();
}

void SleepWatcher::wake() {
    m_asleep = false;
    setWatching(m_watching);
    if (m_afterWake)
        m_afterWake();
    Q_EMIT woke();
}

} // namespace quillmarch::linux_host
