/*
 * Presents a list of recordings to Qt views and keeps the rows in step with incoming data. Whole
 * lists are merged row by row into the current one, while single updates touch one recording, so
 * views get narrow insert, move, remove and change signals instead of a reset. Upload counts and
 * the active id are held beside the recordings, keyed by recording id, and are joined to a row
 * only when a role is read. Each change is therefore stored first and announced afterwards,
 * because views read the values back through data().
 */
#include "controllers/recording_list_model.h"

#include "controllers/availability.h"
#include "controllers/recording_item.h"
#include "models/recording_status.h"
#include "models/view_enums.h"
#include "platform/local_time_zone.h"
#include "theme/tones.h"

#include <QSet>

namespace quillmarch {

namespace {

Tones::Tone toneForView(StatusTone tone) {
    switch (tone) {
    case StatusTone::neutral:
        return Tones::Neutral;
    case StatusTone::info:
        return Tones::Info;
    case StatusTone::success:
        return Tones::Success;
    case StatusTone::warning:
        return Tones::Warning;
    case StatusTone::error:
        return Tones::Error;
    }
    // Reached only by a value outside the listed enumerators. Without a default label, compilers
    // that check enum switches can point out a newly added tone.
    return Tones::Neutral;
}

const QList<int> kProgressRoles{RecordingListModel::BytesSentRole, RecordingListModel::BytesTotalRole};
// A row whose audio starts or stops going out changes these too, unless it reads as uploading anyway.
const QList<int> kSendingRoles{RecordingListModel::BytesSentRole, RecordingListModel::BytesTotalRole,
                               RecordingListModel::StatusLabelRole, RecordingListModel::ToneRole,
                               RecordingListModel::CanRetryRole};

} // namespace

RecordingListModel::RecordingListModel(QObject *parent)
    : QAbstractListModel(parent) {
    // Headlines are local times: a change of the machine's zone rewrites them.
    connect(&LocalTimeZone::instance(), &LocalTimeZone::changed, this, [this] {
        // An empty list has no last row, so the range would be built from row -1.
        if (!m_recordings.isEmpty())
            Q_EMIT dataChanged(index(0), index(int(m_recordings.size()) - 1), {HeadlineRole});
    });
}

int RecordingListModel::rowCount(const QModelIndex &parent) const {
    // The list is flat: a valid parent is itself a row, and rows have no children.
    return parent.isValid() ? 0 : count();
}

QVariant RecordingListModel::data(const QModelIndex &index, int role) const {
    // Turns away invalid, foreign and out-of-range indexes, so the at() below stays within bounds.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const RecordingManifest &recording = m_recordings.at(index.row());
    switch (role) {
    case RecordingIdRole:
        return recording.id;
    case HeadlineRole:
        return recordingHeadline(recording);
    case StatusRole:
        return QVariant::fromValue(forView(recording.status));
    case StatusWordRole:
        return recordingStatusToDatabase(recording.status);
    case ChapterIdRole:
        return recording.chapterId.value_or(QString());
    case IsActiveRole:
        // With no active recording the optional is empty and differs from every id, so no row
        // reads as active.
        return m_activeRecordingId == recording.id;
    case BytesSentRole:
        // An id without counts reads from a default Progress, and value() adds no entry for it.
        return m_progress.value(recording.id).bytesSent;
    case BytesTotalRole:
        return m_progress.value(recording.id).bytesTotal;
    case RecordingRole:
        return QVariant::fromValue(RecordingItem{recording});
    case StatusLabelRole:
        // Label, tone and retry all depend on whether audio is going out, not on the stored status
        // alone. That is why kSendingRoles names them.
        return recordingStatusMeaning(shownRecordingStatus(recording, isSending(recording.id))).label;
    case ToneRole:
        return int(toneForView(
            recordingStatusMeaning(shownRecordingStatus(recording, isSending(recording.id))).tone));
    case CanRetryRole:
        return canRetryUpload(recording, isSending(recording.id));
    case CanOpenRole:
        return canOpenChapter(recording);
    default:
        return {};
    }
}

QHash<int, QByteArray> RecordingListModel::roleNames() const {
    return {
        {RecordingIdRole, "recordingId"},
        {HeadlineRole, "headline"},
        {StatusRole, "status"},
        {StatusWordRole, "statusWord"},
        {ChapterIdRole, "chapterId"},
        {IsActiveRole, "isActive"},
        {BytesSentRole, "bytesSent"},
        {BytesTotalRole, "bytesTotal"},
        {RecordingRole, "recording"},
        {StatusLabelRole, "statusLabel"},
        {ToneRole, "tone"},
        {CanRetryRole, "canRetry"},
        {CanOpenRole, "canOpen"},
    };
}

// Linear search by id that starts at the given row and returns -1 when nothing matches. The merge
// passes its current place to skip rows already settled.
qsizetype RecordingListModel::rowOf(const QString &recordingId, qsizetype from) const {
    for (qsizetype row = from; row < m_recordings.size(); ++row) {
        if (m_recordings.at(row).id == recordingId)
            return row;
    }
    return -1;
}

bool RecordingListModel::meaningFollowsSending(qsizetype row) const {
    return m_recordings.at(row).status != RecordingStatus::uploading;
}

// Qt takes an empty role list to mean that any role may have changed, which suits a recording
// replaced whole.
void RecordingListModel::rowChanged(qsizetype row, const QList<int> &roles) {
    const QModelIndex changed = index(static_cast<int>(row));
    Q_EMIT dataChanged(changed, changed, roles);
}

// Merges in two passes. With rows A B C D and a wanted list C A E, the first pass removes D and
// then B, leaving A C. The second moves C up to place 0, finds A at place 1 and inserts E at place
// 2.
void RecordingListModel::setRecordings(const QList<RecordingManifest> &recordings) {
    const qsizetype countBefore = m_recordings.size();
    // The first list (start-up's, maybe years of history) arrives as one insertion, not a row at a time.
    if (m_recordings.isEmpty() && !recordings.isEmpty()) {
        beginInsertRows({}, 0, static_cast<int>(recordings.size() - 1));
        m_recordings = recordings;
        endInsertRows();
        Q_EMIT countChanged();
        return;
    }

    // First the rows that are gone, from the bottom up so that the rows still to look at keep their place.
    QSet<QString> kept;
    for (const RecordingManifest &recording : recordings)
        kept.insert(recording.id);
    for (qsizetype row = m_recordings.size() - 1; row >= 0; --row) {
        if (kept.contains(m_recordings.at(row).id))
            continue;
        beginRemoveRows({}, static_cast<int>(row), static_cast<int>(row));
        // The id is read from the row itself, so the counts have to go before removeAt.
        m_progress.remove(m_recordings.at(row).id);
        m_recordings.removeAt(row);
        endRemoveRows();
    }

    // Then, top down, each place gets its recording: left where it is, moved up from further down, or
    // inserted; a row whose recording differs reports it.
    for (qsizetype place = 0; place < recordings.size(); ++place) {
        const RecordingManifest &wanted = recordings.at(place);
        // Rows above this place already match the wanted list, so a match lies here or further
        // down and a move always goes upward.
        const qsizetype found = rowOf(wanted.id, place);
        if (found < 0) {
            beginInsertRows({}, static_cast<int>(place), static_cast<int>(place));
            m_recordings.insert(place, wanted);
            endInsertRows();
            continue;
        }
        if (found != place) {
            beginMoveRows({}, static_cast<int>(found), static_cast<int>(found), {}, static_cast<int>(place));
            m_recordings.move(found, place);
            endMoveRows();
        }
        // Equal recordings send no signal, so an unchanged list causes no redrawing.
        if (!(m_recordings.at(place) == wanted)) {
            m_recordings[place] = wanted;
            rowChanged(place);
        }
    }

    // Compares totals only: one recording swapped for another leaves the count unchanged and stays
    // silent.
    if (m_recordings.size() != countBefore)
        Q_EMIT countChanged();
}

// Puts the recording in the top row, whether it is new or already listed further down. An
// unchanged recording still moves up, but reports no data change.
void RecordingListModel::replaceRecording(const RecordingManifest &recording) {
    const qsizetype found = rowOf(recording.id);
    if (found < 0) {
        beginInsertRows({}, 0, 0);
        m_recordings.prepend(recording);
        endInsertRows();
        Q_EMIT countChanged();
        return;
    }
    if (found != 0) {
        beginMoveRows({}, static_cast<int>(found), static_cast<int>(found), {}, 0);
        m_recordings.move(found, 0);
        endMoveRows();
    }
    if (!(m_recordings.first() == recording)) {
        m_recordings.first() = recording;
        rowChanged(0);
    }
}

void RecordingListModel::setActiveRecordingId(const std::optional<QString> &recordingId) {
    if (m_activeRecordingId == recordingId)
        return;
    // The new id is in place before either row is announced, so both read their new state. An
    // absent or unlisted id gives row -1 and is skipped.
    const std::optional<QString> before = std::exchange(m_activeRecordingId, recordingId);
    for (const std::optional<QString> &id : {before, recordingId}) {
        const qsizetype row = id ? rowOf(*id) : -1;
        if (row >= 0)
            rowChanged(row, {IsActiveRole});
    }
}

void RecordingListModel::setUploadProgress(const QString &recordingId, qint64 bytesSent, qint64 bytesTotal) {
    // Counts are stored even when no row has this id yet, so a row inserted later shows them.
    Progress &progress = m_progress[recordingId];
    if (progress.bytesSent == bytesSent && progress.bytesTotal == bytesTotal)
        return;
    // Has to be read before the assignment below overwrites the entry through the reference. A
    // total going from 0 to 500 starts sending and may change label, tone and retry; going from 10
    // to 20 bytes sent of 500 changes only the counts.
    const bool wasSending = progress.bytesTotal > 0;
    progress = Progress{bytesSent, bytesTotal};
    if (const qsizetype row = rowOf(recordingId); row >= 0)
        rowChanged(row, wasSending != (bytesTotal > 0) && meaningFollowsSending(row) ? kSendingRoles
                                                                                     : kProgressRoles);
}

void RecordingListModel::clearUploadProgress(const QString &recordingId) {
    // Asked before the removal, since afterwards the earlier state is gone.
    const bool wasSending = isSending(recordingId);
    if (!m_progress.remove(recordingId))
        return;
    if (const qsizetype row = rowOf(recordingId); row >= 0)
        rowChanged(row, wasSending && meaningFollowsSending(row) ? kSendingRoles : kProgressRoles);
}

} // namespace quillmarch
