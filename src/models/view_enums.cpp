/*
 * Checks enumeration values coming from QML and converts them to the model's.
 */
#include "models/view_enums.h"

#include <QMetaEnum>

namespace quillmarch {

namespace {
template <typename Model, typename View>
std::optional<Model> modelValue(View value) {
    // valueToKey gives null for a number without a key, 0 included.
    if (!QMetaEnum::fromType<View>().valueToKey(static_cast<int>(value)))
        return std::nullopt;
    // Undoes the offset: Beta is 2 in the view and 1 in the model.
    return static_cast<Model>(static_cast<int>(value) - 1);
}
} // namespace

std::optional<CaptureMode> fromView(CaptureModeForView::Value mode) {
    return modelValue<CaptureMode>(mode);
}

std::optional<UpdateChannel> fromView(UpdateChannelForView::Value channel) {
    return modelValue<UpdateChannel>(channel);
}

} // namespace quillmarch
