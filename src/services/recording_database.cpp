#include "services/recording_database.h"

#include "platform/app_paths.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/instant.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <QDir>
#include <QFile>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quillmarch {

namespace {

constexpr int currentSchemaVersion = 2;

// How long a statement waits for another connection's lock (a backup tool, the sqlite3 shell) before it
// fails. Statements run on the database's own thread, so the wait never holds up the window.
constexpr std::chrono::milliseconds defaultBusyTimeout{10'000};

constexpr const char *createRecordingsTable = "CREATE TABLE recordings ("
                                              "id TEXT PRIMARY KEY, "
                                              "campaign_id TEXT NOT NULL, "
                                              "capture_mode TEXT NOT NULL, "
                                              "platform TEXT NOT NULL, "
                                              "app_version TEXT NOT NULL, "
                                              "status TEXT NOT NULL, "
                                              "started_at TEXT, "
                                              "stopped_at TEXT, "
                                              "total_duration_ms INTEGER NOT NULL DEFAULT 0, "
                                              "total_bytes INTEGER NOT NULL DEFAULT 0, "
                                              "chapter_id TEXT, "
                                              "source_display_name TEXT, "
                                              "last_sealed_at TEXT, "
                                              "assembled_file_path TEXT, "
                                              "assembled_byte_length INTEGER, "
                                              "assembled_sha256 TEXT, "
                                              "failure_message TEXT, "
                                              "created_at TEXT NOT NULL, "
                                              "updated_at TEXT NOT NULL)";

constexpr const char *createSegmentsTable = "CREATE TABLE recording_segments ("
                                            "recording_id TEXT NOT NULL, "
                                            "segment_index INTEGER NOT NULL, "
                                            "file_path TEXT NOT NULL, "
                                            "duration_ms INTEGER NOT NULL, "
                                            "byte_length INTEGER NOT NULL, "
                                            "sha256 TEXT NOT NULL, "
                                            "codec TEXT NOT NULL, "
                                            "sample_rate INTEGER NOT NULL, "
                                            "channel_count INTEGER NOT NULL, "
                                            "sealed_at TEXT NOT NULL, "
                                            "uploaded_at TEXT, "
                                            "verified_at TEXT, "
                                            "PRIMARY KEY (recording_id, segment_index))";

constexpr const char *createUpdatedAtIndex =
    "CREATE INDEX IF NOT EXISTS recordings_by_updated_at ON recordings (updated_at)";

// Version 1 files lack these; they are added at the end of the table, so a migrated table orders its
// columns differently from a new one and rows are always read by column name.
constexpr const char *migrateFromVersion1[] = {
    "ALTER TABLE recordings ADD COLUMN started_at TEXT",
    "ALTER TABLE recordings ADD COLUMN stopped_at TEXT",
    "ALTER TABLE recordings ADD COLUMN assembled_file_path TEXT",
    "ALTER TABLE recordings ADD COLUMN assembled_byte_length INTEGER",
    "ALTER TABLE recordings ADD COLUMN assembled_sha256 TEXT",
};

constexpr const char *upsertRecordingStatement =
    "INSERT OR REPLACE INTO recordings (id, campaign_id, capture_mode, platform, app_version, status, "
    "started_at, stopped_at, total_duration_ms, total_bytes, chapter_id, source_display_name, "
    "last_sealed_at, "
    "assembled_file_path, assembled_byte_length, assembled_sha256, failure_message, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr const char *addSegmentStatement =
    "INSERT OR REPLACE INTO recording_segments (recording_id, segment_index, file_path, duration_ms, "
    "byte_length, sha256, codec, sample_rate, channel_count, sealed_at, uploaded_at, verified_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// SQLiteCpp reports every failure as SQLite::Exception; callers get the system's own error type with
// SQLite's text instead.
template <typename Work>
auto reportingSqliteErrors(Work work) {
    return [work = std::move(work)]() mutable {
        try {
            return work();
        } catch (const SQLite::Exception &error) {
            throw DatabaseError(QString::fromUtf8(error.what()));
        }
    };
}

// One column of a result, found by name once per query and then read by index.
struct Field {
    const char *table = nullptr;
    const char *name = nullptr;
    int index = -1;
};

Field findField(const SQLite::Statement &query, const char *table, const char *name) {
    const int count = query.getColumnCount();
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(query.getColumnName(i), name) == 0)
            return Field{table, name, i};
    }
    throw DatabaseError(
        QStringLiteral("table %1 has no column %2").arg(QLatin1String(table), QLatin1String(name)));
}

// A value that cannot be read, with the column it sits in, so that a list can leave the row out and say
// which column kept it out.
class FieldError : public DatabaseError {
public:
    FieldError(const Field &field, const QString &problem)
        : DatabaseError(QStringLiteral("column %1.%2 %3")
                            .arg(QLatin1String(field.table), QLatin1String(field.name), problem))
        , column(QLatin1String(field.name))
        , problem(problem) {}

    QString column;
    QString problem;
};

[[noreturn]] void failField(const Field &field, const QString &problem) {
    throw FieldError(field, problem);
}

QLatin1String typeName(int type) {
    if (type == SQLite::INTEGER)
        return QLatin1String("INTEGER");
    if (type == SQLite::FLOAT)
        return QLatin1String("REAL");
    if (type == SQLite::TEXT)
        return QLatin1String("TEXT");
    if (type == SQLite::BLOB)
        return QLatin1String("BLOB");
    return QLatin1String("NULL");
}

[[noreturn]] void failType(const Field &field, int actual, int expected) {
    failField(field,
              QStringLiteral("holds %1 where %2 was expected").arg(typeName(actual), typeName(expected)));
}

std::optional<QString> optionalText(const SQLite::Statement &row, const Field &field) {
    const SQLite::Column column = row.getColumn(field.index);
    const int type = column.getType();
    if (type == SQLite::Null)
        return std::nullopt;
    if (type != SQLite::TEXT)
        failType(field, type, SQLite::TEXT);
    const char *text = column.getText();
    return QString::fromUtf8(text, column.getBytes());
}

QString requiredText(const SQLite::Statement &row, const Field &field) {
    std::optional<QString> text = optionalText(row, field);
    if (!text)
        failField(field, QStringLiteral("is NULL"));
    return std::move(*text);
}

std::optional<qint64> optionalInteger(const SQLite::Statement &row, const Field &field) {
    const SQLite::Column column = row.getColumn(field.index);
    const int type = column.getType();
    if (type == SQLite::Null)
        return std::nullopt;
    if (type != SQLite::INTEGER)
        failType(field, type, SQLite::INTEGER);
    return column.getInt64();
}

qint64 requiredInteger(const SQLite::Statement &row, const Field &field) {
    const std::optional<qint64> value = optionalInteger(row, field);
    if (!value)
        failField(field, QStringLiteral("is NULL"));
    return *value;
}

// A TEXT column's stored bytes, or none for NULL; any other type is a damaged row. The bytes stay valid
// until the statement steps on.
std::optional<std::string_view> storedText(const SQLite::Statement &row, const Field &field) {
    const SQLite::Column column = row.getColumn(field.index);
    const int type = column.getType();
    if (type == SQLite::Null)
        return std::nullopt;
    if (type != SQLite::TEXT)
        failType(field, type, SQLite::TEXT);
    return std::string_view(column.getText(), static_cast<std::size_t>(column.getBytes()));
}

// A text column that most rows of a list repeat (the campaign, the platform, the version, the source's
// name): a row holding the same bytes as the row before shares that row's string instead of making one.
class RepeatedText {
public:
    std::optional<QString> optional(const SQLite::Statement &row, const Field &field) {
        const std::optional<std::string_view> stored = storedText(row, field);
        if (!stored)
            return std::nullopt;
        if (!m_last || *stored != m_lastBytes) {
            m_lastBytes.assign(*stored);
            m_last = QString::fromUtf8(stored->data(), qsizetype(stored->size()));
        }
        return m_last;
    }

    QString required(const SQLite::Statement &row, const Field &field) {
        std::optional<QString> text = optional(row, field);
        if (!text)
            failField(field, QStringLiteral("is NULL"));
        return std::move(*text);
    }

private:
    std::string m_lastBytes;
    std::optional<QString> m_last;
};

// A TEXT column's stored bytes as they are, for the words compared against a fixed table; they stay valid
// until the statement steps on.
QLatin1String requiredWord(const SQLite::Statement &row, const Field &field) {
    const std::optional<std::string_view> stored = storedText(row, field);
    if (!stored)
        failField(field, QStringLiteral("is NULL"));
    return QLatin1String(stored->data(), qsizetype(stored->size()));
}

std::optional<Instant> optionalInstant(const SQLite::Statement &row, const Field &field) {
    const std::optional<std::string_view> stored = storedText(row, field);
    if (!stored)
        return std::nullopt;
    const char *text = stored->data();
    const int bytes = static_cast<int>(stored->size());
    // Start-up reads four instants a recording: stored ones are short ASCII, widened here on the stack
    // rather than into a QString each. Anything else takes the general way.
    std::array<char16_t, 64> wide;
    bool ascii = bytes <= static_cast<int>(wide.size());
    for (int i = 0; ascii && i < bytes; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        ascii = byte < 0x80;
        wide[static_cast<std::size_t>(i)] = byte;
    }
    try {
        if (ascii)
            return parseInstant(QStringView(wide.data(), bytes));
        return parseInstant(QString::fromUtf8(text, bytes));
    } catch (const FormatError &) {
        failField(field,
                  QStringLiteral("holds unreadable instant text \"%1\"").arg(QString::fromUtf8(text, bytes)));
    }
}

Instant requiredInstant(const SQLite::Statement &row, const Field &field) {
    const std::optional<Instant> value = optionalInstant(row, field);
    if (!value)
        failField(field, QStringLiteral("is NULL"));
    return *value;
}

void bindText(SQLite::Statement &statement, int index, const QString &text) {
    statement.bind(index, text.toStdString());
}

void bindText(SQLite::Statement &statement, int index, const std::optional<QString> &text) {
    if (text)
        bindText(statement, index, *text);
    else
        statement.bind(index);
}

void bindInteger(SQLite::Statement &statement, int index, qint64 value) {
    statement.bind(index, static_cast<std::int64_t>(value));
}

void bindInteger(SQLite::Statement &statement, int index, const std::optional<qint64> &value) {
    if (value)
        bindInteger(statement, index, *value);
    else
        statement.bind(index);
}

void bindInstant(SQLite::Statement &statement, int index, Instant instant) {
    bindText(statement, index, formatInstant(instant));
}

void bindInstant(SQLite::Statement &statement, int index, const std::optional<Instant> &instant) {
    if (instant)
        bindInstant(statement, index, *instant);
    else
        statement.bind(index);
}

// Write-ahead logging lets other programs read the file without ever blocking the recorder's writes, and
// the recorder's writes without blocking them. Changing the mode needs the file to itself for a moment;
// when another program holds it, the file keeps its rollback journal for this run and the next start
// tries again.
void preferWriteAheadLog(SQLite::Database &database) {
    try {
        database.execAndGet("PRAGMA journal_mode = WAL");
    } catch (const SQLite::Exception &) {
    }
}

void createSupportDirectory(const QString &directory) {
    std::error_code error;
    std::filesystem::create_directories(QFile::encodeName(directory).toStdString(), error);
    if (error)
        throw FileSystemError(QStringLiteral("create"), directory, QString::fromStdString(error.message()));
}

// Brings a freshly opened file to the current layout. Everything happens in one exclusive transaction,
// so a failure leaves the file as it was.
void prepareSchema(SQLite::Database &database) {
    SQLite::Transaction transaction(database, SQLite::TransactionBehavior::EXCLUSIVE);
    const int storedVersion = database.execAndGet("PRAGMA user_version").getInt();
    if (storedVersion == 0) {
        database.exec(createRecordingsTable);
        database.exec(createSegmentsTable);
    } else if (storedVersion < currentSchemaVersion) {
        for (const char *statement : migrateFromVersion1)
            database.exec(statement);
    }
    // A file from a newer release keeps its version: lowering it would make that release run its own
    // migration a second time over columns that already exist.
    if (storedVersion < currentSchemaVersion)
        database.exec("PRAGMA user_version = " + std::to_string(currentSchemaVersion));
    // The recent list is read in this order at every start and after every upload; without the index
    // SQLite sorts the whole table each time. An index changes no table, so it needs no new version: an
    // older release reads and writes the file as before and keeps the index up to date without knowing it.
    // A file from a newer release is left as that release made it.
    if (storedVersion <= currentSchemaVersion)
        database.exec(createUpdatedAtIndex);
    transaction.commit();
}

} // namespace

struct RecordingDatabase::ManifestColumns {
    explicit ManifestColumns(const SQLite::Statement &query)
        : id(findField(query, "recordings", "id"))
        , campaignId(findField(query, "recordings", "campaign_id"))
        , captureMode(findField(query, "recordings", "capture_mode"))
        , platform(findField(query, "recordings", "platform"))
        , appVersion(findField(query, "recordings", "app_version"))
        , status(findField(query, "recordings", "status"))
        , startedAt(findField(query, "recordings", "started_at"))
        , stoppedAt(findField(query, "recordings", "stopped_at"))
        , totalDurationMs(findField(query, "recordings", "total_duration_ms"))
        , totalBytes(findField(query, "recordings", "total_bytes"))
        , chapterId(findField(query, "recordings", "chapter_id"))
        , sourceDisplayName(findField(query, "recordings", "source_display_name"))
        , lastSealedAt(findField(query, "recordings", "last_sealed_at"))
        , assembledFilePath(findField(query, "recordings", "assembled_file_path"))
        , assembledByteLength(findField(query, "recordings", "assembled_byte_length"))
        , assembledSha256(findField(query, "recordings", "assembled_sha256"))
        , failureMessage(findField(query, "recordings", "failure_message"))
        , createdAt(findField(query, "recordings", "created_at"))
        , updatedAt(findField(query, "recordings", "updated_at")) {}

    Field id, campaignId, captureMode, platform, appVersion, status, startedAt, stoppedAt, totalDurationMs,
        totalBytes, chapterId, sourceDisplayName, lastSealedAt, assembledFilePath, assembledByteLength,
        assembledSha256, failureMessage, createdAt, updatedAt;
    // Kept from row to row of one query.
    mutable RepeatedText campaignIdText, platformText, appVersionText, sourceDisplayNameText;
};

struct RecordingDatabase::SegmentColumns {
    explicit SegmentColumns(const SQLite::Statement &query)
        : recordingId(findField(query, "recording_segments", "recording_id"))
        , segmentIndex(findField(query, "recording_segments", "segment_index"))
        , filePath(findField(query, "recording_segments", "file_path"))
        , durationMs(findField(query, "recording_segments", "duration_ms"))
        , byteLength(findField(query, "recording_segments", "byte_length"))
        , sha256(findField(query, "recording_segments", "sha256"))
        , codec(findField(query, "recording_segments", "codec"))
        , sampleRate(findField(query, "recording_segments", "sample_rate"))
        , channelCount(findField(query, "recording_segments", "channel_count"))
        , sealedAt(findField(query, "recording_segments", "sealed_at"))
        , uploadedAt(findField(query, "recording_segments", "uploaded_at"))
        , verifiedAt(findField(query, "recording_segments", "verified_at")) {}

    Field recordingId, segmentIndex, filePath, durationMs, byteLength, sha256, codec, sampleRate,
        channelCount, sealedAt, uploadedAt, verifiedAt;
};

RecordingDatabase::RecordingDatabase()
    : RecordingDatabase(defaultBusyTimeout) {}

RecordingDatabase::RecordingDatabase(std::chrono::milliseconds busyTimeout)
    : m_busyTimeout(busyTimeout) {}

RecordingDatabase::~RecordingDatabase() = default;

SQLite::Database &RecordingDatabase::connection() {
    if (m_connection)
        return *m_connection;
    const QString directory = applicationSupportDirectory();
    createSupportDirectory(directory);
    const QString path = QDir(directory).filePath(QStringLiteral("quillmarch_recorder.db"));
    // Kept only once the schema is in place; until then a failure drops it, which closes the file, and the
    // next operation starts over. Only the worker ever touches the connection, one statement at a time, so
    // SQLite's own locking of it (taken at every value of every row read) would guard nothing.
    auto opened = std::make_unique<SQLite::Database>(QFile::encodeName(path).toStdString(),
                                                     SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE |
                                                         SQLite::OPEN_NOMUTEX,
                                                     static_cast<int>(m_busyTimeout.count()));
    preferWriteAheadLog(*opened);
    prepareSchema(*opened);
    m_connection = std::move(opened);
    return *m_connection;
}

QCoro::Task<void> RecordingDatabase::open() {
    return m_worker.run(reportingSqliteErrors([this] { connection(); }));
}

void RecordingDatabase::setUnreadableRecordingHandler(
    std::function<void(const UnreadableRecording &)> handler) {
    m_unreadableHandler = std::move(handler);
}

QCoro::Task<QList<RecordingManifest>> RecordingDatabase::getRecentRecordings() {
    auto read = reportingSqliteErrors([this] {
        SQLite::Statement query(connection(),
                                "SELECT * FROM recordings ORDER BY updated_at DESC, rowid DESC");
        return readManifests(query);
    });
    return listManifests(std::move(read));
}

QCoro::Task<std::optional<RecordingManifest>> RecordingDatabase::getRecording(QString recordingId) {
    auto read = reportingSqliteErrors([this, recordingId = std::move(recordingId)] {
        SQLite::Statement query(connection(), "SELECT * FROM recordings WHERE id = ?");
        bindText(query, 1, recordingId);
        return readManifests(query);
    });
    const QList<RecordingManifest> found = co_await listManifests(std::move(read));
    if (found.isEmpty())
        co_return std::nullopt;
    co_return found.first();
}

QCoro::Task<QList<RecordingManifest>> RecordingDatabase::getRecordingsForUpload() {
    auto read = reportingSqliteErrors([this] {
        SQLite::Statement query(
            connection(), "SELECT * FROM recordings WHERE status IN (?, ?, ?, ?) ORDER BY updated_at ASC");
        bindText(query, 1, recordingStatusToDatabase(RecordingStatus::waitingForNetwork));
        bindText(query, 2, recordingStatusToDatabase(RecordingStatus::preparingUpload));
        bindText(query, 3, recordingStatusToDatabase(RecordingStatus::uploadQueued));
        bindText(query, 4, recordingStatusToDatabase(RecordingStatus::failedRecoverable));
        return readManifests(query);
    });
    return listManifests(std::move(read));
}

QCoro::Task<QList<RecordingManifest>> RecordingDatabase::listManifests(std::function<ManifestList()> read) {
    ManifestList list = co_await m_worker.run(std::move(read));
    for (const UnreadableRecording &row : std::as_const(list.newlyUnreadable)) {
        printConsoleLine(QStringLiteral("Quillmarch Recorder cannot read recording %1: column %2 %3; the row "
                                        "is left in the database as it is and not listed.")
                             .arg(row.recordingId, row.column, row.problem));
        if (m_unreadableHandler)
            m_unreadableHandler(row);
    }
    co_return std::move(list.manifests);
}

QCoro::Task<QList<RecordingSegment>> RecordingDatabase::segmentsForRecording(QString recordingId) {
    return m_worker.run(reportingSqliteErrors([this, recordingId = std::move(recordingId)] {
        SQLite::Statement query(
            connection(),
            "SELECT * FROM recording_segments WHERE recording_id = ? ORDER BY segment_index ASC");
        bindText(query, 1, recordingId);
        const SegmentColumns columns(query);
        QList<RecordingSegment> segments;
        while (query.executeStep())
            segments.append(segmentFromRow(query, columns));
        return segments;
    }));
}

QCoro::Task<void> RecordingDatabase::upsertRecording(RecordingManifest manifest) {
    return m_worker.run(reportingSqliteErrors([this, manifest = std::move(manifest)] {
        SQLite::Statement statement(connection(), upsertRecordingStatement);
        bindText(statement, 1, manifest.id);
        bindText(statement, 2, manifest.campaignId);
        bindText(statement, 3, captureModeToWire(manifest.captureMode));
        bindText(statement, 4, manifest.platform);
        bindText(statement, 5, manifest.appVersion);
        bindText(statement, 6, recordingStatusToDatabase(manifest.status));
        bindInstant(statement, 7, manifest.startedAt);
        bindInstant(statement, 8, manifest.stoppedAt);
        bindInteger(statement, 9, manifest.totalDurationMs);
        bindInteger(statement, 10, manifest.totalBytes);
        bindText(statement, 11, manifest.chapterId);
        bindText(statement, 12, manifest.sourceDisplayName);
        bindInstant(statement, 13, manifest.lastSealedAt);
        bindText(statement, 14, manifest.assembledFilePath);
        bindInteger(statement, 15, manifest.assembledByteLength);
        bindText(statement, 16, manifest.assembledSha256);
        bindText(statement, 17, manifest.failureMessage);
        bindInstant(statement, 18, manifest.createdAt);
        bindInstant(statement, 19, manifest.updatedAt);
        statement.exec();
    }));
}

QCoro::Task<void> RecordingDatabase::addSegment(RecordingSegment segment) {
    return m_worker.run(reportingSqliteErrors([this, segment = std::move(segment)] {
        SQLite::Statement statement(connection(), addSegmentStatement);
        bindText(statement, 1, segment.recordingId);
        bindInteger(statement, 2, segment.segmentIndex);
        bindText(statement, 3, segment.filePath);
        bindInteger(statement, 4, segment.durationMs);
        bindInteger(statement, 5, segment.byteLength);
        bindText(statement, 6, segment.sha256);
        bindText(statement, 7, segment.codec);
        bindInteger(statement, 8, segment.sampleRate);
        bindInteger(statement, 9, segment.channelCount);
        bindInstant(statement, 10, segment.sealedAt);
        bindInstant(statement, 11, segment.uploadedAt);
        bindInstant(statement, 12, segment.verifiedAt);
        statement.exec();
    }));
}

QCoro::Task<void> RecordingDatabase::deleteRecording(QString recordingId) {
    return m_worker.run(reportingSqliteErrors([this, recordingId = std::move(recordingId)] {
        SQLite::Database &database = connection();
        // Rolled back by the transaction's destructor when either statement throws.
        SQLite::Transaction transaction(database, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement segments(database, "DELETE FROM recording_segments WHERE recording_id = ?");
        bindText(segments, 1, recordingId);
        segments.exec();
        SQLite::Statement manifest(database, "DELETE FROM recordings WHERE id = ?");
        bindText(manifest, 1, recordingId);
        manifest.exec();
        transaction.commit();
    }));
}

RecordingDatabase::ManifestList RecordingDatabase::readManifests(SQLite::Statement &query) {
    const ManifestColumns columns(query);
    ManifestList list;
    while (query.executeStep()) {
        try {
            manifestFromRow(query, columns, list.manifests.emplaceBack());
        } catch (const FieldError &error) {
            list.manifests.removeLast();
            // One damaged row must not hide every other recording: it stays in the file untouched, is
            // left out of the list, and is reported the first time it is met.
            UnreadableRecording row;
            const SQLite::Column id = query.getColumn(columns.id.index);
            row.recordingId = id.getType() == SQLite::TEXT ? QString::fromUtf8(id.getText(), id.getBytes())
                                                           : QStringLiteral("(unreadable id)");
            row.column = error.column;
            row.problem = error.problem;
            const QString key = row.recordingId + QLatin1Char('\n') + row.column;
            if (!m_reportedUnreadable.contains(key)) {
                m_reportedUnreadable.insert(key);
                list.newlyUnreadable.append(row);
            }
        }
    }
    return list;
}

void RecordingDatabase::manifestFromRow(const SQLite::Statement &row, const ManifestColumns &columns,
                                        RecordingManifest &manifest) {
    manifest.id = requiredText(row, columns.id);
    manifest.campaignId = columns.campaignIdText.required(row, columns.campaignId);
    manifest.captureMode = captureModeFromWire(requiredWord(row, columns.captureMode));
    manifest.platform = columns.platformText.required(row, columns.platform);
    manifest.appVersion = columns.appVersionText.required(row, columns.appVersion);
    manifest.status = recordingStatusFromDatabase(requiredWord(row, columns.status));
    manifest.startedAt = optionalInstant(row, columns.startedAt);
    manifest.stoppedAt = optionalInstant(row, columns.stoppedAt);
    manifest.totalDurationMs = optionalInteger(row, columns.totalDurationMs).value_or(0);
    manifest.totalBytes = optionalInteger(row, columns.totalBytes).value_or(0);
    manifest.chapterId = optionalText(row, columns.chapterId);
    manifest.sourceDisplayName = columns.sourceDisplayNameText.optional(row, columns.sourceDisplayName);
    manifest.lastSealedAt = optionalInstant(row, columns.lastSealedAt);
    manifest.assembledFilePath = optionalText(row, columns.assembledFilePath);
    manifest.assembledByteLength = optionalInteger(row, columns.assembledByteLength);
    manifest.assembledSha256 = optionalText(row, columns.assembledSha256);
    manifest.failureMessage = optionalText(row, columns.failureMessage);
    manifest.createdAt = requiredInstant(row, columns.createdAt);
    manifest.updatedAt = requiredInstant(row, columns.updatedAt);
}

RecordingSegment RecordingDatabase::segmentFromRow(const SQLite::Statement &row,
                                                   const SegmentColumns &columns) {
    RecordingSegment segment;
    segment.recordingId = requiredText(row, columns.recordingId);
    segment.segmentIndex = requiredInteger(row, columns.segmentIndex);
    segment.filePath = requiredText(row, columns.filePath);
    segment.durationMs = requiredInteger(row, columns.durationMs);
    segment.byteLength = requiredInteger(row, columns.byteLength);
    segment.sha256 = requiredText(row, columns.sha256);
    segment.codec = requiredText(row, columns.codec);
    segment.sampleRate = requiredInteger(row, columns.sampleRate);
    segment.channelCount = requiredInteger(row, columns.channelCount);
    segment.sealedAt = requiredInstant(row, columns.sealedAt);
    segment.uploadedAt = optionalInstant(row, columns.uploadedAt);
    segment.verifiedAt = optionalInstant(row, columns.verifiedAt);
    return segment;
}

} // namespace quillmarch
