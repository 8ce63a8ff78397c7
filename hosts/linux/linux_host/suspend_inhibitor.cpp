/*
 * Asks three D-Bus services in turn, in one coroutine, for a hold against automatic suspend and
 * stops at the first that grants it. While that attempt runs, setWanted only records the wish, and
 * take compares the wish with the outcome once it has a hold. The hold keeps the token its own way
 * needs for being undone: a request path, a lock or a cookie. letGo is the one place that undoes
 * it, for release, the destructor and an attempt that outlived its object.
 */
#include "linux_host/suspend_inhibitor.h"

#include "platform/console.h"
#include "platform/detach.h"

#include <QCoroDBusPendingCall>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

#include <utility>

namespace quillmarch::linux_host {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalInhibit = QStringLiteral("org.freedesktop.portal.Inhibit");
const QString kPortalRequest = QStringLiteral("org.freedesktop.portal.Request");
// Serves both as the service name and as the interface name in the calls below.
const QString kSessionManager = QStringLiteral("org.gnome.SessionManager");
const QString kSessionManagerPath = QStringLiteral("/org/gnome/SessionManager");
// The "suspend" flag of both the portal and the session manager: neither logout, user switching nor idle
// (the idle flag would also keep the screen from locking).
constexpr uint kSuspendFlag = 4;

// Also called for replies that are no error but have the wrong shape, hence the fixed text at the
// end. The message comes from another process, so control characters are taken out before it
// reaches the log.
QString errorOf(const QDBusMessage &reply) {
    if (reply.type() == QDBusMessage::ErrorMessage)
        return withoutControlCharacters(reply.errorMessage().isEmpty() ? reply.errorName()
                                                                       : reply.errorMessage());
    return QStringLiteral("an answer of the wrong type");
}

} // namespace

SuspendInhibitor::SuspendInhibitor(QDBusConnection sessionBus, QDBusConnection systemBus, QObject *parent)
    : QObject(parent)
    , m_sessionBus(std::move(sessionBus))
    , m_systemBus(std::move(systemBus)) {}

SuspendInhibitor::~SuspendInhibitor() {
    // An answer still awaited is let go by the awaiting task when it comes.
    letGo(m_sessionBus, std::move(m_hold));
}

void SuspendInhibitor::setWanted(bool wanted) {
    m_wanted = wanted;
    // A second attempt started here could win a second hold, and m_hold has room for one. Wanted,
    // not wanted and wanted again during one attempt therefore ends with a single hold.
    if (m_taking)
        return;
    // A failed attempt leaves the way at None, so the next setWanted(true) asks all three services
    // again.
    if (wanted && m_hold.way == Way::None)
        detach(take(), QStringLiteral("Holding off automatic suspend"));
    else if (!wanted && m_hold.way != Way::None)
        release();
}

QCoro::Task<void> SuspendInhibitor::take() {
    QPointer self(this);
    // Copies: the answers may come after this object is gone, and what they hold must then be let go.
    const QDBusConnection sessionBus = m_sessionBus;
    const QDBusConnection systemBus = m_systemBus;
    // Set before the first co_await, so that a setWanted arriving while this coroutine is
    // suspended sees the attempt.
    m_taking = true;
    QStringList failures;
    Hold hold;

    {
        QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalInhibit,
                                                           QStringLiteral("Inhibit"));
        call << QString() << kSuspendFlag << QVariantMap{{QStringLiteral("reason"), powerHoldReason()}};
        QDBusPendingCall pending = sessionBus.asyncCall(call);
        const QDBusMessage reply = co_await pending;
        const QVariantList arguments = reply.arguments();
        // The shape is checked before the value is read. An error, a missing argument or another
        // type counts as a failure, and the next service is asked.
        if (reply.type() == QDBusMessage::ReplyMessage && arguments.size() == 1 &&
            arguments.first().canConvert<QDBusObjectPath>()) {
            hold.way = Way::Portal;
            hold.portalRequest = arguments.first().value<QDBusObjectPath>();
        } else {
            failures.append(QStringLiteral("desktop portal: ") + errorOf(reply));
        }
    }
    // If the object went away during the wait, no further service is asked and control falls
    // through to the clean-up below.
    if (self && hold.way == Way::None) {
        LoginInhibitAnswer answer =
            co_await takeLoginInhibitor(systemBus, QStringLiteral("sleep:idle"), QStringLiteral("block"));
        if (answer.lock.isHeld()) {
            hold.way = Way::LoginManager;
            hold.loginLock = std::move(answer.lock);
        } else {
            failures.append(QStringLiteral("login manager: ") + answer.failure);
        }
    }
    if (self && hold.way == Way::None) {
        QDBusMessage call = QDBusMessage::createMethodCall(kSessionManager, kSessionManagerPath,
                                                           kSessionManager, QStringLiteral("Inhibit"));
        // The uint(0) matters: a plain 0 would be sent as a signed integer and would not match the
        // unsigned argument the session manager's method takes.
        call << QStringLiteral("quillmarch-recorder") << uint(0) << powerHoldReason() << kSuspendFlag;
        QDBusPendingCall pending = sessionBus.asyncCall(call);
        const QDBusMessage reply = co_await pending;
        const QVariantList arguments = reply.arguments();
        if (reply.type() == QDBusMessage::ReplyMessage && arguments.size() == 1 &&
            arguments.first().typeId() == QMetaType::UInt) {
            hold.way = Way::SessionManager;
            hold.sessionCookie = arguments.first().toUInt();
        } else {
            failures.append(QStringLiteral("session manager: ") + errorOf(reply));
        }
    }

    // No member may be touched here. letGo is static and works on the copied bus, and it does
    // nothing when no service granted a hold.
    if (!self) {
        letGo(sessionBus, std::move(hold));
        co_return;
    }
    // Cleared before unavailable() is emitted, so a listener that answers with setWanted(true)
    // starts a new attempt instead of only recording the wish.
    m_taking = false;
    if (hold.way == Way::None) {
        if (!m_reportedUnavailable) {
            m_reportedUnavailable = true;
            // A log message, not a console line: standard output may be another program's data (the harness
            // prints its events there as JSON lines).
            const QString line = QStringLiteral("Automatic suspend is not held off while recording (") +
                                 failures.join(QStringLiteral("; ")) + QLatin1Char(')');
            // Passed as an argument, not as the format, because a service's error text may contain
            // percent signs.
            qInfo("%s", qUtf8Printable(line));
        }
        Q_EMIT unavailable();
        co_return;
    }
    // Nothing is overwritten: take starts only while no hold is kept, and m_taking kept other
    // attempts out.
    m_hold = std::move(hold);
    const Way way = m_hold.way;
    Q_EMIT held(way);
    // A listener told of the hold may have let this object go.
    if (self && !m_wanted)
        release();
}

void SuspendInhibitor::release() {
    // Read first, because the exchange resets m_hold. The hold is emptied before the signal, so a
    // listener already sees way() as None.
    const Way way = m_hold.way;
    letGo(m_sessionBus, std::exchange(m_hold, Hold{}));
    Q_EMIT released(way);
}

void SuspendInhibitor::letGo(QDBusConnection sessionBus, Hold hold) {
    switch (hold.way) {
    case Way::None:
        return;
    case Way::Portal: {
        // Nothing waits for the answer: a portal that is gone has let go already.
        sessionBus.send(QDBusMessage::createMethodCall(kPortalService, hold.portalRequest.path(),
                                                       kPortalRequest, QStringLiteral("Close")));
        return;
    }
    case Way::LoginManager:
        hold.loginLock.release();
        return;
    case Way::SessionManager: {
        QDBusMessage call = QDBusMessage::createMethodCall(kSessionManager, kSessionManagerPath,
                                                           kSessionManager, QStringLiteral("Uninhibit"));
        call << hold.sessionCookie;
        sessionBus.send(call);
        return;
    }
    }
}

} // namespace quillmarch::linux_host
