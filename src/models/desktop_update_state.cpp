/*
 * Builds and copies the desktop update state and gives its properties the forms QML reads. A first
 * value comes from initial, and copyWith derives a changed one while leaving its source as it was.
 * Whether an update is available or deferred is worked out from the version texts on each call, so
 * no separate flag has to be kept in step.
 */
#include "models/desktop_update_state.h"

#include <QDateTime>
#include <QTimeZone>

#include <utility>

namespace quillmarch {

namespace {

// Absent, "" and "  " give false, "1.2" gives true. textOrNull does not trim, so a blank version
// still reaches QML as text while updateAvailable is false.
bool isPresentAndNotBlank(const std::optional<QString> &text) {
    return text && !text->trimmed().isEmpty();
}

QVariant textOrNull(const std::optional<QString> &text) {
    return text ? QVariant(*text) : QVariant();
}

} // namespace

DesktopUpdateState DesktopUpdateState::initial(UpdateChannel channel, QString version) {
    DesktopUpdateState state;
    state.currentVersion = std::move(version);
    state.currentChannel = channel;
    return state;
}

bool DesktopUpdateState::updateAvailable() const {
    return isPresentAndNotBlank(availableVersion);
}

bool DesktopUpdateState::hasDeferredInstall() const {
    return isPresentAndNotBlank(deferredUpdateVersion);
}

DesktopUpdateState DesktopUpdateState::copyWith(const DesktopUpdateStateChanges &changes) const {
    // Starts from member defaults, not from a copy of this object: a field added to the struct
    // needs its own line here, or every copyWith resets it.
    DesktopUpdateState next;
    next.currentVersion = currentVersion;
    next.currentChannel = changes.currentChannel.value_or(currentChannel);
    // An explicit false is a value, so it turns a true flag off; only an absent change keeps it.
    next.supportsAutomaticChecks = changes.supportsAutomaticChecks.value_or(supportsAutomaticChecks);
    next.supportsManualCheck = changes.supportsManualCheck.value_or(supportsManualCheck);
    next.supportsInAppChannelSwitch = changes.supportsInAppChannelSwitch.value_or(supportsInAppChannelSwitch);
    next.supportsGuidedTrackSwitch = changes.supportsGuidedTrackSwitch.value_or(supportsGuidedTrackSwitch);
    next.checking = changes.checking.value_or(checking);
    // For these fields nullopt is itself a valid value, so value_or could not tell clearing from
    // keeping.
    next.availableVersion = changes.availableVersion.applyTo(availableVersion);
    next.deferredUpdateVersion = changes.deferredUpdateVersion.applyTo(deferredUpdateVersion);
    next.lastSuccessfulCheckAt = changes.lastSuccessfulCheckAt.applyTo(lastSuccessfulCheckAt);
    next.message = changes.message.applyTo(message);
    next.errorMessage = changes.errorMessage.applyTo(errorMessage);
    return next;
}

QString DesktopUpdateState::currentChannelWireValue() const {
    return UpdateChannelWireValue::wireValue(currentChannel);
}

QString DesktopUpdateState::currentChannelLabel() const {
    return UpdateChannelWireValue::label(currentChannel);
}

QVariant DesktopUpdateState::availableVersionValue() const {
    return textOrNull(availableVersion);
}

QVariant DesktopUpdateState::deferredUpdateVersionValue() const {
    return textOrNull(deferredUpdateVersion);
}

QVariant DesktopUpdateState::lastSuccessfulCheckAtValue() const {
    if (!lastSuccessfulCheckAt)
        return {};
    const qint64 milliseconds = millisecondsSinceEpoch(*lastSuccessfulCheckAt);
    return QDateTime::fromMSecsSinceEpoch(milliseconds, QTimeZone::utc());
}

QVariant DesktopUpdateState::messageValue() const {
    return textOrNull(message);
}

QVariant DesktopUpdateState::errorMessageValue() const {
    return textOrNull(errorMessage);
}

} // namespace quillmarch
