#pragma once

#include <QCoroTask>
#include <QDBusConnection>
#include <QString>

namespace quillmarch::linux_host {

// What the desktop is told when it asks why the recorder holds off sleep.
QString powerHoldReason();
// The name the recorder goes by in the desktop's list of what holds off sleep.
QString powerHoldOwner();

// One lock of the login manager: held while its descriptor is open. The kernel closes the descriptor when
// the process ends however it ends, so a crashed recorder never keeps the machine awake.
class LoginInhibitLock {
public:
    LoginInhibitLock() = default;
    // Takes ownership of the descriptor.
    explicit LoginInhibitLock(int descriptor);
    ~LoginInhibitLock();
    LoginInhibitLock(LoginInhibitLock &&other) noexcept;
    LoginInhibitLock &operator=(LoginInhibitLock &&other) noexcept;
    LoginInhibitLock(const LoginInhibitLock &) = delete;
    LoginInhibitLock &operator=(const LoginInhibitLock &) = delete;

    bool isHeld() const { return m_descriptor >= 0; }
    void release();

private:
    int m_descriptor = -1;
};

struct LoginInhibitAnswer {
    LoginInhibitLock lock;
    // The login manager's unique name on the bus, when it answered with a lock.
    QString owner;
    // Why there is no lock (empty when there is one).
    QString failure;
    // No login manager is there at all (no bus, or nobody owns its name): nothing worth a word.
    bool absent = false;
};

// Asks the login manager on `bus` for an inhibitor lock of the kind `what` ("sleep", "sleep:idle") in
// `mode` ("block" or "delay"), without waiting on the event loop.
QCoro::Task<LoginInhibitAnswer> takeLoginInhibitor(QDBusConnection bus, QString what, QString mode);

} // namespace quillmarch::linux_host
