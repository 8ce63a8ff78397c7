#pragma once

#include "models/recording_manifest.h"
#include "models/recording_segment.h"
#include "platform/background.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <memory>

namespace SQLite {
class Database;
class Statement;
} // namespace SQLite

namespace quillmarch {

// Every recording manifest and sealed segment, kept in "quillmarch_recorder.db" in the application support
// directory. The one connection lives on a worker thread of its own and is only ever touched there, so
// statements run one at a time and never on the event loop. The connection is opened by the first
// operation (and by the next one again if opening failed) and kept for the life of the object.
//
// Every failure reaches the awaiting caller: SQLite's own failures as DatabaseError with SQLite's text, a
// row that cannot be read as DatabaseError naming the column, and a support directory that cannot be made
// as FileSystemError.
class RecordingDatabase {
public:
    RecordingDatabase();
    ~RecordingDatabase();
    RecordingDatabase(const RecordingDatabase &) = delete;
    RecordingDatabase &operator=(const RecordingDatabase &) = delete;

    // Opens the connection now (creating the file and its schema when needed) rather than with the first
    // query, so that start-up can fail at this step; does nothing when it is open already.
    QCoro::Task<void> open();
    // Every manifest, most recently changed first.
    QCoro::Task<QList<RecordingManifest>> getRecentRecordings();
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
    static QList<RecordingManifest> readManifests(SQLite::Statement &query);
    static RecordingManifest manifestFromRow(const SQLite::Statement &row, const ManifestColumns &columns);
    static RecordingSegment segmentFromRow(const SQLite::Statement &row, const SegmentColumns &columns);

    // Declared before the worker so that the worker, which may still be running a job that uses it, is
    // torn down first.
    std::unique_ptr<SQLite::Database> m_connection;
    SerialWorker m_worker;
};

} // namespace quillmarch
