#pragma once

#include "models/recording_manifest.h"
#include "models/recording_segment.h"
#include "platform/background.h"

#include <QCoroTask>
#include <QList>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace SQLite {
class Database;
class Statement;
} // namespace SQLite

namespace quillmarch {

// A recording row that cannot be read: its id (as far as it can be read), the column and what is wrong.
struct UnreadableRecording {
    QString recordingId;
    QString column;
    QString problem;
};

// Every recording manifest and sealed segment, kept in "quillmarch_recorder.db" in the application support
// directory. The one connection lives on a worker thread of its own and is only ever touched there, so
// statements run one at a time and never on the event loop. The connection is opened by the first
// operation (and by the next one again if opening failed) and kept for the life of the object.
//
// The file is kept in write-ahead-log mode, so another program reading it (a backup tool, the sqlite3
// shell) never blocks the recorder, and a statement waits a while for another writer's lock before it
// fails.
//
// Every failure reaches the awaiting caller: SQLite's own failures as DatabaseError with SQLite's text, a
// segment row that cannot be read as DatabaseError naming the column, and a support directory that cannot
// be made as FileSystemError. A recording row that cannot be read does not fail its list (see below).
class RecordingDatabase {
public:
    RecordingDatabase();
    // busyTimeout: how long a statement waits for a lock held by another program before it fails.
    explicit RecordingDatabase(std::chrono::milliseconds busyTimeout);
    ~RecordingDatabase();
    RecordingDatabase(const RecordingDatabase &) = delete;
    RecordingDatabase &operator=(const RecordingDatabase &) = delete;

    // Opens the connection now (creating the file and its schema when needed) rather than with the first
    // query, so that start-up can fail at this step; does nothing when it is open already.
    QCoro::Task<void> open();
    // The two lists leave out a row that cannot be read; the first time each such row is met, a console
    // line names its id and column and this handler (run on the caller's thread) hears of it.
    void setUnreadableRecordingHandler(std::function<void(const UnreadableRecording &)> handler);

    // Every manifest, most recently changed first; of two changed at the same instant, the one written
    // later first. Read through an index, so its cost does not include sorting the history.
    QCoro::Task<QList<RecordingManifest>> getRecentRecordings();
    // The manifest with this id; none when there is no such row, or when it cannot be read (reported as the
    // lists report such a row).
    QCoro::Task<std::optional<RecordingManifest>> getRecording(QString recordingId);
    // Manifests waiting for the upload queue (waiting for network, preparing upload, upload queued,
    // failed recoverable), least recently changed first.
    QCoro::Task<QList<RecordingManifest>> getRecordingsForUpload();
    // The recording's segments in index order; empty when it has none.
    QCoro::Task<QList<RecordingSegment>> segmentsForRecording(QString recordingId);
    // Writes the manifest whole; the row with its id then holds exactly this manifest.
    QCoro::Task<void> upsertRecording(RecordingManifest manifest);
    // Writes the segment whole, replacing one with the same recording id and index.
    QCoro::Task<void> addSegment(RecordingSegment segment);
    // Removes the recording's segments and its manifest together, or neither. An unknown id is no error.
    QCoro::Task<void> deleteRecording(QString recordingId);

private:
    struct ManifestColumns;
    struct SegmentColumns;

    // The open connection, opening it first when there is none yet. Worker thread only.
    SQLite::Database &connection();
    struct ManifestList {
        QList<RecordingManifest> manifests;
        QList<UnreadableRecording> newlyUnreadable;
    };
    // Worker thread only.
    ManifestList readManifests(SQLite::Statement &query);
    // Runs `read` (a readManifests query) on the worker, then reports the rows it could not read on the
    // caller's thread and answers the others.
    QCoro::Task<QList<RecordingManifest>> listManifests(std::function<ManifestList()> read);
    // Fills a manifest made in place at the end of its list, which a long history would otherwise move
    // there one by one.
    static void manifestFromRow(const SQLite::Statement &row, const ManifestColumns &columns,
                                RecordingManifest &manifest);
    static RecordingSegment segmentFromRow(const SQLite::Statement &row, const SegmentColumns &columns);

    // Declared before the worker so that the worker, which may still be running a job that uses it, is
    // torn down first.
    std::unique_ptr<SQLite::Database> m_connection;
    const std::chrono::milliseconds m_busyTimeout;
    // Rows already reported ("id\ncolumn"); worker thread only.
    QSet<QString> m_reportedUnreadable;
    std::function<void(const UnreadableRecording &)> m_unreadableHandler;
    SerialWorker m_worker;
};

} // namespace quillmarch
