/*
 * Asks the login manager over D-Bus for an inhibitor lock and keeps the file descriptor it answers
 * with in a move-only owner. takeLoginInhibitor is a coroutine that suspends while the reply is
 * pending and reports each outcome in the answer it returns: a held lock with the name of its
 * giver, or a failure text. Closing the descriptor gives the lock up, so releasing, overwriting or
 * destroying a LoginInhibitLock ends its hold.
 */
#include "linux_host/login_inhibit.h"

#include "platform/console.h"

#include <QCoroDBusPendingCall>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace quillmarch::linux_host {

namespace {

const QString kLoginService = QStringLiteral("org.freedesktop.login1");
const QString kLoginPath = QStringLiteral("/org/freedesktop/login1");
const QString kLoginManager = QStringLiteral("org.freedesktop.login1.Manager");

} // namespace

QString powerHoldReason() {
    return QStringLiteral("Recording a tabletop session");
}

QString powerHoldOwner() {
    return QStringLiteral("Quillmarch Recorder");
}

LoginInhibitLock::LoginInhibitLock(int descriptor)
    : m_descriptor(descriptor) {}

LoginInhibitLock::~LoginInhibitLock() {
    release();
}

LoginInhibitLock::LoginInhibitLock(LoginInhibitLock &&other) noexcept
    : m_descriptor(std::exchange(other.m_descriptor, -1)) {}

LoginInhibitLock &LoginInhibitLock::operator=(LoginInhibitLock &&other) noexcept {
    if (this != &other) {
        // Closes the lock held so far: overwriting its number would leave that descriptor open
        // with nothing left to close it.
        release();
        m_descriptor = std::exchange(other.m_descriptor, -1);
    }
    return *this;
}

void LoginInhibitLock::release() {
    // The member becomes -1 before the close, so a second release, or the destructor after an
    // explicit one, does nothing. Descriptor 0 counts as held.
    if (m_descriptor >= 0)
        ::close(std::exchange(m_descriptor, -1));
}

QCoro::Task<LoginInhibitAnswer> takeLoginInhibitor(QDBusConnection bus, QString what, QString mode) {
    LoginInhibitAnswer answer;
    if (!bus.isConnected()) {
        answer.failure = QStringLiteral("no system bus");
        answer.absent = true;
        co_return answer;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kLoginService, kLoginPath, kLoginManager, QStringLiteral("Inhibit"));
    // Inhibit takes what, who, why and mode in this order. All four are strings, so D-Bus would
    // not notice two of them swapped.
    call << what << powerHoldOwner() << powerHoldReason() << mode;
    QDBusPendingCall pending = bus.asyncCall(call);
    const QDBusMessage reply = co_await pending;
    if (reply.type() == QDBusMessage::ErrorMessage) {
        const QDBusError error(reply);
        answer.absent = error.type() == QDBusError::ServiceUnknown ||
                        error.type() == QDBusError::Disconnected ||
                        error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
        answer.failure = withoutControlCharacters(error.message());
        co_return answer;
    }
    const QVariantList arguments = reply.arguments();
    if (arguments.size() != 1 || !arguments.first().canConvert<QDBusUnixFileDescriptor>()) {
        answer.failure = QStringLiteral("the login manager answered without a lock");
        co_return answer;
    }
    const auto descriptor = arguments.first().value<QDBusUnixFileDescriptor>();
    // Our own copy: the lock must not depend on when the reply's copies go away.
    const int own = descriptor.isValid() ? ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 3) : -1;
    // The copy is numbered 3 or higher, clear of the standard streams. An invalid descriptor and a
    // failed duplication both arrive here as -1.
    if (own < 0) {
        answer.failure = QStringLiteral("the login manager's lock could not be kept");
        co_return answer;
    }
    answer.lock = LoginInhibitLock(own);
    answer.owner = reply.service();
    co_return answer;
}

} // namespace quillmarch::linux_host
