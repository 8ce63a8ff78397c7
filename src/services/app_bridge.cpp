/*
 * Carries commands to the host over one channel and turns its link events into Qt signals. A
 * command the host has no handler for comes back as an absent reply, which each method translates
 * in its own way: an error for opening and restarting, no link for the pending one. Pending links
 * and link events both pass through parseLink, so they are read by the same rules.
 */
#include "services/app_bridge.h"

#include "platform/codec_reader.h"
#include "platform/errors.h"
#include "services/host_channels.h"

#include <utility>

namespace quillmarch {

AppBridge::AppBridge(HostMessenger &messenger, QObject *parent)
    : QObject(parent)
    , m_methods(messenger, hostchannels::app)
    , m_events(messenger, hostchannels::appEvents) {
    connect(m_events.broadcastSource(), &EventSink::eventSent, this, &AppBridge::handleEvent);
}

QString AppBridge::openExternalUrlUnsupportedMessage() {
    return QStringLiteral("The current platform cannot open external links yet.");
}

QString AppBridge::restartUnsupportedMessage() {
    return QStringLiteral("Restart is not supported on this platform.");
}

QUrl AppBridge::parseLink(const QString &text) {
    const QUrl link(text, QUrl::TolerantMode);
    if (!link.isValid())
        throw FormatError(QStringLiteral("Invalid URI"));
    return link;
}

// Takes the text by value, because the coroutine's frame must own it across the await. Only an
// absent reply is an error; what a handler answers is not looked at.
QCoro::Task<void> AppBridge::openExternalUrl(QString url) {
    const QVariantMap arguments{{QStringLiteral("url"), url}};
    const auto reply = co_await m_methods.invokeIfHandled(QStringLiteral("openExternalUrl"), arguments);
    if (!reply)
        throw UnsupportedOperationError(openExternalUrlUnsupportedMessage());
}

QCoro::Task<void> AppBridge::openExternalUrl(const QUrl &url) {
    return openExternalUrl(url.toString(QUrl::FullyEncoded));
}

QCoro::Task<void> AppBridge::restartApp() {
    const auto reply = co_await m_methods.invokeIfHandled(QStringLiteral("restartApp"));
    if (!reply)
        throw UnsupportedOperationError(restartUnsupportedMessage());
}

QCoro::Task<std::optional<QUrl>> AppBridge::consumePendingIncomingLink() {
    const auto reply = co_await m_methods.invokeIfHandled(QStringLiteral("consumePendingAuthCallback"));
    // A host without a handler and one with nothing pending look the same to the caller.
    if (!reply || isCodecNull(*reply))
        co_return std::nullopt;
    if (reply->typeId() != QMetaType::QString)
        throw TypeError(QStringLiteral("the pending link must be text or null"));
    const QString text = reply->toString();
    if (text.isEmpty())
        co_return std::nullopt;
    co_return parseLink(text);
}

void AppBridge::handleEvent(const QVariant &event) {
    if (event.typeId() != QMetaType::QVariantMap)
        return;
    const QVariantMap payload = event.toMap();
    // Errors raised while reading the event become a signal here, as a slot has no caller to catch
    // them.
    try {
        const std::optional<QString> url = optionalTextEntry(payload, QStringLiteral("url"));
        if (!url || url->isEmpty()) {
            throw StateError(QStringLiteral("Unsupported app bridge event payload: ") +
                             codecValueText(payload));
        }
        const QUrl link = parseLink(*url);
        Q_EMIT incomingLink(link);
    } catch (const Error &error) {
        Q_EMIT incomingLinkError(error.text());
    }
}

} // namespace quillmarch
