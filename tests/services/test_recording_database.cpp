/*
 * Tests RecordingDatabase against real SQLite files: creating and migrating the schema, storing
 * manifests and segments, ordering the lists, coping with damaged rows, and sharing the file with
 * other connections. Most tests reach the file from two sides. RecordingDatabase is driven through
 * its awaited tasks, while RawFile prepares, damages or inspects the same file over a second
 * connection. Where a file must be complete before the other side opens it, an inner block closes
 * the first connection. The builders for manifests and segments give fixed values, so a whole
 * record can be compared at once.
 */
#include "models/recording_manifest.h"
#include "models/recording_segment.h"
#include "platform/errors.h"
#include "platform/instant.h"
#include "services/recording_database.h"
#include "support/coro.h"
#include "support/stdout_capture.h"
#include "support/temporary_data_home.h"

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

using namespace quillmarch;
using namespace quillmarch::testing;

namespace {

// The file as another program sees it: the plain sqlite3 library, a connection of its own.
class RawFile {
public:
    // Creates the folder and the file if needed, so a test can lay down an old or damaged database
    // before RecordingDatabase has run for the first time.
    explicit RawFile(const QString &path) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(m_db));
    }
    ~RawFile() { sqlite3_close(m_db); }
    // The object owns its connection, and a copy would close the same handle a second time.
    RawFile(const RawFile &) = delete;
    RawFile &operator=(const RawFile &) = delete;

    // Runs one statement with text arguments and returns the first column of every row as text.
    QStringList query(const char *sql, const QStringList &arguments = {}) {
        sqlite3_stmt *statement = nullptr;
        // Compiles the first statement in the text and nothing after it, because no tail pointer
        // is taken. Use exec() for SQL without arguments or results.
        if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(m_db));
        for (int i = 0; i < arguments.size(); ++i) {
            // A null QString is bound as empty text and not as NULL, since constData() does not
            // return a null pointer. The "empty texts" row further down depends on this: NULL
            // would be refused by the NOT NULL columns it updates.
            const QByteArray text = arguments.at(i).toUtf8();
            // Parameters count from 1. SQLITE_TRANSIENT makes SQLite take its own copy, which is
            // needed because the byte array dies at the end of each turn of the loop, before the
            // statement is stepped.
            sqlite3_bind_text(statement, i + 1, text.constData(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT);
        }
        QStringList rows;
        int step = SQLITE_OK;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            // The pointer is valid until the next step, so the text is copied at once. An SQL NULL
            // becomes a null QString.
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
            rows.append(text ? QString::fromUtf8(text) : QString());
        }
        // Finalised before the result is checked, so the statement is released on the failing path
        // too. One left open would make sqlite3_close refuse to close the connection.
        sqlite3_finalize(statement);
        if (step != SQLITE_DONE)
            throw std::runtime_error(sqlite3_errmsg(m_db));
        return rows;
    }

    void exec(const char *sql) {
        char *message = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            // The message belongs to SQLite and must go back through sqlite3_free, so it is copied
            // first. The throw comes last because nothing after it would run.
            const std::string text = message ? message : "unknown failure";
            sqlite3_free(message);
            throw std::runtime_error(text);
        }
    }

    // Takes the first column of the first row. No row, NULL and text that is no number all give 0,
    // so an expected 0 does not prove that a row was there.
    int integer(const char *sql) { return query(sql).value(0).toInt(); }

    // Each column of a table as "name|type|not null|default|primary key position".
    QStringList columns(const char *table) {
        return query(
            "SELECT name || '|' || type || '|' || \"notnull\" || '|' || ifnull(dflt_value, '') || '|' || pk "
            "FROM pragma_table_info(?) ORDER BY cid",
            {QLatin1String(table)});
    }

private:
    sqlite3 *m_db = nullptr;
};

// Has to name the very file RecordingDatabase opens; otherwise RawFile would create and inspect an
// unrelated, empty database.
QString databasePath(const TemporaryDataHome &home) {
    return QDir(home.supportDirectory()).filePath(QStringLiteral("quillmarch_recorder.db"));
}

// Times are given as offsets from one fixed instant, negative for earlier, so order and equality
// do not depend on the clock. at(-60'000) is one minute before at(0).
Instant at(qint64 milliseconds) {
    return instantFromMilliseconds(1'772'910'245'120 + milliseconds);
}

// Leaves the optional fields unset and the capture mode at its default. The lists sort by
// updatedAt, so tests about order pass it explicitly; otherwise all manifests share at(0).
RecordingManifest manifest(const QString &id, RecordingStatus status = RecordingStatus::stopped,
                           Instant updatedAt = at(0)) {
    RecordingManifest value;
    value.id = id;
    value.campaignId = QStringLiteral("campaign-1");
    value.platform = QStringLiteral("linux");
    value.appVersion = QStringLiteral("0.1.0");
    value.status = status;
    value.createdAt = at(-60'000);
    value.updatedAt = updatedAt;
    return value;
}

// Values follow from the arguments: index 2 is sealed at at(20'000), and 10'000 ms gives 160'000
// bytes. Calling it again with the same arguments builds an equal segment, which lets tests
// compare without keeping the original.
RecordingSegment segment(const QString &recordingId, qint64 index, qint64 durationMs = 10'000) {
    RecordingSegment value;
    value.recordingId = recordingId;
    value.segmentIndex = index;
    value.filePath = QStringLiteral("/segments/%1/%2.m4a").arg(recordingId).arg(index);
    value.durationMs = durationMs;
    value.byteLength = durationMs * 16;
    value.sha256 = QStringLiteral("ab").repeated(32);
    value.sealedAt = at(index * 10'000);
    return value;
}

// Keeps the order of the list, so one comparison checks both which recordings came back and how
// they were sorted.
QStringList ids(const QList<RecordingManifest> &manifests) {
    QStringList result;
    for (const auto &value : manifests)
        result.append(value.id);
    return result;
}

// The text of what a failed task raised, asserting it is one of the system's own errors.
template <typename Expected, typename T>
QString failureOf(QCoro::Task<T> task) {
    // Success and a wrong error type come back as marker texts instead of assertions, so the
    // caller's comparison fails and prints what happened. One test also uses "<no failure>" as its
    // expected result.
    const std::exception_ptr failure = awaitFailure(std::move(task));
    if (!failure)
        return QStringLiteral("<no failure>");
    try {
        // The handler for the expected type stands first. Behind the std::exception handler it
        // could not be reached if that type derives from std::exception.
        std::rethrow_exception(failure);
    } catch (const Expected &error) {
        return error.text();
    } catch (const std::exception &error) {
        return QStringLiteral("<unexpected error type> ") + QString::fromUtf8(error.what());
    }
}

// The column order of a newly created file, in the format of RawFile::columns(). The two totals
// are the columns with a default, 0. A migrated file has the same columns in another order, so it
// is not compared with this list.
const QStringList recordingsLayout{
    QStringLiteral("id|TEXT|0||1"),
    QStringLiteral("campaign_id|TEXT|1||0"),
    QStringLiteral("capture_mode|TEXT|1||0"),
    QStringLiteral("platform|TEXT|1||0"),
    QStringLiteral("app_version|TEXT|1||0"),
    QStringLiteral("status|TEXT|1||0"),
    QStringLiteral("started_at|TEXT|0||0"),
    QStringLiteral("stopped_at|TEXT|0||0"),
    QStringLiteral("total_duration_ms|INTEGER|1|0|0"),
    QStringLiteral("total_bytes|INTEGER|1|0|0"),
    QStringLiteral("chapter_id|TEXT|0||0"),
    QStringLiteral("source_display_name|TEXT|0||0"),
    QStringLiteral("last_sealed_at|TEXT|0||0"),
    QStringLiteral("assembled_file_path|TEXT|0||0"),
    QStringLiteral("assembled_byte_length|INTEGER|0||0"),
    QStringLiteral("assembled_sha256|TEXT|0||0"),
    QStringLiteral("failure_message|TEXT|0||0"),
    QStringLiteral("created_at|TEXT|1||0"),
    QStringLiteral("updated_at|TEXT|1||0"),
};

// Key positions 1 and 2 mean one composite key of recording and index, so an index may recur in
// different recordings but not within one. Migration leaves this table alone, and the same list
// serves for both kinds of file.
const QStringList segmentsLayout{
    QStringLiteral("recording_id|TEXT|1||1"),
    QStringLiteral("segment_index|INTEGER|1||2"),
    QStringLiteral("file_path|TEXT|1||0"),
    QStringLiteral("duration_ms|INTEGER|1||0"),
    QStringLiteral("byte_length|INTEGER|1||0"),
    QStringLiteral("sha256|TEXT|1||0"),
    QStringLiteral("codec|TEXT|1||0"),
    QStringLiteral("sample_rate|INTEGER|1||0"),
    QStringLiteral("channel_count|INTEGER|1||0"),
    QStringLiteral("sealed_at|TEXT|1||0"),
    QStringLiteral("uploaded_at|TEXT|0||0"),
    QStringLiteral("verified_at|TEXT|0||0"),
};

// The layout written by the release before the recording times and the assembled file were kept.
void writeVersion1File(RawFile &raw) {
    // Fourteen columns: started_at, stopped_at and the three assembled_* columns are absent and
    // have to be added by the migration.
    raw.exec("CREATE TABLE recordings (id TEXT PRIMARY KEY, campaign_id TEXT NOT NULL, capture_mode TEXT NOT "
             "NULL, "
             "platform TEXT NOT NULL, app_version TEXT NOT NULL, status TEXT NOT NULL, "
             "total_duration_ms INTEGER NOT NULL DEFAULT 0, total_bytes INTEGER NOT NULL DEFAULT 0, "
             "chapter_id TEXT, source_display_name TEXT, last_sealed_at TEXT, failure_message TEXT, "
             "created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
    raw.exec("CREATE TABLE recording_segments (recording_id TEXT NOT NULL, segment_index INTEGER NOT NULL, "
             "file_path TEXT NOT NULL, duration_ms INTEGER NOT NULL, byte_length INTEGER NOT NULL, "
             "sha256 TEXT NOT NULL, codec TEXT NOT NULL, sample_rate INTEGER NOT NULL, "
             "channel_count INTEGER NOT NULL, sealed_at TEXT NOT NULL, uploaded_at TEXT, verified_at TEXT, "
             "PRIMARY KEY (recording_id, segment_index))");
    // The values are positional and must follow the column order above. This row fills the
    // optional source and sealing fields. The next has NULL there, a failure message instead, and
    // a change time with microseconds, so both shapes pass through the migration.
    raw.exec("INSERT INTO recordings VALUES ('old-a', 'campaign-7', 'MIC_PLUS_APP_AUDIO', 'macos', '0.9.0', "
             "'COMPLETE', 3600000, 57600000, 'chapter-9', 'Voice Chat', '2025-11-02T20:59:58.500Z', NULL, "
             "'2025-11-02T20:00:00.000Z', '2025-11-02T21:05:00.000Z')");
    raw.exec("INSERT INTO recordings VALUES ('old-b', 'campaign-7', 'MIC_ONLY', 'macos', '0.9.0', "
             "'FAILED_RECOVERABLE', 60000, 960000, NULL, NULL, NULL, 'The upload was interrupted.', "
             "'2025-11-03T20:00:00.000Z', '2025-11-03T20:01:00.250125Z')");
    raw.exec("INSERT INTO recording_segments VALUES ('old-b', 0, '/segments/old-b/0.m4a', 60000, 960000, "
             "'ff', 'aac', 48000, 2, '2025-11-03T20:01:00.000Z', NULL, NULL)");
    // The version number is how an opening RecordingDatabase can tell that this file needs
    // migrating. Without it the file would carry SQLite's initial value, 0.
    raw.exec("PRAGMA user_version = 1");
}

int openHandlesTo(const QString &path) {
    // The links under /proc/self/fd show resolved paths, so the target is resolved as well. The
    // match is on the full path, which keeps SQLite's -wal and -shm companion files out of the
    // count.
    const QString target = QFileInfo(path).canonicalFilePath();
    int count = 0;
    const QFileInfoList handles =
        QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files);
    for (const QFileInfo &handle : handles) {
        if (handle.symLinkTarget() == target)
            ++count;
    }
    return count;
}

} // namespace

class RecordingDatabaseTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void newInstallCreatesTheSchemaOnce() {
        TemporaryDataHome home;
        {
            RecordingDatabase database;
            // No open() call comes first: the first operation opens the file and creates the
            // schema on its own.
            QVERIFY(await(database.getRecentRecordings()).isEmpty());
            await(database.upsertRecording(manifest(QStringLiteral("first"))));
        }
        RawFile raw(databasePath(home));
        QCOMPARE(raw.integer("PRAGMA user_version"), 2);
        // The sort is by name alone, so tables and indexes mix. "recording_segments" precedes
        // "recordings" because '_' sorts before 's' in byte order. The two autoindexes are made by
        // SQLite itself for the primary keys.
        QCOMPARE(raw.query("SELECT type || ' ' || name FROM sqlite_master ORDER BY name"),
                 QStringList({QStringLiteral("table recording_segments"), QStringLiteral("table recordings"),
                              QStringLiteral("index recordings_by_updated_at"),
                              QStringLiteral("index sqlite_autoindex_recording_segments_1"),
                              QStringLiteral("index sqlite_autoindex_recordings_1")}));
        QCOMPARE(raw.columns("recordings"), recordingsLayout);
        QCOMPARE(raw.columns("recording_segments"), segmentsLayout);

        // A second start finds version 2 and leaves the schema alone.
        const int schemaCookie = raw.integer("PRAGMA schema_version");
        RecordingDatabase again;
        QCOMPARE(ids(await(again.getRecentRecordings())), QStringList{QStringLiteral("first")});
        QCOMPARE(raw.integer("PRAGMA schema_version"), schemaCookie);
        QCOMPARE(raw.integer("PRAGMA user_version"), 2);
    }

    // Follows a version 1 file through its first opening: the old values must survive, the new
    // fields must be empty, and the result must work as a version 2 file.
    void version1FileIsMigrated() {
        TemporaryDataHome home;
        {
            RawFile raw(databasePath(home));
            writeVersion1File(raw);
        }
        RecordingDatabase database;
        const QList<RecordingManifest> recordings = await(database.getRecentRecordings());
        // old-b comes first because it was changed a day later than old-a, so the sort works on
        // migrated rows as well.
        QCOMPARE(ids(recordings), QStringList({QStringLiteral("old-b"), QStringLiteral("old-a")}));

        const RecordingManifest &complete = recordings.at(1);
        QCOMPARE(complete.campaignId, QStringLiteral("campaign-7"));
        QCOMPARE(complete.captureMode, CaptureMode::micPlusAppAudio);
        QCOMPARE(complete.platform, QStringLiteral("macos"));
        QCOMPARE(complete.appVersion, QStringLiteral("0.9.0"));
        QCOMPARE(complete.status, RecordingStatus::complete);
        QCOMPARE(complete.totalDurationMs, 3'600'000);
        QCOMPARE(complete.totalBytes, 57'600'000);
        QCOMPARE(complete.chapterId, std::optional(QStringLiteral("chapter-9")));
        QCOMPARE(complete.sourceDisplayName, std::optional(QStringLiteral("Voice Chat")));
        QCOMPARE(complete.lastSealedAt,
                 std::optional(parseInstant(QStringLiteral("2025-11-02T20:59:58.500Z"))));
        QCOMPARE(complete.failureMessage, std::nullopt);
        QCOMPARE(complete.createdAt, parseInstant(QStringLiteral("2025-11-02T20:00:00.000Z")));
        QCOMPARE(complete.updatedAt, parseInstant(QStringLiteral("2025-11-02T21:05:00.000Z")));
        QCOMPARE(recordings.at(0).failureMessage,
                 std::optional(QStringLiteral("The upload was interrupted.")));
        QCOMPARE(recordings.at(0).updatedAt, parseInstant(QStringLiteral("2025-11-03T20:01:00.250125Z")));
        // No value can be made up for the new columns, so old rows report them as absent and not
        // as zero or empty text.
        for (const RecordingManifest &old : recordings) {
            QCOMPARE(old.startedAt, std::nullopt);
            QCOMPARE(old.stoppedAt, std::nullopt);
            QCOMPARE(old.assembledFilePath, std::nullopt);
            QCOMPARE(old.assembledByteLength, std::nullopt);
            QCOMPARE(old.assembledSha256, std::nullopt);
        }
        // old-b is FAILED_RECOVERABLE and still waits for upload. old-a is COMPLETE and must stay
        // out of the queue.
        QCOMPARE(ids(await(database.getRecordingsForUpload())), QStringList{QStringLiteral("old-b")});
        const QList<RecordingSegment> segments =
            await(database.segmentsForRecording(QStringLiteral("old-b")));
        QCOMPARE(segments.size(), 1);
        QCOMPARE(segments.at(0).channelCount, 2);

        RawFile raw(databasePath(home));
        QCOMPARE(raw.integer("PRAGMA user_version"), 2);
        // The index is missing in version 1, so the migration has to add it. SQLite keeps the
        // statement's text, and this comparison is sensitive to its wording.
        QCOMPARE(
            raw.query("SELECT sql FROM sqlite_master WHERE name = 'recordings_by_updated_at'"),
            QStringList{QStringLiteral("CREATE INDEX recordings_by_updated_at ON recordings (updated_at)")});
        const QStringList columns = raw.columns("recordings");
        // Fourteen old columns and five new ones. ADD COLUMN appends at the end, so the new ones
        // stand from position 14 on, in the order they were added.
        QCOMPARE(columns.size(), 19);
        QCOMPARE(columns.mid(14),
                 QStringList({QStringLiteral("started_at|TEXT|0||0"), QStringLiteral("stopped_at|TEXT|0||0"),
                              QStringLiteral("assembled_file_path|TEXT|0||0"),
                              QStringLiteral("assembled_byte_length|INTEGER|0||0"),
                              QStringLiteral("assembled_sha256|TEXT|0||0")}));
        QCOMPARE(raw.columns("recording_segments"), segmentsLayout);

        // The migrated table orders its columns differently; writing and reading still go by name.
        RecordingManifest full = manifest(QStringLiteral("new"), RecordingStatus::stopped, at(10));
        // Both fields stand at different positions in a new and in a migrated table. Binding or
        // reading by position would put them into the wrong columns, and the comparison with the
        // whole manifest would fail.
        full.startedAt = at(-50'000);
        full.assembledByteLength = 99;
        await(database.upsertRecording(full));
        QCOMPARE(await(database.getRecentRecordings()).at(0), full);
    }

    // The migration must be one transaction. Otherwise a failure half-way would leave a file that
    // is neither version 1 nor version 2, and a later start would trip over the columns already
    // added.
    void failedMigrationLeavesTheFileAsItWas() {
        TemporaryDataHome home;
        {
            RawFile raw(databasePath(home));
            writeVersion1File(raw);
            // One of the five columns is already there, so the second ALTER TABLE fails after the first ran.
            raw.exec("ALTER TABLE recordings ADD COLUMN stopped_at TEXT");
        }
        RecordingDatabase database;
        const QString failure = failureOf<DatabaseError>(database.getRecentRecordings());
        QVERIFY2(failure.startsWith(QStringLiteral("Database error: duplicate column name: stopped_at")),
                 qPrintable(failure));

        RawFile raw(databasePath(home));
        QCOMPARE(raw.integer("PRAGMA user_version"), 1);
        // Fifteen is the fourteen of version 1 plus the stopped_at added by hand. Had the first
        // ALTER TABLE survived the failure, started_at would make it sixteen.
        QCOMPARE(raw.columns("recordings").size(), 15);
        QCOMPARE(raw.columns("recordings").filter(QStringLiteral("started_at")), QStringList());
    }

    // A file with a higher version is used as it is: rows can be read and added, and neither its
    // version number nor its schema is set back.
    void newerFileKeepsItsVersion() {
        TemporaryDataHome home;
        {
            RecordingDatabase database;
            await(database.upsertRecording(manifest(QStringLiteral("kept"))));
        }
        int schemaCookie = 0;
        {
            RawFile raw(databasePath(home));
            // What a later release might have done to the file.
            raw.exec("ALTER TABLE recordings ADD COLUMN transcript_language TEXT");
            raw.exec("PRAGMA user_version = 3");
            // Read after the ALTER TABLE above, which itself raises the number. Taken earlier, it
            // would differ at the end for that reason alone.
            schemaCookie = raw.integer("PRAGMA schema_version");
        }
        RecordingDatabase database;
        QCOMPARE(ids(await(database.getRecentRecordings())), QStringList{QStringLiteral("kept")});
        await(database.upsertRecording(manifest(QStringLiteral("added"), RecordingStatus::stopped, at(5))));
        QCOMPARE(await(database.getRecentRecordings()).size(), 2);

        RawFile raw(databasePath(home));
        QCOMPARE(raw.integer("PRAGMA user_version"), 3);
        QCOMPARE(raw.integer("PRAGMA schema_version"), schemaCookie);
    }

    void manifestsRoundTrip_data() {
        QTest::addColumn<RecordingManifest>("original");

        RecordingManifest bare = manifest(QStringLiteral("bare"), RecordingStatus::ready);
        QTest::newRow("no optional field") << bare;

        // Chosen to strain the storage: microseconds in the change time, a letter outside ASCII,
        // quotes and SQL inside texts that must be bound as data, a line feed, and byte counts
        // near five thousand million, which do not fit in 32 bits.
        RecordingManifest full =
            manifest(QStringLiteral("4c1f5b0e-9d7a-4a53-8f77-2b1de0c4a6f1"),
                     RecordingStatus::failedRecoverable, at(3'600'000) + std::chrono::microseconds(417));
        full.captureMode = CaptureMode::micPlusAppAudio;
        full.campaignId = QStringLiteral("campaign-ü");
        full.startedAt = at(-59'000);
        full.stoppedAt = at(3'000'000) + std::chrono::microseconds(1);
        full.totalDurationMs = 3'059'000;
        full.totalBytes = 5'000'000'000;
        full.chapterId = QStringLiteral("chapter-42");
        full.sourceDisplayName = QStringLiteral("Voice \"Chat\"; DROP TABLE recordings; --");
        full.lastSealedAt = at(2'999'000);
        full.assembledFilePath = QStringLiteral("/tmp/assembled/it's here.m4a");
        full.assembledByteLength = 4'999'999'999;
        full.assembledSha256 = QStringLiteral("0f").repeated(32);
        full.failureMessage = QStringLiteral("Upload failed.\nTry again.");
        QTest::newRow("every optional field") << full;

        // An optional that holds an empty text or 0 is not the same as one that holds nothing.
        // Storing these as NULL would lose the difference.
        RecordingManifest empties = manifest(QStringLiteral("empties"), RecordingStatus::processing);
        empties.chapterId = QString();
        empties.failureMessage = QString();
        empties.assembledByteLength = 0;
        QTest::newRow("present but empty") << empties;
    }

    void manifestsRoundTrip() {
        QFETCH(RecordingManifest, original);
        TemporaryDataHome home;
        RecordingDatabase database;
        await(database.upsertRecording(original));
        const QList<RecordingManifest> stored = await(database.getRecentRecordings());
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.at(0), original);
        // An optional text that is present but empty stays present.
        QCOMPARE(stored.at(0).chapterId.has_value(), original.chapterId.has_value());
        QCOMPARE(await(database.getRecording(original.id)), std::optional<RecordingManifest>(original));
        // An id that merely starts with the stored one must not match, and an unknown id gives no
        // value rather than an error.
        QCOMPARE(await(database.getRecording(original.id + QStringLiteral("-other"))), std::nullopt);
    }

    void instantsAreStoredAsText() {
        TemporaryDataHome home;
        RecordingDatabase database;
        RecordingManifest value = manifest(QStringLiteral("r"));
        // The two instants differ in precision. The first is stored with three decimals, the
        // second with all six, so the width of the text varies between rows.
        value.createdAt = parseInstant(QStringLiteral("2026-03-07T19:04:05.120Z"));
        value.updatedAt = parseInstant(QStringLiteral("2026-03-07T19:04:05.120417Z"));
        await(database.upsertRecording(value));
        RawFile raw(databasePath(home));
        QCOMPARE(
            raw.query("SELECT created_at || ' ' || updated_at || ' ' || ifnull(started_at, 'NULL') || ' ' || "
                      "typeof(total_bytes) FROM recordings"),
            QStringList{QStringLiteral("2026-03-07T19:04:05.120Z 2026-03-07T19:04:05.120417Z NULL integer")});
    }

    void upsertReplacesTheWholeRow() {
        TemporaryDataHome home;
        RecordingDatabase database;
        RecordingManifest first = manifest(QStringLiteral("r"), RecordingStatus::recording);
        // The second manifest has no failure message. If the upsert changed just the fields that
        // are set, "old failure" would remain and the full comparison below would fail.
        first.failureMessage = QStringLiteral("old failure");
        await(database.upsertRecording(first));
        const RecordingManifest second = manifest(QStringLiteral("r"), RecordingStatus::stopped, at(1));
        await(database.upsertRecording(second));

        const QList<RecordingManifest> stored = await(database.getRecentRecordings());
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.at(0).status, RecordingStatus::stopped);
        QCOMPARE(stored.at(0), second);
        // The temporary RawFile closes its connection at the end of this statement. The count in
        // the file confirms that the table itself holds a single row, not just the list.
        QCOMPARE(RawFile(databasePath(home)).integer("SELECT count(*) FROM recordings"), 1);
    }

    void segmentsReplaceAndComeInIndexOrder() {
        TemporaryDataHome home;
        RecordingDatabase database;
        // Written as 2, 0, 1 so that reading back 0, 1, 2 must come from sorting and not from the
        // order of insertion.
        for (qint64 index : {2, 0, 1})
            await(database.addSegment(segment(QStringLiteral("r"), index)));
        await(database.addSegment(segment(QStringLiteral("other"), 0)));
        // The same recording and index as a segment already stored, with other values in most
        // fields, including the two optional times. It must take that row's place.
        RecordingSegment replacement = segment(QStringLiteral("r"), 1, 7'500);
        replacement.codec = QStringLiteral("opus");
        replacement.sampleRate = 44'100;
        replacement.channelCount = 2;
        replacement.uploadedAt = at(90'000);
        replacement.verifiedAt = at(91'000) + std::chrono::microseconds(250);
        await(database.addSegment(replacement));

        const QList<RecordingSegment> segments = await(database.segmentsForRecording(QStringLiteral("r")));
        QCOMPARE(segments.size(), 3);
        QCOMPARE(segments.at(0), segment(QStringLiteral("r"), 0));
        QCOMPARE(segments.at(1), replacement);
        QCOMPARE(segments.at(2), segment(QStringLiteral("r"), 2));
        QVERIFY(await(database.segmentsForRecording(QStringLiteral("unknown"))).isEmpty());
        // Three segments of "r" and one of "other": the replacement added no row, and segment 0 of
        // "other" was not mistaken for segment 0 of "r".
        QCOMPARE(RawFile(databasePath(home)).integer("SELECT count(*) FROM recording_segments"), 4);
    }

    void uploadQueueGetsTheFourWaitingStatusesOldestFirst() {
        TemporaryDataHome home;
        RecordingDatabase database;
        const QList<RecordingStatus> statuses{
            RecordingStatus::ready,           RecordingStatus::recording,
            RecordingStatus::paused,          RecordingStatus::interrupted,
            RecordingStatus::stopped,         RecordingStatus::waitingForNetwork,
            RecordingStatus::preparingUpload, RecordingStatus::uploadQueued,
            RecordingStatus::uploading,       RecordingStatus::processing,
            RecordingStatus::complete,        RecordingStatus::failedRecoverable,
            RecordingStatus::failedFatal};
        // Written in an order unrelated to their change times.
        const QList<int> minutesAgo{3, 12, 5, 9, 1, 7, 2, 11, 4, 8, 6, 10, 13};
        for (int i = 0; i < statuses.size(); ++i) {
            // The status text serves as the id, so the expected list below reads as the statuses
            // themselves.
            await(database.upsertRecording(manifest(recordingStatusToDatabase(statuses.at(i)), statuses.at(i),
                                                    at(-minutesAgo.at(i) * 60'000))));
        }
        // Of the four statuses that belong in the queue, UPLOAD_QUEUED changed 11 minutes ago,
        // FAILED_RECOVERABLE 10, WAITING_FOR_NETWORK 7 and PREPARING_UPLOAD 2. The oldest comes
        // first, the reverse of the recent list. FAILED_FATAL is older than all of them, at 13
        // minutes, and is still left out.
        QCOMPARE(ids(await(database.getRecordingsForUpload())),
                 QStringList({QStringLiteral("UPLOAD_QUEUED"), QStringLiteral("FAILED_RECOVERABLE"),
                              QStringLiteral("WAITING_FOR_NETWORK"), QStringLiteral("PREPARING_UPLOAD")}));
    }

    void recentRecordingsComeNewestFirst() {
        TemporaryDataHome home;
        RecordingDatabase database;
        QVERIFY(await(database.getRecentRecordings()).isEmpty());

        std::vector<int> order(120);
        std::iota(order.begin(), order.end(), 0);
        // A fixed seed makes the shuffle repeatable with a given standard library. The check
        // itself holds for any order of writing.
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
        for (int i : order) {
            // Steps of a millisecond and a half, so some stamps carry microseconds and some do not.
            await(database.upsertRecording(manifest(QStringLiteral("r%1").arg(i, 3, 10, QLatin1Char('0')),
                                                    RecordingStatus::complete,
                                                    at(0) + std::chrono::microseconds(i * 1'500))));
        }
        const QList<RecordingManifest> recent = await(database.getRecentRecordings());
        QCOMPARE(recent.size(), 120);
        // The highest number has the latest stamp, so position 0 holds r119 and position 119 holds
        // r000. All 120 rows must be there, which also rules out a smaller limit on the list.
        for (int i = 0; i < recent.size(); ++i)
            QCOMPARE(recent.at(i).id, QStringLiteral("r%1").arg(119 - i, 3, 10, QLatin1Char('0')));
    }

    // The controller keeps its list in step with the file by moving a recording it has just saved to the
    // top; that holds only if the file orders rows changed at one instant by when they were written.
    void recordingsOfOneInstantComeLastWrittenFirst() {
        TemporaryDataHome home;
        RecordingDatabase database;
        for (const char *id : {"x", "y", "z"})
            await(database.upsertRecording(manifest(QLatin1String(id), RecordingStatus::complete, at(0))));
        // Writing x again without changing its time must move it ahead of z and y. An update that
        // kept the row's old place would leave it last of the three.
        await(database.upsertRecording(manifest(QStringLiteral("x"), RecordingStatus::processing, at(0))));
        // Written last but one millisecond older, so it goes to the bottom: the time decides
        // first, and the order of writing only settles ties.
        await(database.upsertRecording(manifest(QStringLiteral("older"), RecordingStatus::complete, at(-1))));
        QCOMPARE(ids(await(database.getRecentRecordings())),
                 QStringList({QStringLiteral("x"), QStringLiteral("z"), QStringLiteral("y"),
                              QStringLiteral("older")}));
    }

    void unknownTextsReadAsDefaults_data() {
        QTest::addColumn<QString>("statusText");
        QTest::addColumn<QString>("captureText");
        QTest::addColumn<RecordingStatus>("status");
        QTest::addColumn<CaptureMode>("captureMode");

        // Texts are matched exactly, including case. An unknown status becomes ready and an
        // unknown capture mode becomes micOnly, each on its own: the rows with a bad capture mode
        // keep their valid STOPPED status.
        QTest::newRow("known texts") << QStringLiteral("PROCESSING") << QStringLiteral("MIC_PLUS_APP_AUDIO")
                                     << RecordingStatus::processing << CaptureMode::micPlusAppAudio;
        QTest::newRow("lower-case status") << QStringLiteral("complete") << QStringLiteral("MIC_ONLY")
                                           << RecordingStatus::ready << CaptureMode::micOnly;
        QTest::newRow("unknown status") << QStringLiteral("ARCHIVED") << QStringLiteral("MIC_ONLY")
                                        << RecordingStatus::ready << CaptureMode::micOnly;
        QTest::newRow("empty texts") << QString() << QString() << RecordingStatus::ready
                                     << CaptureMode::micOnly;
        QTest::newRow("lower-case capture mode")
            << QStringLiteral("STOPPED") << QStringLiteral("mic_plus_app_audio") << RecordingStatus::stopped
            << CaptureMode::micOnly;
        QTest::newRow("unknown capture mode") << QStringLiteral("STOPPED") << QStringLiteral("SYSTEM_AUDIO")
                                              << RecordingStatus::stopped << CaptureMode::micOnly;
    }

    void unknownTextsReadAsDefaults() {
        QFETCH(QString, statusText);
        QFETCH(QString, captureText);
        QFETCH(RecordingStatus, status);
        QFETCH(CaptureMode, captureMode);
        TemporaryDataHome home;
        RecordingDatabase database;
        // The row is stored in valid form first and then altered behind the database's back,
        // because the enum types leave no way to write an unknown text through upsertRecording.
        // The UPDATE needs no WHERE, as this is the only row.
        await(database.upsertRecording(manifest(QStringLiteral("r"))));
        RawFile(databasePath(home))
            .query("UPDATE recordings SET status = ?, capture_mode = ?", {statusText, captureText});

        const QList<RecordingManifest> stored = await(database.getRecentRecordings());
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.at(0).status, status);
        QCOMPARE(stored.at(0).captureMode, captureMode);
    }

    void unreadableRows_data() {
        QTest::addColumn<QByteArray>("damage");
        QTest::addColumn<bool>("segmentQuery");
        QTest::addColumn<QString>("expected");

        // Converts the plain string literals to the exact column types, since QTest requires each
        // streamed value to match the type declared for its column.
        auto row = [](const char *name, const char *damage, bool segmentQuery, const char *expected) {
            QTest::newRow(name) << QByteArray(damage) << segmentQuery << QString::fromUtf8(expected);
        };
        // First the columns that must have a value. Damage to recordings is aimed at row b, so a
        // and c show whether the rest of the list survives.
        row("NULL id", "UPDATE recordings SET id = NULL WHERE id = 'b'", false,
            "column recordings.id is NULL");
        row("NULL campaign", "UPDATE recordings SET campaign_id = NULL WHERE id = 'b'", false,
            "column recordings.campaign_id is NULL");
        row("NULL status", "UPDATE recordings SET status = NULL WHERE id = 'b'", false,
            "column recordings.status is NULL");
        row("NULL capture mode", "UPDATE recordings SET capture_mode = NULL WHERE id = 'b'", false,
            "column recordings.capture_mode is NULL");
        row("NULL updated_at", "UPDATE recordings SET updated_at = NULL WHERE id = 'b'", false,
            "column recordings.updated_at is NULL");
        row("unreadable created_at", "UPDATE recordings SET created_at = 'yesterday' WHERE id = 'b'", false,
            "column recordings.created_at holds unreadable instant text \"yesterday\"");
        // Correct in form but with month 13, so the date itself has to be validated and not just
        // its pattern. The column is optional: NULL would be fine, but unreadable text is still
        // damage.
        row("unreadable started_at",
            "UPDATE recordings SET started_at = '2026-13-01T00:00:00.000Z' WHERE id = 'b'", false,
            "column recordings.started_at holds unreadable instant text \"2026-13-01T00:00:00.000Z\"");
        row("text in total_bytes", "UPDATE recordings SET total_bytes = 'many' WHERE id = 'b'", false,
            "column recordings.total_bytes holds TEXT where INTEGER was expected");
        row("real in assembled_byte_length",
            "UPDATE recordings SET assembled_byte_length = 1.5 WHERE id = 'b'", false,
            "column recordings.assembled_byte_length holds REAL where INTEGER was expected");
        // This works because the tables made for this test declare no column types. In a column
        // declared TEXT, SQLite would turn the 7 into '7' and the row would be readable again.
        row("integer in capture_mode", "UPDATE recordings SET capture_mode = 7 WHERE id = 'b'", false,
            "column recordings.capture_mode holds INTEGER where TEXT was expected");
        row("blob in chapter_id", "UPDATE recordings SET chapter_id = x'00ff' WHERE id = 'b'", false,
            "column recordings.chapter_id holds BLOB where TEXT was expected");
        // The remaining rows damage segment 1 of recording a and set segmentQuery, which sends the
        // test down its other branch.
        row("NULL sealed_at", "UPDATE recording_segments SET sealed_at = NULL WHERE segment_index = 1", true,
            "column recording_segments.sealed_at is NULL");
        row("text in sample_rate",
            "UPDATE recording_segments SET sample_rate = 'high' WHERE segment_index = 1", true,
            "column recording_segments.sample_rate holds TEXT where INTEGER was expected");
        row("unreadable uploaded_at",
            "UPDATE recording_segments SET uploaded_at = 'later' WHERE segment_index = 1", true,
            "column recording_segments.uploaded_at holds unreadable instant text \"later\"");
    }

    // A damaged recording row is left out of both lists, untouched in the file, and reported once (a
    // console line and the handler) however often the lists are read; the other recordings are listed as
    // usual. A damaged segment row still fails its recording's segment query, naming the column.
    void unreadableRows() {
        QFETCH(QByteArray, damage);
        QFETCH(bool, segmentQuery);
        QFETCH(QString, expected);
        TemporaryDataHome home;
        {
            // The constraints of the real tables would refuse most of this damage, as they should; a file
            // written by other hands need not have them, so these tables carry the names and nothing else.
            RawFile raw(databasePath(home));
            raw.exec(
                "CREATE TABLE recordings (id, campaign_id, capture_mode, platform, app_version, status, "
                "started_at, stopped_at, total_duration_ms, total_bytes, chapter_id, source_display_name, "
                "last_sealed_at, assembled_file_path, assembled_byte_length, assembled_sha256, "
                "failure_message, created_at, updated_at)");
            raw.exec("CREATE TABLE recording_segments (recording_id, segment_index, file_path, duration_ms, "
                     "byte_length, sha256, codec, sample_rate, channel_count, sealed_at, uploaded_at, "
                     "verified_at)");
            // Marks the file as current, so opening it neither creates the regular tables nor runs
            // the migration on these bare ones.
            raw.exec("PRAGMA user_version = 2");
        }
        RecordingDatabase database;
        QList<UnreadableRecording> reported;
        // Installed before any list is read. A row is reported once, so a handler set after the
        // first read would miss it.
        database.setUnreadableRecordingHandler(
            [&reported](const UnreadableRecording &row) { reported.append(row); });
        // The status is one the upload queue accepts, so that a damaged row would appear in both
        // lists if it were not skipped.
        for (const char *id : {"a", "b", "c"})
            await(database.upsertRecording(manifest(QLatin1String(id), RecordingStatus::uploadQueued)));
        for (qint64 index : {0, 1, 2})
            await(database.addSegment(segment(QStringLiteral("a"), index)));
        RawFile(databasePath(home)).exec(damage.constData());

        // Segment damage is an error of this one query. The recordings lists do not look at
        // segments, so all three recordings are still there and the handler stays silent.
        if (segmentQuery) {
            QCOMPARE(failureOf<DatabaseError>(database.segmentsForRecording(QStringLiteral("a"))),
                     QStringLiteral("Database error: ") + expected);
            QCOMPARE(await(database.getRecentRecordings()).size(), 3);
            QVERIFY(reported.isEmpty());
            return;
        }

        // Takes the column name out of the expected message: "column recordings.id is NULL" gives
        // "recordings.id" as its second word, and "id" after the dot.
        const QString column = expected.section(QLatin1Char(' '), 1, 1).section(QLatin1Char('.'), 1);
        // When the id itself is the damaged column, the row cannot be named, and a fixed text
        // stands in for the id.
        const QString id =
            column == QLatin1String("id") ? QStringLiteral("(unreadable id)") : QStringLiteral("b");
        StdoutCapture console;
        // Two passes over two lists make four reads of the damaged row, against the single report
        // checked below. The names are sorted because all three recordings share one change time
        // and their order is not the point here.
        for (int pass = 0; pass < 2; ++pass) {
            QStringList listed = ids(await(database.getRecentRecordings()));
            listed.sort();
            QCOMPARE(listed, (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
            QCOMPARE(await(database.getRecordingsForUpload()).size(), 2);
        }
        // Read by id, the damaged row is none and is not reported again.
        QVERIFY(await(database.getRecording(QStringLiteral("a"))).has_value());
        // With a NULL id there is no id left to ask for, so this check applies to the other kinds
        // of damage.
        if (id == QLatin1String("b"))
            QCOMPARE(await(database.getRecording(QStringLiteral("b"))), std::nullopt);
        QCOMPARE(reported.size(), 1);
        QCOMPARE(reported.first().recordingId, id);
        QCOMPARE(reported.first().column, column);
        // The handler gets the column and the problem separately. Put together again they must
        // give the same wording that the segment query uses in its error.
        QCOMPARE(QStringLiteral("column recordings.%1 %2").arg(column, reported.first().problem), expected);
        // Trimming removes the final line feed, which would otherwise add an empty second element
        // to the split and spoil the count.
        const QList<QByteArray> lines = console.text().trimmed().split('\n');
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith("Quillmarch Recorder cannot read recording " + id.toUtf8() +
                                          ": column " + column.toUtf8()),
                 lines.first().constData());
        QCOMPARE(RawFile(databasePath(home)).integer("SELECT count(*) FROM recordings"), 3);
    }

    // NULL is accepted for the two totals, unlike for the required columns of the previous test,
    // and reads as 0. The tables are written by hand here because the regular ones declare the
    // totals NOT NULL.
    void missingTotalsReadAsZero() {
        TemporaryDataHome home;
        {
            RawFile raw(databasePath(home));
            raw.exec(
                "CREATE TABLE recordings (id TEXT PRIMARY KEY, campaign_id TEXT, capture_mode TEXT, "
                "platform TEXT, app_version TEXT, status TEXT, started_at TEXT, stopped_at TEXT, "
                "total_duration_ms INTEGER, total_bytes INTEGER, chapter_id TEXT, source_display_name TEXT, "
                "last_sealed_at TEXT, assembled_file_path TEXT, assembled_byte_length INTEGER, "
                "assembled_sha256 TEXT, failure_message TEXT, created_at TEXT, updated_at TEXT)");
            raw.exec("CREATE TABLE recording_segments (recording_id TEXT)");
            // Leaves out both totals, and with no default declared they become NULL.
            raw.exec("INSERT INTO recordings (id, campaign_id, capture_mode, platform, app_version, status, "
                     "created_at, updated_at) VALUES ('r', 'c', 'MIC_ONLY', 'linux', '0.1.0', 'STOPPED', "
                     "'2026-03-07T19:04:05.120Z', '2026-03-07T19:04:05.120Z')");
            raw.exec("PRAGMA user_version = 2");
        }
        RecordingDatabase database;
        const QList<RecordingManifest> stored = await(database.getRecentRecordings());
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.at(0).totalDurationMs, 0);
        QCOMPARE(stored.at(0).totalBytes, 0);
    }

    void deleteRemovesSegmentsAndManifest() {
        TemporaryDataHome home;
        RecordingDatabase database;
        for (const char *id : {"gone", "kept"}) {
            await(database.upsertRecording(manifest(QLatin1String(id))));
            for (qint64 index : {0, 1, 2})
                await(database.addSegment(segment(QLatin1String(id), index)));
        }
        await(database.deleteRecording(QStringLiteral("gone")));
        // Deleting an id that was never stored is not an error and must not touch the other rows.
        await(database.deleteRecording(QStringLiteral("never-stored")));

        QCOMPARE(ids(await(database.getRecentRecordings())), QStringList{QStringLiteral("kept")});
        // Segments are deleted along with their recording. The other recording uses the same
        // indexes 0 to 2, so a deletion that went by index alone would be noticed.
        QVERIFY(await(database.segmentsForRecording(QStringLiteral("gone"))).isEmpty());
        QCOMPARE(await(database.segmentsForRecording(QStringLiteral("kept"))).size(), 3);
    }

    void failedDeleteRemovesNothing() {
        TemporaryDataHome home;
        RecordingDatabase database;
        await(database.upsertRecording(manifest(QStringLiteral("r"))));
        await(database.addSegment(segment(QStringLiteral("r"), 0)));
        // Makes the second of the two statements fail after the first one has already run.
        RawFile(databasePath(home))
            .exec("CREATE TRIGGER refuse BEFORE DELETE ON recordings BEGIN SELECT RAISE(ABORT, 'refused'); "
                  "END");

        QCOMPARE(failureOf<DatabaseError>(database.deleteRecording(QStringLiteral("r"))),
                 QStringLiteral("Database error: refused"));
        // The trigger guards recordings, so the segments had already been deleted when the failure
        // came. Finding the segment again shows that both statements run in one transaction and
        // were rolled back together.
        QCOMPARE(await(database.segmentsForRecording(QStringLiteral("r"))).size(), 1);
        QCOMPARE(await(database.getRecentRecordings()).size(), 1);
    }

    // A backup tool or the sqlite3 shell in the middle of a read: the recorder starts, reads and writes
    // all the same.
    void anotherProgramsReadNeverBlocksTheRecorder() {
        TemporaryDataHome home;
        {
            RecordingDatabase earlierRun;
            await(earlierRun.upsertRecording(manifest(QStringLiteral("a"))));
        }
        RawFile reader(databasePath(home));
        reader.exec("BEGIN");
        // A plain BEGIN takes no lock yet. This first SELECT is what starts the read transaction,
        // which then stays open while the recorder works.
        QCOMPARE(reader.integer("SELECT count(*) FROM recordings"), 1);

        RecordingDatabase database;
        // Opening is part of the test, since setting up the file also has to succeed while the
        // reader is active.
        await(database.open());
        await(database.upsertRecording(manifest(QStringLiteral("b"))));
        QCOMPARE(await(database.getRecentRecordings()).size(), 2);
        reader.exec("COMMIT");
        // Write-ahead logging is what lets a writer proceed beside an open read transaction. The
        // mode is recorded in the file, so another connection sees it too.
        QCOMPARE(reader.query("PRAGMA journal_mode"), QStringList{QStringLiteral("wal")});
    }

    // Another writer's lock is waited for; one held past the wait fails the statement with SQLite's text.
    void anotherWritersLockIsWaitedFor_data() {
        QTest::addColumn<int>("holdMs");
        QTest::addColumn<bool>("saved");
        // The wait is set to 1500 ms in the test. Releasing after 300 ms leaves ample time to
        // save, while 3000 ms is well beyond the limit.
        QTest::newRow("released within the wait") << 300 << true;
        QTest::newRow("held past the wait") << 3000 << false;
    }

    void anotherWritersLockIsWaitedFor() {
        QFETCH(int, holdMs);
        QFETCH(bool, saved);
        TemporaryDataHome home;
        RecordingDatabase database(std::chrono::milliseconds(1500));
        // Opened before the lock is taken, so that the upsert is the operation that runs into it
        // and not the creation of the schema.
        await(database.open());
        RawFile writer(databasePath(home));
        // IMMEDIATE takes the write lock at once, without anything having to be written.
        writer.exec("BEGIN IMMEDIATE");
        // The timer fires from this thread's event loop. The lock can be released in time only if
        // the database waits without blocking that loop, so the first row also fails if the wait
        // happens on the calling thread.
        QTimer::singleShot(holdMs, [&writer] { writer.exec("COMMIT"); });

        const QString failure =
            failureOf<DatabaseError>(database.upsertRecording(manifest(QStringLiteral("a"))));
        QCOMPARE(failure, saved ? QStringLiteral("<no failure>")
                                : QStringLiteral("Database error: database is locked"));
        QTRY_VERIFY(writer.integer("SELECT count(*) FROM recordings") == (saved ? 1 : 0));
    }

    void racingFirstOperationsShareOneConnection() {
        TemporaryDataHome home;
        RecordingDatabase database;
        // None of these is awaited before the next starts, so every one of them finds the database closed.
        std::vector<QCoro::Task<void>> writes;
        for (int i = 0; i < 8; ++i)
            writes.push_back(database.upsertRecording(
                manifest(QStringLiteral("r%1").arg(i), RecordingStatus::stopped, at(i))));
        // The reads are started after the eight writes and before any of them is awaited. Seeing
        // all eight rows means that operations run in the order they were called.
        auto firstRead = database.getRecentRecordings();
        auto secondRead = database.getRecordingsForUpload();
        for (auto &write : writes)
            await(std::move(write));
        QCOMPARE(await(std::move(firstRead)).size(), 8);
        // The rows are all stopped, a status that the upload queue leaves out, so an empty list is
        // the correct answer here.
        QVERIFY(await(std::move(secondRead)).isEmpty());

        // A second connection would show up as another handle to the same file. The check needs
        // /proc and is skipped on systems without it.
        if (QFileInfo::exists(QStringLiteral("/proc/self/fd")))
            QCOMPARE(openHandlesTo(databasePath(home)), 1);
        RawFile raw(databasePath(home));
        QCOMPARE(raw.integer("PRAGMA user_version"), 2);
        // Two tables and version 2 show that the racing calls set the schema up once, without
        // getting in each other's way.
        QCOMPARE(raw.integer("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 2);
    }

    void failedOpenIsRetriedByTheNextOperation_data() {
        QTest::addColumn<QString>("obstacle");
        QTest::addColumn<QString>("expected");

        // This obstacle is met before SQLite is involved, so the text has no "Database error" in
        // front. The messages are compared by their beginning, as more text may follow.
        QTest::newRow("file where the support folder belongs")
            << QStringLiteral("support folder is a file") << QStringLiteral("Cannot create ");
        QTest::newRow("folder where the database belongs")
            << QStringLiteral("database is a folder")
            << QStringLiteral("Database error: unable to open database file");
        QTest::newRow("file that is not a database")
            << QStringLiteral("database is garbage")
            << QStringLiteral("Database error: file is not a database");
    }

    void failedOpenIsRetriedByTheNextOperation() {
        QFETCH(QString, obstacle);
        QFETCH(QString, expected);
        TemporaryDataHome home;
        // The first obstacle sits one level higher than the others: it takes the place of the
        // folder that should contain the database.
        const QString blocked = obstacle == QLatin1String("support folder is a file")
                                    ? QDir(home.path()).filePath(QStringLiteral("Quillmarch"))
                                    : databasePath(home);
        if (obstacle == QLatin1String("database is a folder")) {
            QVERIFY(QDir().mkpath(blocked));
        } else {
            QVERIFY(QDir().mkpath(QFileInfo(blocked).absolutePath()));
            QFile file(blocked);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // 7000 bytes of text. The file must not be empty, because SQLite accepts a file of
            // zero length as a new database and the opening would succeed.
            file.write(QByteArray("this is not a database, only words ").repeated(200));
        }

        RecordingDatabase database;
        // Catches the common Error type, because the three obstacles do not all raise a
        // DatabaseError.
        const QString failure = failureOf<Error>(database.upsertRecording(manifest(QStringLiteral("r"))));
        QVERIFY2(failure.startsWith(expected), qPrintable(failure));
        // Still closed: the same obstacle fails the next call again.
        QVERIFY(failureOf<Error>(database.getRecentRecordings()).startsWith(expected));

        // Clears the obstacle by its kind, since QFile::remove does not delete a folder.
        if (QFileInfo(blocked).isDir())
            QVERIFY(QDir(blocked).removeRecursively());
        else
            QVERIFY(QFile::remove(blocked));
        // The same object is used again without an explicit open(). A failed attempt must leave
        // nothing behind that keeps the next operation from opening the file afresh.
        await(database.upsertRecording(manifest(QStringLiteral("r"))));
        QCOMPARE(ids(await(database.getRecentRecordings())), QStringList{QStringLiteral("r")});
    }
};

QTEST_GUILESS_MAIN(RecordingDatabaseTest)
#include "test_recording_database.moc"
