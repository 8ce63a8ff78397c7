/*
 * Wraps the updater's method and event channels in typed calls and one signal. The public commands
 * just build their argument map and go through command, which waits for the host and reads the
 * reply as a map. Pushed statuses skip that path and leave through statusChanged, in the same map
 * form as the replies.
 */
#include "services/desktop_update_bridge.h"

#include "platform/codec_reader.h"
#include "services/host_channels.h"

#include <utility>

namespace quillmarch {

DesktopUpdateBridge::DesktopUpdateBridge(HostMessenger &messenger, QObject *parent)
    : QObject(parent)
    , m_methods(messenger, hostchannels::updater)
    , m_events(messenger, hostchannels::updaterEvents) {
    connect(m_events.broadcastSource(), &EventSink::eventSent, this, [this](const QVariant &event) {
        if (event.typeId() != QMetaType::QVariantMap)
            return;
        Q_EMIT statusChanged(event.toMap());
    });
}

QCoro::Task<QVariantMap> DesktopUpdateBridge::configure(UpdateChannel channel, QString feedUrl) {
    return command(QStringLiteral("configure"),
                   QVariantMap{
                       {QStringLiteral("channel"), UpdateChannelWireValue::wireValue(channel)},
                       {QStringLiteral("feedUrl"), feedUrl},
                   });
}

QCoro::Task<QVariantMap> DesktopUpdateBridge::checkForUpdates(bool probeOnly) {
    return command(QStringLiteral("checkForUpdates"), QVariantMap{{QStringLiteral("probeOnly"), probeOnly}});
}

QCoro::Task<QVariantMap> DesktopUpdateBridge::installDeferredUpdate() {
    return command(QStringLiteral("installDeferredUpdate"), {});
}

QCoro::Task<QVariantMap> DesktopUpdateBridge::setInstallGuard(bool installAllowed) {
    return command(QStringLiteral("setInstallGuard"),
                   QVariantMap{{QStringLiteral("installAllowed"), installAllowed}});
}

// Method and arguments are taken by value so that they belong to the coroutine's frame. With no
// handler the result is an empty map, which callers can treat as nothing reported; errors are not
// caught here.
QCoro::Task<QVariantMap> DesktopUpdateBridge::command(QString method, QVariant arguments) {
    const auto reply = co_await m_methods.invokeIfHandled(std::move(method), std::move(arguments));
    if (!reply)
        co_return QVariantMap{};
    co_return codecMap(*reply, QStringLiteral("the updater status"));
}

} // namespace quillmarch
