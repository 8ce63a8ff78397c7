#pragma once

#include "models/update_channel.h"
#include "platform/host_messenger.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace quillmarch {

// The door to the host's desktop updater. Every command answers with an updater status map (text keys,
// text values; the update service interprets it). An absent reply or a host without the updater gives an
// empty map and never fails; an error the host reports (PlatformError) reaches the caller unchanged.
class DesktopUpdateBridge : public QObject {
    Q_OBJECT

public:
    explicit DesktopUpdateBridge(HostMessenger &messenger, QObject *parent = nullptr);

    // {"channel": "stable" or "beta", "feedUrl": text}
    QCoro::Task<QVariantMap> configure(UpdateChannel channel, QString feedUrl);
    // {"probeOnly": boolean}; a probe must not install or restart now.
    QCoro::Task<QVariantMap> checkForUpdates(bool probeOnly);
    QCoro::Task<QVariantMap> installDeferredUpdate();
    // {"installAllowed": boolean}
    QCoro::Task<QVariantMap> setInstallGuard(bool installAllowed);

Q_SIGNALS:
    // One status map per map event of the updater, in the order sent; other events and the channel's error
    // events are dropped.
    void statusChanged(const QVariantMap &status);

private:
    QCoro::Task<QVariantMap> command(QString method, QVariant arguments);

    MethodChannel m_methods;
    EventChannel m_events;
};

} // namespace quillmarch
