#pragma once

#include "models/recording_manifest.h"

#include <QMetaType>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace quillmarch {

// The texts of the confirmation for removing a local recording.
struct RecordingDeleteCopy {
    Q_GADGET
    QML_VALUE_TYPE(recordingDeleteCopy)
    Q_PROPERTY(QString actionLabel MEMBER actionLabel CONSTANT)
    Q_PROPERTY(QString title MEMBER title CONSTANT)
    Q_PROPERTY(QString message MEMBER message CONSTANT)
    Q_PROPERTY(QString confirmLabel MEMBER confirmLabel CONSTANT)

public:
    QString actionLabel;
    QString title;
    QString message;
    QString confirmLabel;

    friend bool operator==(const RecordingDeleteCopy &, const RecordingDeleteCopy &) = default;
};

// The service holds the recording once it has created its chapter.
bool hasUploadedQuillmarchBackup(const RecordingManifest &manifest);
RecordingDeleteCopy buildRecordingDeleteCopy(const RecordingManifest &manifest);
// The notice after removal; given the manifest as it was before.
QString buildRecordingDeleteSuccessMessage(const RecordingManifest &manifest);

} // namespace quillmarch
