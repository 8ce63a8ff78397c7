/*
 * Copies the id and, unless it is absent or null, the chapter id from the views' map into a
 * manifest and has buildRecordingDeleteCopy choose the texts.
 */
#include "screens/recorder_dashboard_screen/recording_delete_texts.h"

namespace quillmarch {

RecordingDeleteCopy RecordingDeleteTexts::forRecording(const QVariantMap &recording) {
    RecordingManifest manifest;
    manifest.id = recording.value(QStringLiteral("id")).toString();
    const QVariant chapterId = recording.value(QStringLiteral("chapterId"));
    if (chapterId.isValid() && !chapterId.isNull())
        manifest.chapterId = chapterId.toString();
    return buildRecordingDeleteCopy(manifest);
}

} // namespace quillmarch
