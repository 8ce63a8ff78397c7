/*
 * Chooses the wording around removing a local recording, before and after the removal. Both texts
 * hang on the same test of the chapter id, so they agree as long as they are given the same
 * manifest.
 */
#include "models/recording_delete_messaging.h"

namespace quillmarch {

bool hasUploadedQuillmarchBackup(const RecordingManifest &manifest) {
    // An empty id counts as no chapter, which selects the sterner warning about losing the only
    // copy.
    return manifest.chapterId && !manifest.chapterId->isEmpty();
}

RecordingDeleteCopy buildRecordingDeleteCopy(const RecordingManifest &manifest) {
    const QString label = QStringLiteral("Remove Local Backup");
    const QString title = QStringLiteral("Remove Local Backup?");
    if (hasUploadedQuillmarchBackup(manifest)) {
        // Filled by position: actionLabel, title, message, confirmLabel. Reordering the struct's
        // members would silently swap texts, as all four are QString.
        return {
            label, title,
            QStringLiteral("This only removes the audio backup stored on this device. Your uploaded audio is "
                           "already in Quillmarch and remains safe there."),
            label};
    }
    return {
        label, title,
        QStringLiteral("This removes the only local copy of this recording from this device. It has not been "
                       "uploaded to Quillmarch yet, so removing it will prevent this recording from ever "
                       "becoming a chapter."),
        label};
}

QString buildRecordingDeleteSuccessMessage(const RecordingManifest &manifest) {
    if (hasUploadedQuillmarchBackup(manifest)) {
        return QStringLiteral(
            "Removed the local audio backup from this device. Your uploaded audio remains safe in "
            "Quillmarch.");
    }
    return QStringLiteral(
        "Removed the local recording from this device. It will no longer upload to Quillmarch.");
}

} // namespace quillmarch
