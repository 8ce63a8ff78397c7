#pragma once

#include "models/recording_delete_messaging.h"

#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace quillmarch {

// The texts of the remove-local-backup question for a recording as the views hold it (a map with at
// least "id" and "chapterId"), as a typed value so that QML reads them by checked names.
class RecordingDeleteTexts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE static quillmarch::RecordingDeleteCopy forRecording(const QVariantMap &recording);
};

} // namespace quillmarch
