/*
 * Turns controller signals into calls to the desktop's notification service over D-Bus. Upload
 * messages and changed warnings both go through notify(), which drops the text while the window is
 * active and otherwise sends it without waiting. The reply comes back later through a watcher and
 * ends either in posted() or in a console line. A missing bus and a failed call share one flag, so
 * whichever comes first is the only one reported.
 */
#include "linux_host/desktop_notifier.h"

#include "controllers/recorder_controller.h"
#include "platform/console.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QVariantMap>

namespace quillmarch::linux_host {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

bool applicationIsActive() {
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

} // namespace

DesktopNotifier::DesktopNotifier(std::function<bool()> windowIsActive, QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , m_windowIsActive(windowIsActive ? std::move(windowIsActive) : applicationIsActive)
    , m_bus(std::move(bus)) {}

void DesktopNotifier::followUploads(RecorderController &controller) {
    connect(&controller, &RecorderController::backgroundUploadEnded, this,
            [this](RecorderController::BackgroundUploadOutcome, const QString &message) { notify(message); });
}

void DesktopNotifier::followWarnings(RecorderController &controller) {
    // The lambda may hold the controller by reference because the connection ends when the
    // controller is destroyed.
    connect(&controller, &RecorderController::messagesChanged, this, [this, &controller] {
        const QString warning = controller.warningMessage().value_or(QString());
        if (warning == m_lastWarning)
            return;
        // The text is remembered before notify() decides whether to post, so a warning that
        // appeared while the window was active is not posted later when the same text is signalled
        // again. An empty text is remembered too: "muted", "muted", "", "muted" calls notify() for
        // the first and the last.
        m_lastWarning = warning;
        if (!warning.isEmpty())
            notify(warning);
    });
}

void DesktopNotifier::notify(const QString &text) {
    if (m_windowIsActive())
        return;
    if (!m_bus.isConnected()) {
        reportUnavailable(QStringLiteral("no session bus"));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // The desktop entry's name lets the desktop group these under the recorder and use its icon.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("quillmarch-recorder")}};
    // The order and the exact types form the D-Bus signature of Notify, hence the explicit uint
    // and int. Zero replaces no earlier notification, and -1 leaves the display time to the
    // service.
    call << QStringLiteral("Quillmarch Recorder") << uint(0) << QStringLiteral("quillmarch-recorder")
         << QStringLiteral("Quillmarch Recorder") << text << QStringList() << hints << int(-1);
    // No service answers when nobody is there to start it; waiting for that must not hold anything up.
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    // The watcher is a child of this object, so it also goes away if the notifier is destroyed
    // before the reply arrives.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        const QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError()) {
            reportUnavailable(reply.error().message());
            return;
        }
        Q_EMIT posted(reply.value());
    });
}

void DesktopNotifier::reportUnavailable(const QString &reason) {
    if (m_reportedUnavailable)
        return;
    m_reportedUnavailable = true;
    printConsoleLine(QStringLiteral("Desktop notifications are not available: ") + reason);
}

} // namespace quillmarch::linux_host
