#pragma once

#include "models/capture_mode.h"
#include "models/recording_status.h"
#include "models/update_channel.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <optional>

// The enumerations the views pass to commands or compare against, as QML sees them: CaptureMode.MicOnly,
// RecordingStatus.Uploading, UpdateChannel.Beta. QML reads an enumeration's keys only when they begin with
// a capital letter, so each gets a QML-facing twin here whose values are the model's values plus one;
// a misspelt key is an error in QML (and for qmllint), never a silent default. No key is 0: QML turns an
// undefined value (a misspelt key at run time) into 0, which is then refused instead of read as the first
// key.

namespace quillmarch {

namespace CaptureModeForView {
Q_NAMESPACE
QML_NAMED_ELEMENT(CaptureMode)

enum class Value {
    MicOnly = 1 + static_cast<int>(CaptureMode::micOnly),
    MicPlusAppAudio = 1 + static_cast<int>(CaptureMode::micPlusAppAudio),
};
Q_ENUM_NS(Value)
} // namespace CaptureModeForView

namespace RecordingStatusForView {
Q_NAMESPACE
QML_NAMED_ELEMENT(RecordingStatus)

enum class Value {
    Ready = 1 + static_cast<int>(RecordingStatus::ready),
    Recording = 1 + static_cast<int>(RecordingStatus::recording),
    Paused = 1 + static_cast<int>(RecordingStatus::paused),
    Interrupted = 1 + static_cast<int>(RecordingStatus::interrupted),
    Stopped = 1 + static_cast<int>(RecordingStatus::stopped),
    WaitingForNetwork = 1 + static_cast<int>(RecordingStatus::waitingForNetwork),
    PreparingUpload = 1 + static_cast<int>(RecordingStatus::preparingUpload),
    UploadQueued = 1 + static_cast<int>(RecordingStatus::uploadQueued),
    Uploading = 1 + static_cast<int>(RecordingStatus::uploading),
    Processing = 1 + static_cast<int>(RecordingStatus::processing),
    Complete = 1 + static_cast<int>(RecordingStatus::complete),
    FailedRecoverable = 1 + static_cast<int>(RecordingStatus::failedRecoverable),
    FailedFatal = 1 + static_cast<int>(RecordingStatus::failedFatal),
};
Q_ENUM_NS(Value)
} // namespace RecordingStatusForView

namespace UpdateChannelForView {
Q_NAMESPACE
QML_NAMED_ELEMENT(UpdateChannel)

enum class Value {
    Stable = 1 + static_cast<int>(UpdateChannel::stable),
    Beta = 1 + static_cast<int>(UpdateChannel::beta),
};
Q_ENUM_NS(Value)
} // namespace UpdateChannelForView

// The model's value for a view's value; none for a number that is no key of the enumeration.
std::optional<CaptureMode> fromView(CaptureModeForView::Value mode);
std::optional<UpdateChannel> fromView(UpdateChannelForView::Value channel);

inline CaptureModeForView::Value forView(CaptureMode mode) {
    return static_cast<CaptureModeForView::Value>(1 + static_cast<int>(mode));
}
inline RecordingStatusForView::Value forView(RecordingStatus status) {
    return static_cast<RecordingStatusForView::Value>(1 + static_cast<int>(status));
}
inline UpdateChannelForView::Value forView(UpdateChannel channel) {
    return static_cast<UpdateChannelForView::Value>(1 + static_cast<int>(channel));
}

} // namespace quillmarch
