/*
 * Converts the update channel to and from text, with stable as the fallback.
 */
#include "models/update_channel.h"

namespace quillmarch {

UpdateChannel updateChannelFromWire(const std::optional<QString> &text) {
    // "BETA" gives beta, but " beta" gives stable, as nothing is trimmed.
    return text && text->toLower() == QLatin1String("beta") ? UpdateChannel::beta : UpdateChannel::stable;
}

QString UpdateChannelWireValue::wireValue(UpdateChannel channel) {
    return channel == UpdateChannel::beta ? QStringLiteral("beta") : QStringLiteral("stable");
}

QString UpdateChannelWireValue::label(UpdateChannel channel) {
    return channel == UpdateChannel::beta ? QStringLiteral("Beta") : QStringLiteral("Stable");
}

} // namespace quillmarch
