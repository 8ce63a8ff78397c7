#include "screens/recorder_dashboard_screen/recording_delete_texts.h"

#include "models/recording_delete_messaging.h"

namespace quillmarch {

QVariantMap RecordingDeleteTexts::forRecording(const QVariantMap &recording) {
    RecordingManifest manifest;
    manifest.id = recording.value(QStringLiteral("id")).toString();
    const QVariant chapterId = recording.value(QStringLiteral("chapterId"));
    if (chapterId.isValid() && !chapterId.isNull())
        manifest.chapterId = chapterId.toString();
    const RecordingDeleteCopy copy = buildRecordingDeleteCopy(manifest);
    return {{QStringLiteral("actionLabel"), copy.actionLabel},
            {QStringLiteral("title"), copy.title},
            {QStringLiteral("message"), copy.message},
            {QStringLiteral("confirmLabel"), copy.confirmLabel}};
}

} // namespace quillmarch
