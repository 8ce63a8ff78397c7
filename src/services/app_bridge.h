#pragma once

#include "platform/host_messenger.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

namespace quillmarch {

// Three services of the host application: opening a URL outside the application, restarting it, and
// delivering deep links. Holds no state of its own.
class AppBridge : public QObject {
    Q_OBJECT

public:
    explicit AppBridge(HostMessenger &messenger, QObject *parent = nullptr);

    // Completes once the host has handed the URL to the system. Without a handler: UnsupportedOperationError
    // "The current platform cannot open external links yet.".
    QCoro::Task<void> openExternalUrl(QString url);
    // The URL goes to the host in its fully encoded text form.
    QCoro::Task<void> openExternalUrl(const QUrl &url);
    // Without a handler: UnsupportedOperationError "Restart is not supported on this platform.".
    QCoro::Task<void> restartApp();
    // The link that arrived before the system listened. None for a null or empty reply and for a host
    // without the app channel; FormatError for text that is not a URI, TypeError for a reply that is not
    // text.
    QCoro::Task<std::optional<QUrl>> consumePendingIncomingLink();

    // How link text is read, on both the pending-link reply and link events: what QUrl accepts in tolerant
    // mode (stray spaces and percent signs are encoded) is a link; anything else throws FormatError. The
    // message does not repeat the text: a sign-in callback carries the session token.
    static QUrl parseLink(const QString &text);

    static QString openExternalUrlUnsupportedMessage();
    static QString restartUnsupportedMessage();

Q_SIGNALS:
    // Each link event of the host, in the order sent.
    void incomingLink(const QUrl &link);
    // A link event that could not be read, as the error's text form: for a map without a usable "url"
    // "Bad state: Unsupported app bridge event payload: {...}", a type error for a "url" that is not text,
    // a format error for text that is not a URI. Later links are still delivered. Events that are not maps
    // and error events of the channel are dropped silently.
    void incomingLinkError(const QString &errorText);

private:
    void handleEvent(const QVariant &event);

    MethodChannel m_methods;
    EventChannel m_events;
};

} // namespace quillmarch
