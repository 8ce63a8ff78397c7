#pragma once

#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace quillmarch {

// The texts of the remove-local-backup question for a recording as the views hold it (a map with at
// least "id" and "chapterId"): {actionLabel, title, message, confirmLabel}.
class RecordingDeleteTexts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE static QVariantMap forRecording(const QVariantMap &recording);
};

} // namespace quillmarch
