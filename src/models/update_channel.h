#pragma once

#include <QString>

#include <optional>

namespace quillmarch {

enum class UpdateChannel { stable, beta };

// beta when the text, lower-cased, is exactly "beta"; stable otherwise, absent text included.
UpdateChannel updateChannelFromWire(const std::optional<QString> &text);

// The channel's text form and the label shown to the user.
namespace UpdateChannelWireValue {
QString wireValue(UpdateChannel channel);
QString label(UpdateChannel channel);
} // namespace UpdateChannelWireValue

} // namespace quillmarch
