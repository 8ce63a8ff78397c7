#pragma once

#include "models/update_channel.h"
#include "platform/instant.h"
#include "platform/json.h"
#include "platform/tri_state.h"

#include <optional>

namespace quillmarch {

struct RecorderSettingsChanges {
    std::optional<UpdateChannel> updateChannel;
    Change<Instant> lastUpdateCheckAt;
    Change<QString> deferredUpdateVersion;
};

// The update settings kept between runs.
struct RecorderSettings {
    UpdateChannel updateChannel = UpdateChannel::stable;
    std::optional<Instant> lastUpdateCheckAt;
    std::optional<QString> deferredUpdateVersion;

    static RecorderSettings defaults(UpdateChannel channel);
    RecorderSettings copyWith(const RecorderSettingsChanges &changes) const;

    // The three keys in their fixed order, nulls included.
    Json toJson() const;
    // Throws TypeError for a mistyped member and FormatError for an unreadable instant.
    static RecorderSettings fromJson(const Json &json);

    friend bool operator==(const RecorderSettings &, const RecorderSettings &) = default;
};

} // namespace quillmarch
