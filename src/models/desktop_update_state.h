#pragma once

#include "models/update_channel.h"
#include "models/view_enums.h"
#include "platform/instant.h"
#include "platform/tri_state.h"

#include <QMetaType>
#include <QString>
#include <QVariant>

#include <optional>

namespace quillmarch {

// What DesktopUpdateState::copyWith may change. Plain optionals: absent keeps the value. Change<T>: not
// given keeps, a value replaces, std::nullopt clears. The running build's version never changes.
struct DesktopUpdateStateChanges {
    std::optional<UpdateChannel> currentChannel{};
    std::optional<bool> supportsAutomaticChecks{};
    std::optional<bool> supportsManualCheck{};
    std::optional<bool> supportsInAppChannelSwitch{};
    std::optional<bool> supportsGuidedTrackSwitch{};
    std::optional<bool> checking{};
    Change<QString> availableVersion{};
    Change<QString> deferredUpdateVersion{};
    Change<Instant> lastSuccessfulCheckAt{};
    Change<QString> message{};
    Change<QString> errorMessage{};
};

// The application's view of desktop updates. QML reads the channel as its text form ("stable" or "beta"),
// absent texts as null and the last check time as a date (null when there was none).
struct DesktopUpdateState {
    Q_GADGET
    QML_VALUE_TYPE(desktopUpdateState)
    Q_PROPERTY(QString currentVersion MEMBER currentVersion CONSTANT)
    Q_PROPERTY(QString currentChannel READ currentChannelWireValue CONSTANT)
    // The same channel as an enumeration, for comparing with UpdateChannel.Stable and UpdateChannel.Beta.
    Q_PROPERTY(quillmarch::UpdateChannelForView::Value channel READ channelForView CONSTANT)
    Q_PROPERTY(QString currentChannelLabel READ currentChannelLabel CONSTANT)
    Q_PROPERTY(bool supportsAutomaticChecks MEMBER supportsAutomaticChecks CONSTANT)
    Q_PROPERTY(bool supportsManualCheck MEMBER supportsManualCheck CONSTANT)
    Q_PROPERTY(bool supportsInAppChannelSwitch MEMBER supportsInAppChannelSwitch CONSTANT)
    Q_PROPERTY(bool supportsGuidedTrackSwitch MEMBER supportsGuidedTrackSwitch CONSTANT)
    Q_PROPERTY(bool checking MEMBER checking CONSTANT)
    Q_PROPERTY(QVariant availableVersion READ availableVersionValue CONSTANT)
    Q_PROPERTY(QVariant deferredUpdateVersion READ deferredUpdateVersionValue CONSTANT)
    Q_PROPERTY(QVariant lastSuccessfulCheckAt READ lastSuccessfulCheckAtValue CONSTANT)
    Q_PROPERTY(QVariant message READ messageValue CONSTANT)
    Q_PROPERTY(QVariant errorMessage READ errorMessageValue CONSTANT)
    Q_PROPERTY(bool updateAvailable READ updateAvailable CONSTANT)
    Q_PROPERTY(bool hasDeferredInstall READ hasDeferredInstall CONSTANT)

public:
    QString currentVersion;
    UpdateChannel currentChannel = UpdateChannel::stable;
    bool supportsAutomaticChecks = false;
    bool supportsManualCheck = false;
    bool supportsInAppChannelSwitch = false;
    bool supportsGuidedTrackSwitch = false;
    bool checking = false;
    std::optional<QString> availableVersion;
    std::optional<QString> deferredUpdateVersion;
    std::optional<Instant> lastSuccessfulCheckAt;
    std::optional<QString> message;
    std::optional<QString> errorMessage;

    static DesktopUpdateState initial(UpdateChannel channel, QString version);

    // A newer build is known: the available version is present and not blank.
    bool updateAvailable() const;
    // A downloaded build waits for a safe moment: the deferred version is present and not blank.
    bool hasDeferredInstall() const;

    DesktopUpdateState copyWith(const DesktopUpdateStateChanges &changes) const;

    QString currentChannelWireValue() const;
    UpdateChannelForView::Value channelForView() const { return forView(currentChannel); }
    QString currentChannelLabel() const;
    QVariant availableVersionValue() const;
    QVariant deferredUpdateVersionValue() const;
    // A UTC QDateTime.
    QVariant lastSuccessfulCheckAtValue() const;
    QVariant messageValue() const;
    QVariant errorMessageValue() const;

    friend bool operator==(const DesktopUpdateState &, const DesktopUpdateState &) = default;
};

} // namespace quillmarch
