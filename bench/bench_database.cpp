// Reads 10,000 stored recordings through RecordingDatabase::getRecentRecordings and through a plain
// SQLiteCpp loop that runs the same SELECT on the same file and copies the same columns into plain values.
// The last line is the ratio of the two read rates (ours / plain); the row mapping should cost no more
// than the query itself, so it should stay at 0.5 or above.

#include "models/recording_manifest.h"
#include "platform/app_paths.h"
#include "platform/instant.h"
#include "services/recording_database.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

using namespace quillmarch;

namespace {

// Also the row count that main demands of both readers, so a getRecentRecordings that returned
// fewer rows than this would end the run with an error, not a figure.
constexpr int recordingCount = 10000;
constexpr int iterations = 7;

// Lets plain code wait for a coroutine: a wrapper coroutine awaits the task while a local event
// loop keeps delivering the events it needs to resume. The result or the exception is kept in
// locals and handed over once the wrapper has finished. Needs a QCoreApplication, and a T other
// than void, as it is held in an optional.
template <typename T>
T runToEnd(QCoro::Task<T> task) {
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    std::optional<T> result;
    // The coroutine reaches its captures through this closure, so the closure is a named local
    // that lives until the wait is over.
    auto runner = [&]() -> QCoro::Task<void> {
        try {
            result.emplace(co_await std::move(task));
        } catch (...) {
            // Held here rather than allowed to escape, so that the two lines below still run;
            // without them the loop would never be told to stop.
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    // A task that never suspends has already finished here, and its quit() came before the loop
    // was running and had no effect. Entering the loop then would wait forever.
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    // With no error the wrapper got past emplace, so the optional holds a value.
    return std::move(*result);
}

// Writes the rows one after another, each upsert awaited before the next begins. The database is
// taken by reference and must outlive the task. The count is returned because runToEnd cannot
// carry a void result.
QCoro::Task<int> storeRecordings(RecordingDatabase &database) {
    const Instant base = instantFromMilliseconds(1'772'900'000'000);
    const RecordingStatus statuses[] = {RecordingStatus::complete, RecordingStatus::processing,
                                        RecordingStatus::stopped, RecordingStatus::waitingForNetwork,
                                        RecordingStatus::failedRecoverable};
    for (int i = 0; i < recordingCount; ++i) {
        RecordingManifest manifest;
        manifest.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        manifest.campaignId = QStringLiteral("campaign-%1").arg(i % 7);
        manifest.captureMode = i % 2 ? CaptureMode::micPlusAppAudio : CaptureMode::micOnly;
        manifest.platform = QStringLiteral("linux");
        manifest.appVersion = QStringLiteral("1.4.2+87");
        manifest.status = statuses[i % 5];
        // Rows lie a minute apart, with 0 to 999 microseconds added to vary the fraction: row 1234
        // is base + 74,040 s + 234 µs. The added part never reaches a minute, so updatedAt rises
        // strictly with i and the newest-first order has no ties.
        const Instant created = base + std::chrono::seconds(i * 60) + std::chrono::microseconds(i % 1000);
        manifest.createdAt = created;
        manifest.startedAt = created;
        manifest.stoppedAt = created + std::chrono::minutes(45);
        manifest.lastSealedAt = created + std::chrono::minutes(44);
        manifest.updatedAt = created + std::chrono::minutes(50);
        // 2,700,000 ms is the 45 minutes between startedAt and stoppedAt; adding i makes the value
        // differ from row to row.
        manifest.totalDurationMs = 2'700'000 + i;
        manifest.totalBytes = 43'000'000 + i;
        manifest.sourceDisplayName = QStringLiteral("Tabletop Voice Chat");
        // The optional fields follow the same remainder as the status. Of 10,000 rows, 4,000 get a
        // chapter, 2,000 a failure message, 2,000 the assembled file's details and 2,000
        // (remainder 2) none of these, so the readers meet both filled and unset columns.
        if (i % 5 < 2)
            manifest.chapterId = QStringLiteral("chapter-%1").arg(i);
        if (i % 5 == 4)
            manifest.failureMessage = QStringLiteral("The upload was interrupted.");
        if (i % 5 == 3) {
            manifest.assembledFilePath = QStringLiteral("/tmp/assembled/%1.m4a").arg(manifest.id);
            manifest.assembledByteLength = manifest.totalBytes;
            manifest.assembledSha256 =
                QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
        }
        // The manifest is given away here, so each pass builds a new one and nothing may read it
        // after this line.
        co_await database.upsertRecording(std::move(manifest));
    }
    co_return recordingCount;
}

// What a hand-written reader would keep: the same nineteen columns as plain strings and integers.
struct PlainRow {
    // SQLiteCpp gives an empty string or 0 for a NULL column, so a row here cannot tell NULL from
    // an empty value.
    std::string id, campaignId, captureMode, platform, appVersion, status, startedAt, stoppedAt;
    std::int64_t totalDurationMs = 0, totalBytes = 0;
    std::string chapterId, sourceDisplayName, lastSealedAt, assembledFilePath;
    std::int64_t assembledByteLength = 0;
    std::string assembledSha256, failureMessage, createdAt, updatedAt;
};

// Preparing the statement, sorting, copying and freeing the rows all happen inside this call, and
// so inside the time main takes around it.
std::size_t readPlain(SQLite::Database &database) {
    SQLite::Statement query(database, "SELECT * FROM recordings ORDER BY updated_at DESC");
    // SELECT * leaves the column order to the table, so positions are looked up by name, once per
    // query rather than once per row. An unknown name throws, which ends the benchmark in main's
    // catch.
    const int id = query.getColumnIndex("id"), campaignId = query.getColumnIndex("campaign_id"),
              captureMode = query.getColumnIndex("capture_mode"), platform = query.getColumnIndex("platform"),
              appVersion = query.getColumnIndex("app_version"), status = query.getColumnIndex("status"),
              startedAt = query.getColumnIndex("started_at"), stoppedAt = query.getColumnIndex("stopped_at"),
              totalDurationMs = query.getColumnIndex("total_duration_ms"),
              totalBytes = query.getColumnIndex("total_bytes"),
              chapterId = query.getColumnIndex("chapter_id"),
              sourceDisplayName = query.getColumnIndex("source_display_name"),
              lastSealedAt = query.getColumnIndex("last_sealed_at"),
              assembledFilePath = query.getColumnIndex("assembled_file_path"),
              assembledByteLength = query.getColumnIndex("assembled_byte_length"),
              assembledSha256 = query.getColumnIndex("assembled_sha256"),
              failureMessage = query.getColumnIndex("failure_message"),
              createdAt = query.getColumnIndex("created_at"), updatedAt = query.getColumnIndex("updated_at");
    std::vector<PlainRow> rows;
    while (query.executeStep()) {
        PlainRow row;
        row.id = query.getColumn(id).getString();
        row.campaignId = query.getColumn(campaignId).getString();
        row.captureMode = query.getColumn(captureMode).getString();
        row.platform = query.getColumn(platform).getString();
        row.appVersion = query.getColumn(appVersion).getString();
        row.status = query.getColumn(status).getString();
        row.startedAt = query.getColumn(startedAt).getString();
        row.stoppedAt = query.getColumn(stoppedAt).getString();
        row.totalDurationMs = query.getColumn(totalDurationMs).getInt64();
        row.totalBytes = query.getColumn(totalBytes).getInt64();
        row.chapterId = query.getColumn(chapterId).getString();
        row.sourceDisplayName = query.getColumn(sourceDisplayName).getString();
        row.lastSealedAt = query.getColumn(lastSealedAt).getString();
        row.assembledFilePath = query.getColumn(assembledFilePath).getString();
        row.assembledByteLength = query.getColumn(assembledByteLength).getInt64();
        row.assembledSha256 = query.getColumn(assembledSha256).getString();
        row.failureMessage = query.getColumn(failureMessage).getString();
        row.createdAt = query.getColumn(createdAt).getString();
        row.updatedAt = query.getColumn(updatedAt).getString();
        rows.push_back(std::move(row));
    }
    return rows.size();
}

double rowsPerSecond(qint64 rows, qint64 nanoseconds) {
    return nanoseconds > 0 ? static_cast<double>(rows) * 1e9 / static_cast<double>(nanoseconds) : 0.0;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // Every upsert is its own committed transaction; on a disk each commit waits for a sync, so the
    // 10,000 writes would dominate the run. A memory-backed folder keeps them quick where there is one.
    const QString scratch =
        QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    QTemporaryDir dataHome(scratch + QStringLiteral("/bench_database-XXXXXX"));
    if (!dataHome.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    // Must come before the database is created and its path is looked up, so that both use the
    // temporary folder.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));

    try {
        RecordingDatabase database;
        QElapsedTimer timer;
        timer.start();
        runToEnd(storeRecordings(database));
        std::printf("stored %d recordings in %.1f s\n", recordingCount,
                    static_cast<double>(timer.elapsed()) / 1000.0);

        // One untimed pass each to warm the page cache and the code paths.
        const qsizetype expected = runToEnd(database.getRecentRecordings()).size();
        const QString path =
            QDir(applicationSupportDirectory()).filePath(QStringLiteral("quillmarch_recorder.db"));
        // Opened once, outside the timed passes. Read-only mode does not create a missing file, so
        // a wrong path throws instead of yielding an empty database.
        SQLite::Database plain(QFile::encodeName(path).toStdString(), SQLite::OPEN_READONLY);
        if (readPlain(plain) != static_cast<std::size_t>(expected) || expected != recordingCount) {
            std::fprintf(stderr, "the two readers disagree on the row count\n");
            return 1;
        }

        // Alternate the two so that drift on a busy machine hits both alike; keep each one's best pass.
        qint64 bestOurs = -1;
        qint64 bestPlain = -1;
        for (int i = 0; i < iterations; ++i) {
            timer.restart();
            // The returned list is a temporary, released at the end of this statement, so its
            // release is timed just as readPlain's is.
            const qsizetype ours = runToEnd(database.getRecentRecordings()).size();
            const qint64 oursNs = timer.nsecsElapsed();
            timer.restart();
            const std::size_t plainRows = readPlain(plain);
            const qint64 plainNs = timer.nsecsElapsed();
            if (ours != recordingCount || plainRows != static_cast<std::size_t>(recordingCount)) {
                std::fprintf(stderr, "a pass returned the wrong number of rows\n");
                return 1;
            }
            // -1 means no pass yet: the first time is taken as it is, later ones only if shorter.
            bestOurs = bestOurs < 0 ? oursNs : std::min(bestOurs, oursNs);
            bestPlain = bestPlain < 0 ? plainNs : std::min(bestPlain, plainNs);
        }

        const double oursRate = rowsPerSecond(recordingCount, bestOurs);
        const double plainRate = rowsPerSecond(recordingCount, bestPlain);
        std::printf("getRecentRecordings: %.0f rows/s (best of %d, %.2f ms)\n", oursRate, iterations,
                    static_cast<double>(bestOurs) / 1e6);
        std::printf("plain SQLiteCpp loop: %.0f rows/s (best of %d, %.2f ms)\n", plainRate, iterations,
                    static_cast<double>(bestPlain) / 1e6);
        // With equal row counts this is the plain time over ours: 20 ms against 32 ms gives
        // 500,000 and 312,500 rows/s, a ratio of 0.625. A low ratio is only printed; the exit
        // status stays 0.
        std::printf("ratio=%.3f\n", plainRate > 0 ? oursRate / plainRate : 0.0);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
