#pragma once

#include "models/recording_manifest.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace quillmarch {

// The recent recordings as a list the views draw. Each new list is applied as a difference by recording
// id: rows are removed, moved and inserted, and only the rows whose recording changed report dataChanged,
// so delegates, scroll position and focus survive a reload. The active recording's id and the upload
// progress are kept beside the list and change only the roles that show them.
class RecordingListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The recordings list belongs to the recorder controller.")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        RecordingIdRole = Qt::UserRole + 1,
        HeadlineRole,
        // The status as RecordingStatus.* and as its wire word ("UPLOAD_QUEUED").
        StatusRole,
        StatusWordRole,
        // Empty when the recording has no chapter yet.
        ChapterIdRole,
        IsActiveRole,
        // Bytes of the audio sent and to send while an upload is under way; both 0 otherwise.
        BytesSentRole,
        BytesTotalRole,
        // The whole recording as a recordingItem, for handing on (dialogs, commands by id).
        RecordingRole,
        // What the row shows and offers. A recording whose audio is going out reads as uploading, whatever
        // the list last read: label "Uploading", its tone, no retry.
        StatusLabelRole,
        // A Tones.* value.
        ToneRole,
        CanRetryRole,
        CanOpenRole,
    };
    Q_ENUM(Role)

    explicit RecordingListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return static_cast<int>(m_recordings.size()); }

    const QList<RecordingManifest> &recordings() const { return m_recordings; }
    // Takes the new list in its order. Ids are unique in it.
    void setRecordings(const QList<RecordingManifest> &recordings);
    // One recording changed last: its row moves to the top (or is inserted there) and reports a change
    // when it differs; the other rows are not looked at.
    void replaceRecording(const RecordingManifest &recording);
    void setActiveRecordingId(const std::optional<QString> &recordingId);
    void setUploadProgress(const QString &recordingId, qint64 bytesSent, qint64 bytesTotal);
    void clearUploadProgress(const QString &recordingId);

Q_SIGNALS:
    void countChanged();

private:
    struct Progress {
        qint64 bytesSent = 0;
        qint64 bytesTotal = 0;
    };

    qsizetype rowOf(const QString &recordingId, qsizetype from = 0) const;
    bool isSending(const QString &recordingId) const { return m_progress.value(recordingId).bytesTotal > 0; }
    // Whether the row's label, tone and retry change when its audio starts or stops going out.
    bool meaningFollowsSending(qsizetype row) const;
    void rowChanged(qsizetype row, const QList<int> &roles = {});

    QList<RecordingManifest> m_recordings;
    std::optional<QString> m_activeRecordingId;
    QHash<QString, Progress> m_progress;
};

} // namespace quillmarch
