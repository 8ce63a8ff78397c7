/*
 * Answers method calls on the app channel and hands links over, either as a reply or as events.
 * Links collect in a pending list until the first request for one; that request takes the oldest,
 * and the remaining and later ones go out as events. Work that runs later is tied to the object's
 * lifetime, as the channel may be gone by then.
 */
#include "linux_host/app_channel.h"

#include "linux_host/app_links.h"
#include "linux_host/url_opener.h"
#include "platform/errors.h"
#include "platform/host_messenger.h"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QUrl>

namespace quillmarch::linux_host {

namespace {

// A value that is not a string becomes an empty URL and is refused like a malformed one. So is a
// link without a scheme, such as "example/page".
QUrl urlToOpen(const QVariant &arguments) {
    const QVariant value = arguments.toMap().value(QStringLiteral("url"));
    const QUrl url(value.typeId() == QMetaType::QString ? value.toString() : QString(), QUrl::StrictMode);
    if (url.isEmpty() || !url.isValid() || url.scheme().isEmpty()) {
        throw PlatformError(QStringLiteral("INVALID_URL"),
                            QStringLiteral("The link cannot be opened: it is not a valid URL."));
    }
    return url;
}

} // namespace

AppChannel::AppChannel(HostMessenger &messenger, QStringList arguments, QObject *parent)
    : QObject(parent)
    , m_messenger(messenger)
    , m_arguments(std::move(arguments))
    , m_launcher([](const QString &program, const QStringList &args) {
        return QProcess::startDetached(program, args);
    })
    , m_quit([] { QCoreApplication::quit(); }) {
    // Queued before any delivered link, so the link the process was started with is the one the
    // first request gets.
    const QString launchLink = launchLinkFrom(m_arguments);
    if (!launchLink.isEmpty())
        m_pendingLinks.append(launchLink);
    // A call that arrives after this object is destroyed fails as a missing plugin instead of
    // reaching a dangling pointer.
    QPointer self(this);
    m_messenger.setMethodHandler(QString::fromLatin1(appChannelName),
                                 [self](QString method, QVariant arguments) -> QCoro::Task<QVariant> {
                                     if (!self)
                                         throw MissingPluginError(method,
                                                                  QString::fromLatin1(appChannelName));
                                     co_return co_await self->handle(std::move(method), std::move(arguments));
                                 });
}

AppChannel::~AppChannel() {
    m_messenger.removeMethodHandler(QString::fromLatin1(appChannelName));
}

void AppChannel::deliverLink(const QString &link) {
    if (link.isEmpty())
        return;
    if (!m_pendingConsumed) {
        m_pendingLinks.append(link);
        return;
    }
    m_messenger.eventSink(QString::fromLatin1(appEventChannelName))
        ->send(QVariantMap{{QStringLiteral("url"), link}});
}

QCoro::Task<QVariant> AppChannel::handle(QString method, QVariant arguments) {
    if (method == QLatin1String("consumePendingAuthCallback"))
        co_return consumePendingLink();
    if (method == QLatin1String("openExternalUrl")) {
        co_await openWithDesktop(urlToOpen(arguments));
        co_return QVariant();
    }
    if (method == QLatin1String("restartApp")) {
        restartApp();
        co_return QVariant();
    }
    throw MissingPluginError(method, QString::fromLatin1(appChannelName));
}

QVariant AppChannel::consumePendingLink() {
    if (m_pendingConsumed)
        return {};
    // Set before the list is checked: even when no link was waiting, this first request switches
    // deliverLink from queueing to sending events.
    m_pendingConsumed = true;
    if (m_pendingLinks.isEmpty())
        return {};
    const QString first = m_pendingLinks.takeFirst();
    // Links that came in while the system was still starting follow as events, after this answer.
    const QStringList later = std::exchange(m_pendingLinks, {});
    // With links A, B and C pending, A is returned and B then C follow from the event loop. The
    // pointer is checked for each link, in case sending one destroys this object.
    QPointer self(this);
    QTimer::singleShot(0, this, [self, later] {
        for (const QString &link : later)
            self->deliverLink(link);
    });
    return first;
}

// The order matters: the hold is released before the launch, so the new process can take it. If
// the launch fails, it is reclaimed and the error is thrown before a quit is scheduled, so this
// instance keeps running. Both hooks are optional.
void AppChannel::restartApp() {
    if (m_releaseInstance)
        m_releaseInstance();
    if (!m_launcher(QCoreApplication::applicationFilePath(), argumentsForRestart(m_arguments))) {
        if (m_reclaimInstance)
            m_reclaimInstance();
        throw PlatformError(QStringLiteral("RESTART_FAILED"),
                            QStringLiteral("A new instance could not be started."));
    }
    // Quits once the answer is on its way.
    QTimer::singleShot(0, this, [quit = m_quit] { quit(); });
}

} // namespace quillmarch::linux_host
