/*
 * Builds, changes and stores the update settings as values: a change yields a new object and
 * leaves the old one as it was.
 */
#include "models/recorder_settings.h"

namespace quillmarch {

RecorderSettings RecorderSettings::defaults(UpdateChannel channel) {
    return RecorderSettings{channel, std::nullopt, std::nullopt};
}

RecorderSettings RecorderSettings::copyWith(const RecorderSettingsChanges &changes) const {
    // The channel can be replaced but not cleared, so a plain optional is enough; the other two
    // can also be reset to none through applyTo.
    return RecorderSettings{changes.updateChannel.value_or(updateChannel),
                            changes.lastUpdateCheckAt.applyTo(lastUpdateCheckAt),
                            changes.deferredUpdateVersion.applyTo(deferredUpdateVersion)};
}

Json RecorderSettings::toJson() const {
    Json json = Json::object();
    json["updateChannel"] = toStdString(UpdateChannelWireValue::wireValue(updateChannel));
    // An unset value is written as null, which keeps the key present.
    json["lastUpdateCheckAt"] =
        lastUpdateCheckAt ? Json(toStdString(formatInstant(*lastUpdateCheckAt))) : Json();
    json["deferredUpdateVersion"] =
        deferredUpdateVersion ? Json(toStdString(*deferredUpdateVersion)) : Json();
    return json;
}

RecorderSettings RecorderSettings::fromJson(const Json &json) {
    RecorderSettings settings;
    // An unknown channel word reads as stable instead of failing the whole load.
    settings.updateChannel = updateChannelFromWire(optionalString(json, "updateChannel"));
    if (const auto checkedAt = optionalString(json, "lastUpdateCheckAt"))
        settings.lastUpdateCheckAt = parseInstant(*checkedAt);
    settings.deferredUpdateVersion = optionalString(json, "deferredUpdateVersion");
    return settings;
}

} // namespace quillmarch
