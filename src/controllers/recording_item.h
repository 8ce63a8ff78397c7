#pragma once

#include "models/recording_manifest.h"
#include "models/view_enums.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace quillmarch {

// The one-line name a recording is listed under: "Session " and its local start time
// (03/07/2026 9:05 PM), or its id when it never started. Read at drawing time, so it follows the
// machine's time zone of that moment.
QString recordingHeadline(const RecordingManifest &manifest);

// A recording as QML reads it (the active recording, a row's recording): absent texts read as empty
// strings, an absent start time as an invalid date; status and capture mode as enumerations, the status
// also as its wire word.
struct RecordingItem {
    Q_GADGET
    QML_VALUE_TYPE(recordingItem)
    Q_PROPERTY(QString id READ id CONSTANT)
    Q_PROPERTY(QString campaignId READ campaignId CONSTANT)
    Q_PROPERTY(QString headline READ headline CONSTANT)
    Q_PROPERTY(quillmarch::RecordingStatusForView::Value status READ status CONSTANT)
    Q_PROPERTY(QString statusWord READ statusWord CONSTANT)
    Q_PROPERTY(quillmarch::CaptureModeForView::Value captureMode READ captureMode CONSTANT)
    Q_PROPERTY(QString chapterId READ chapterId CONSTANT)
    Q_PROPERTY(QString sourceDisplayName READ sourceDisplayName CONSTANT)
    Q_PROPERTY(qint64 totalDurationMs READ totalDurationMs CONSTANT)
    Q_PROPERTY(qint64 totalBytes READ totalBytes CONSTANT)
    Q_PROPERTY(QDateTime startedAt READ startedAt CONSTANT)
    Q_PROPERTY(QString failureMessage READ failureMessage CONSTANT)

public:
    RecordingManifest manifest;

    QString id() const { return manifest.id; }
    QString campaignId() const { return manifest.campaignId; }
    QString headline() const { return recordingHeadline(manifest); }
    RecordingStatusForView::Value status() const { return forView(manifest.status); }
    QString statusWord() const;
    CaptureModeForView::Value captureMode() const { return forView(manifest.captureMode); }
    QString chapterId() const { return manifest.chapterId.value_or(QString()); }
    QString sourceDisplayName() const { return manifest.sourceDisplayName.value_or(QString()); }
    qint64 totalDurationMs() const { return manifest.totalDurationMs; }
    qint64 totalBytes() const { return manifest.totalBytes; }
    QDateTime startedAt() const;
    QString failureMessage() const { return manifest.failureMessage.value_or(QString()); }

    friend bool operator==(const RecordingItem &, const RecordingItem &) = default;
};

} // namespace quillmarch
