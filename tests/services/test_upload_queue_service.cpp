#include "platform/app_paths.h"
#include "platform/errors.h"
#include "platform/host_messenger.h"
#include "services/host_channels.h"
#include "services/native_recorder_bridge.h"
#include "services/quillmarch_api_client.h"
#include "services/recording_assembly_service.h"
#include "services/recording_database.h"
#include "services/telemetry_service.h"
#include "services/upload_queue_service.h"
#include "support/coro.h"
#include "support/dev_service_fixture.h"
#include "support/fake_host.h"
#include "support/manual_clock.h"
#include "support/outside_paths.h"
#include "support/recording_seed.h"
#include "support/stdout_capture.h"
#include "support/temporary_data_home.h"

#include <SQLiteCpp/Database.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <ctime>
#include <memory>

using namespace quillmarch;
using namespace quillmarch::testing;

namespace {

// Seeded recordings date from an hour before the clock the queue runs on, so a row whose updatedAt
// equals runTime was stamped by the queue and not by the seeding.
const Instant seedTime = parseInstant(QStringLiteral("2026-03-07T19:00:00.000Z"));
const Instant runTime = parseInstant(QStringLiteral("2026-03-07T20:00:00.000Z"));

// Gives the digest as 64 lower-case hex digits, the form in which both the assembledSha256 column
// and the service's upload entries are compared.
QString sha256Hex(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Expects a JSON string. A null or a number makes get throw, so a missing field ends the test with
// an exception instead of passing as empty text.
QString text(const Json &value) {
    return toQString(value.get<std::string>());
}

// Sets TZ for one scope and puts the earlier value back on leaving it, also when a failed check
// returns early. The setting belongs to the whole process, so without the restore a zone would
// leak into the tests that follow.
class TimeZone {
public:
    explicit TimeZone(const QByteArray &zone)
        : m_previous(qgetenv("TZ")) {
        qputenv("TZ", zone);
        // The C library keeps the zone it read last; tzset makes it read TZ again, so local time
        // conversions after this line follow the new zone.
        tzset();
    }
    ~TimeZone() {
        // qgetenv gives an empty array for a variable that is unset, so an empty earlier value is
        // restored by unsetting TZ.
        if (m_previous.isEmpty())
            qunsetenv("TZ");
        else
            qputenv("TZ", m_previous);
        tzset();
    }

private:
    QByteArray m_previous;
};

} // namespace

class UploadQueueServiceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<DevServiceFixture> m_service;
    std::unique_ptr<TemporaryDataHome> m_home;
    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<HostMessenger> m_messenger;
    std::unique_ptr<FakeHost> m_host;
    std::unique_ptr<NativeRecorderBridge> m_bridge;
    std::unique_ptr<RecordingAssemblyService> m_assembly;
    std::unique_ptr<RecordingDatabase> m_database;
    std::unique_ptr<TelemetryService> m_telemetry;
    std::unique_ptr<QuillmarchApiClient> m_api;
    std::unique_ptr<UploadQueueService> m_queue;

    AuthSession session() const { return m_service->session(); }

    // Creates both halves of a recording, its row and its segment files below the temporary data
    // home. The result keeps the joined bytes and the folder path, so a test can still compare
    // against them once the queue has deleted the files. Zero segments gives a recording that
    // cannot be assembled.
    SeededRecording seed(const QString &id, RecordingStatus status = RecordingStatus::uploadQueued,
                         int segments = 3, Instant at = seedTime) {
        return seedRecording(*m_database, m_home->supportDirectory(), seedManifest(id, status, at), segments);
    }

    // Reads the row afresh from the database, so a check sees what was saved and not what the
    // queue returned.
    RecordingManifest stored(const QString &id) {
        const std::optional<RecordingManifest> manifest = storedRecording(*m_database, id);
        // The QtTest check macros return without a value and cannot be used in a function that
        // must give a manifest, so a missing row aborts the run.
        if (!manifest)
            qFatal("no stored recording %s", qPrintable(id));
        return *manifest;
    }

    // Parses the log as one JSON object a line. A log that was not created gives an empty list, so
    // tests that index into the result compare its size first or know that a line was written.
    QList<Json> telemetryLines() const {
        QFile log(applicationSupportPath(QStringLiteral("diagnostics/telemetry.log")));
        QList<Json> lines;
        if (!log.open(QIODevice::ReadOnly))
            return lines;
        for (const QByteArray &line : log.readAll().split('\n')) {
            // The newline that ends the last entry leaves an empty piece after the split, which is
            // not JSON and has to be passed over.
            if (!line.isEmpty())
                lines.append(parseJson(line));
        }
        return lines;
    }

    // Counts what the fake host was asked, whether the joining answer or a test's gate replied.
    // The host is new for each test, so the count starts at zero.
    int assemblyCalls() const { return int(m_host->callsTo(QStringLiteral("assembleRecording")).size()); }

    // The latest upload of that name the stand-in stored.
    Json uploadNamed(const QString &fileName) const {
        const Json state = m_service->state();
        // Stays null when no upload has the name. The loop goes on after a match so that the last
        // one wins: generated names reach down to the second only, and an earlier test may have
        // left an upload with the same name.
        Json found = nullptr;
        for (const Json &upload : state["uploads"]) {
            if (text(upload["fileName"]) == fileName)
                found = upload;
        }
        return found;
    }

    // The ids of the chapters made with this idempotency key.
    QStringList chaptersWithKey(const QString &key) const {
        const Json state = m_service->state();
        QStringList ids;
        for (const Json &chapter : state["chapters"]) {
            if (text(chapter["idempotencyKey"]) == key)
                ids << text(chapter["id"]);
        }
        // Hands back the whole list and not the first match, so a caller that compares it with a
        // list of one id also notices a second chapter made under the same key.
        return ids;
    }

    // Includes chapters left by earlier tests whose recordings produced the same name, so callers
    // read it before and after and use the difference.
    int chaptersNamed(const QString &fileName) const {
        const Json state = m_service->state();
        int count = 0;
        for (const Json &chapter : state["chapters"]) {
            if (text(chapter["fileName"]) == fileName)
                ++count;
        }
        return count;
    }

private Q_SLOTS:
    // One service process serves the whole run; what carries over between tests is its stored
    // state, since init() clears the faults.
    void initTestCase() { m_service = std::make_unique<DevServiceFixture>(); }
    void cleanupTestCase() { m_service.reset(); }

    // QtTest calls this before each test and before each row of a data-driven one. Faults are
    // cleared first because a rule added without a limit would otherwise meet the next test's
    // requests.
    void init() {
        m_service->clearFaults();
        // Comes before the database and the telemetry service, which are given no path and keep
        // their files under the application support path.
        m_home = std::make_unique<TemporaryDataHome>();
        m_clock = std::make_unique<ManualClock>(runTime);
        m_messenger = std::make_unique<HostMessenger>();
        m_host = std::make_unique<FakeHost>(*m_messenger);
        // By default the host answers an assembly request by writing the joined segments. Tests
        // that need a pause or a missing method set another answer for assembleRecording on top of
        // this.
        m_host->joinSegmentsOnAssembly();
        m_bridge = std::make_unique<NativeRecorderBridge>(*m_messenger);
        m_assembly = std::make_unique<RecordingAssemblyService>(*m_bridge);
        m_database = std::make_unique<RecordingDatabase>();
        m_telemetry =
            std::make_unique<TelemetryService>(*m_clock, QStringLiteral("linux"), QStringLiteral("0.1.0"));
        m_api = std::make_unique<QuillmarchApiClient>();
        // The queue is handed references, so the objects passed here have to outlive it. A test
        // that replaces one of them must drop the queue first.
        m_queue =
            std::make_unique<UploadQueueService>(*m_database, *m_api, *m_assembly, *m_telemetry, *m_clock);
    }

    // Takes the parts down from the queue backwards, so nothing is destroyed while something built
    // on it still refers to it. The data home goes last because the database file lies inside it.
    void cleanup() {
        m_queue.reset();
        m_api.reset();
        m_telemetry.reset();
        m_database.reset();
        m_assembly.reset();
        m_bridge.reset();
        m_host.reset();
        m_messenger.reset();
        m_clock.reset();
        m_home.reset();
    }

    void uploadsTheAssembledFileAndRemovesTheLocalAudio() {
        const SeededRecording recording = seed(QStringLiteral("rec-ok"));
        QList<std::pair<qint64, qint64>> progress;
        // The lambda writes to a local list by reference, which holds because the upload is
        // awaited before the function returns. A failed comparison in it leaves only the lambda,
        // but QtTest still records the failure.
        connect(m_queue.get(), &UploadQueueService::uploadProgress, this,
                [&](const QString &id, qint64 sent, qint64 total) {
                    QCOMPARE(id, QStringLiteral("rec-ok"));
                    progress.append({sent, total});
                });

        const RecordingManifest result = await(m_queue->processRecording(recording.manifest, session()));

        QCOMPARE(result.status, RecordingStatus::processing);
        QVERIFY(result.chapterId && !result.chapterId->isEmpty());
        // The three assembly columns describe a file that is now deleted, so they have to be
        // emptied together; a path left behind would mark the row as one with audio still to
        // remove.
        QCOMPARE(result.assembledFilePath, std::nullopt);
        QCOMPARE(result.assembledByteLength, std::nullopt);
        QCOMPARE(result.assembledSha256, std::nullopt);
        QCOMPARE(result.failureMessage, std::nullopt);
        QCOMPARE(result.updatedAt, runTime);
        // The returned manifest must equal the row in every field, so callers may use it without
        // reading the database again.
        QCOMPARE(stored(QStringLiteral("rec-ok")), result);
        QVERIFY(!QFileInfo::exists(recording.directory));

        // The stand-in holds exactly the joined bytes, under one name used for both calls.
        const QString fileName = UploadQueueService::fallbackUploadFileName(recording.manifest);
        const Json upload = uploadNamed(fileName);
        QVERIFY(!upload.is_null());
        QCOMPARE(upload["byteLength"].get<qint64>(), qint64(recording.joinedBytes.size()));
        QCOMPARE(text(upload["sha256"]), sha256Hex(recording.joinedBytes));
        // The service's list also holds chapters of earlier tests; the one just made is at its
        // end.
        const Json chapters = m_service->state()["chapters"];
        QCOMPARE(text(chapters.back()["id"]), *result.chapterId);
        QCOMPARE(text(chapters.back()["fileName"]), fileName);
        QCOMPARE(text(chapters.back()["audioUrl"]), text(upload["publicUrl"]));

        QVERIFY(!progress.isEmpty());
        // Progress has to finish with sent equal to total, both being the size of the joined file.
        QCOMPARE(progress.last(),
                 std::make_pair(qint64(recording.joinedBytes.size()), qint64(recording.joinedBytes.size())));

        const QList<Json> lines = telemetryLines();
        // The log lies in this test's own data home, so a single line means the run reported one
        // event and no more.
        QCOMPARE(lines.size(), 1);
        QCOMPARE(text(lines[0]["event"]), QStringLiteral("upload_completed"));
        QCOMPARE(text(lines[0]["payload"]["recordingId"]), QStringLiteral("rec-ok"));
        QCOMPARE(text(lines[0]["payload"]["chapterId"]), *result.chapterId);
        QCOMPARE(text(lines[0]["payload"]["chapterStatus"]), QStringLiteral("TRANSCRIBING"));
        QVERIFY(!m_queue->isProcessing(QStringLiteral("rec-ok")));
    }

    void everyStepIsSavedBeforeTheNextStarts() {
        // Two pauses make the saved states visible: a gate inside assembly shows the row before
        // any joined file exists, and a delayed chapter request shows it after the upload.
        SeededRecording recording = seed(QStringLiteral("rec-steps"), RecordingStatus::failedRecoverable);
        RecordingManifest withFailure = recording.manifest;
        // Leaves an old failure text in the row, so the check at the gate proves that a new
        // attempt wipes it at its start and not only on success.
        withFailure.failureMessage = QStringLiteral("An earlier failure");
        await(m_database->upsertRecording(withFailure));
        HostGate assembly =
            m_host->on(hostchannels::nativeRecorder, QStringLiteral("assembleRecording")).gate();
        // Goes in ahead of the chapter rule, whose path is also the beginning of
        // /api/chapters/upload-url. The delay is meant for the creation of the chapter, not for
        // the request that asks where to upload.
        m_service->addFault(DevServiceFixture::passUploadUrl());
        m_service->addFault({{"method", "POST"}, {"path", "/api/chapters"}, {"delayMs", 3000}, {"times", 1}});

        auto running = m_queue->processRecording(withFailure, session());
        // Spins the event loop while it waits, which the queue needs in order to get as far as the
        // host call. Ten seconds is an upper bound, not a pause.
        QTRY_VERIFY_WITH_TIMEOUT(assembly.reached(), 10000);
        RecordingManifest during = stored(QStringLiteral("rec-steps"));
        QCOMPARE(during.status, RecordingStatus::preparingUpload);
        QCOMPARE(during.failureMessage, std::nullopt);
        QVERIFY(m_queue->isProcessing(QStringLiteral("rec-steps")));

        // The gate answers in place of the joining host: write the joined file as it would.
        QFile output(assembly.arguments().toMap().value(QStringLiteral("outputPath")).toString());
        // The host would have created this file at the outputPath it was given. The queue goes on
        // to measure, hash and upload it, so an answer without a file would not be enough.
        QVERIFY(output.open(QIODevice::WriteOnly));
        output.write(recording.joinedBytes);
        output.close();
        // Released only after the file is closed. Bytes still in the write buffer would otherwise
        // be missing from the size and digest that the queue takes next.
        assembly.release();

        // Chapter creation is held back for a while: the upload has been saved with the assembly.
        QTRY_VERIFY_WITH_TIMEOUT(stored(QStringLiteral("rec-steps")).status == RecordingStatus::uploading,
                                 10000);
        // Read again so that all the columns come from one state of the row. Path, length and
        // digest are there together with the uploading status, which is what lets a later attempt
        // skip the assembly.
        during = stored(QStringLiteral("rec-steps"));
        QCOMPARE(during.assembledFilePath,
                 QDir(recording.directory).filePath(QStringLiteral("assembled.m4a")));
        QCOMPARE(during.assembledByteLength, qint64(recording.joinedBytes.size()));
        QCOMPARE(during.assembledSha256, sha256Hex(recording.joinedBytes));

        // The delay runs out and the same run finishes. Awaiting it here also keeps it from
        // working on after the locals it depends on are gone.
        const RecordingManifest result = await(std::move(running));
        QCOMPARE(result.status, RecordingStatus::processing);
    }

    // Each row gives the body the service answers with, the status the recording must take, and
    // the chapter status telemetry must report. COMPLETED and AWAITING_VOICE_SETUP end as
    // complete, FAILED and OVER_LIMIT as failedFatal, and the other answers here leave the
    // recording processing.
    void chapterStatusDecidesTheRecordingStatus_data() {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<RecordingStatus>("status");
        QTest::addColumn<QString>("reported");
        QTest::newRow("completed") << QByteArray(R"({"id":"chapter-a","status":"COMPLETED"})")
                                   << RecordingStatus::complete << QStringLiteral("COMPLETED");
        QTest::newRow("awaiting voice setup")
            << QByteArray(R"({"id":"chapter-a","status":"AWAITING_VOICE_SETUP"})")
            << RecordingStatus::complete << QStringLiteral("AWAITING_VOICE_SETUP");
        QTest::newRow("failed") << QByteArray(R"({"id":"chapter-a","status":"FAILED"})")
                                << RecordingStatus::failedFatal << QStringLiteral("FAILED");
        QTest::newRow("over limit") << QByteArray(R"({"id":"chapter-a","status":"OVER_LIMIT"})")
                                    << RecordingStatus::failedFatal << QStringLiteral("OVER_LIMIT");
        QTest::newRow("transcribing") << QByteArray(R"({"id":"chapter-a","status":"TRANSCRIBING"})")
                                      << RecordingStatus::processing << QStringLiteral("TRANSCRIBING");
        // An answer that names no status counts as TRANSCRIBING, both for the recording and in
        // telemetry.
        QTest::newRow("no status") << QByteArray(R"({"id":"chapter-a"})") << RecordingStatus::processing
                                   << QStringLiteral("TRANSCRIBING");
        // The comparison is exact: over_limit is not OVER_LIMIT, so it falls to processing, while
        // telemetry passes on the text as it came.
        QTest::newRow("other letter case") << QByteArray(R"({"id":"chapter-a","status":"over_limit"})")
                                           << RecordingStatus::processing << QStringLiteral("over_limit");
    }

    void chapterStatusDecidesTheRecordingStatus() {
        QFETCH(QByteArray, answer);
        QFETCH(RecordingStatus, status);
        QFETCH(QString, reported);
        const SeededRecording recording = seed(QStringLiteral("rec-status"));
        m_service->addFault(DevServiceFixture::passUploadUrl());
        // Answers the chapter request with the row's body, while the request for an upload target
        // is let through. With times set to 1 the rule covers one request.
        m_service->addFault({{"method", "POST"},
                             {"path", "/api/chapters"},
                             {"status", 201},
                             {"body", answer.toStdString()},
                             {"times", 1}});

        const RecordingManifest result = await(m_queue->processRecording(recording.manifest, session()));

        QCOMPARE(result.status, status);
        QCOMPARE(result.chapterId, QStringLiteral("chapter-a"));
        // A chapter that failed for good carries no failure text of ours.
        QCOMPARE(result.failureMessage, std::nullopt);
        // The service holds the audio whatever it makes of it.
        QVERIFY(!QFileInfo::exists(recording.directory));
        QCOMPARE(result.assembledFilePath, std::nullopt);
        // Telemetry carries the service's own word, which tells apart chapter statuses that share
        // one recording status.
        QCOMPARE(text(telemetryLines().last()["payload"]["chapterStatus"]), reported);
    }

    void droppedUploadWaitsForTheNetworkAndResumesWithoutAssemblingAgain() {
        const SeededRecording recording = seed(QStringLiteral("rec-drop"));
        // Cuts the connection while the audio is being sent, after assembly has been saved. The
        // rule has no limit on its uses, so it is cleared below before the second attempt.
        m_service->addFault({{"method", "PUT"}, {"path", "/storage/"}, {"action", "drop"}});

        // The failure reaches the caller as an exception, but only after the row has been updated,
        // so the row can be checked as soon as this returns.
        const std::exception_ptr failure =
            awaitFailure(m_queue->processRecording(recording.manifest, session()));
        QVERIFY(failure);
        QVERIFY(UploadQueueService::isTransientNetworkError(failure));

        const RecordingManifest waiting = stored(QStringLiteral("rec-drop"));
        const QString waitingText = QStringLiteral(
            "Recording saved locally. Upload will resume when your internet connection is back.");
        QCOMPARE(waiting.status, RecordingStatus::waitingForNetwork);
        QCOMPARE(waiting.failureMessage, waitingText);
        // The joined file and its three columns survive the failure. They are what the second
        // attempt uploads from.
        QCOMPARE(waiting.assembledFilePath,
                 QDir(recording.directory).filePath(QStringLiteral("assembled.m4a")));
        QCOMPARE(waiting.assembledByteLength, qint64(recording.joinedBytes.size()));
        QCOMPARE(waiting.assembledSha256, sha256Hex(recording.joinedBytes));
        // No chapter was requested, so no id may be stored; an id would make the next attempt look
        // for a chapter in place of uploading.
        QCOMPARE(waiting.chapterId, std::nullopt);
        const QList<Json> lines = telemetryLines();
        QCOMPARE(lines.size(), 1);
        // A network failure is reported as upload_retried, with the text the user is shown, and
        // the other failures as upload_failed_terminal.
        QCOMPARE(text(lines[0]["event"]), QStringLiteral("upload_retried"));
        QCOMPARE(text(lines[0]["payload"]["recordingId"]), QStringLiteral("rec-drop"));
        QCOMPARE(text(lines[0]["payload"]["error"]), waitingText);

        m_service->clearFaults();
        // Recordings waiting for the network are among those a pass lists, so no separate step is
        // needed to put them back in the queue.
        const QList<RecordingManifest> results = await(m_queue->processQueued(session()));
        QCOMPARE(results.size(), 1);
        QCOMPARE(results[0].status, RecordingStatus::processing);
        // The count covers both attempts. It stays at one because the second reused the stored
        // assembly.
        QCOMPARE(assemblyCalls(), 1);
        const Json upload = uploadNamed(UploadQueueService::fallbackUploadFileName(recording.manifest));
        QCOMPARE(text(upload["sha256"]), sha256Hex(recording.joinedBytes));
        QVERIFY(!QFileInfo::exists(recording.directory));
        QCOMPARE(text(telemetryLines().last()["event"]), QStringLiteral("upload_completed"));
    }

    // The setup text is a key that the test turns into a fault. An empty failureText means that
    // the saved message must equal the raised one, and an empty raisedText leaves the raised text
    // unchecked. The last column tells whether the failure came after the joined file had been
    // saved.
    void failuresAreSavedThenRaisedAgain_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<RecordingStatus>("status");
        QTest::addColumn<QString>("failureText");
        QTest::addColumn<QString>("raisedText");
        QTest::addColumn<QString>("event");
        QTest::addColumn<bool>("assembledStored");
        // An HTTP error is an answer, so the network is up: even a 500 gives failedRecoverable and
        // not waitingForNetwork.
        QTest::newRow("chapter creation answers 500")
            << QStringLiteral("chapters 500") << RecordingStatus::failedRecoverable
            << QStringLiteral("Quillmarch API request failed with HTTP 500.") << QString()
            << QStringLiteral("upload_failed_terminal") << true;
        QTest::newRow("upload target answers 401")
            << QStringLiteral("upload-url 401") << RecordingStatus::failedRecoverable
            << QStringLiteral("Quillmarch API request failed with HTTP 401.") << QString()
            << QStringLiteral("upload_failed_terminal") << true;
        // An answer that does not parse is taken for a network fault, so the recording waits for
        // the connection. An answer that parses but lacks a field, as in the next row, is a
        // recoverable failure instead.
        QTest::newRow("upload target answers what is not JSON")
            << QStringLiteral("upload-url garbage") << RecordingStatus::waitingForNetwork
            << QStringLiteral(
                   "Recording saved locally. Upload will resume when your internet connection is back.")
            << QString() << QStringLiteral("upload_retried") << true;
        QTest::newRow("upload target without uploadUrl")
            << QStringLiteral("upload-url shape") << RecordingStatus::failedRecoverable << QString()
            << QString() << QStringLiteral("upload_failed_terminal") << true;
        // Assembly refuses before any file is joined, so there is nothing to store and the
        // assembled path stays empty.
        QTest::newRow("no segments")
            << QStringLiteral("no segments") << RecordingStatus::failedRecoverable
            << QStringLiteral("Bad state: Cannot assemble a recording with no sealed segments.")
            << QStringLiteral("Bad state: Cannot assemble a recording with no sealed segments.")
            << QStringLiteral("upload_failed_terminal") << false;
        QTest::newRow("host without assembly")
            << QStringLiteral("no assembly") << RecordingStatus::failedRecoverable
            << QStringLiteral(
                   "Unsupported operation: Native recorder assembly is not implemented on this platform yet.")
            << QStringLiteral(
                   "Unsupported operation: Native recorder assembly is not implemented on this platform yet.")
            << QStringLiteral("upload_failed_terminal") << false;
        // A success answer whose id cannot name a chapter is no chapter: the audio stays for a retry.
        for (const char *id : {"", ".", ".."}) {
            // Each id becomes part of the setup text, which the test cuts off again, and the row
            // name quotes it to keep the rows apart.
            QTest::addRow("chapter id \"%s\"", id)
                << QStringLiteral("chapter id ") + QLatin1String(id) << RecordingStatus::failedRecoverable
                << QString() << QString() << QStringLiteral("upload_failed_terminal") << true;
        }
    }

    void failuresAreSavedThenRaisedAgain() {
        QFETCH(QString, setup);
        QFETCH(RecordingStatus, status);
        QFETCH(QString, failureText);
        QFETCH(QString, raisedText);
        QFETCH(QString, event);
        QFETCH(bool, assembledStored);
        const SeededRecording recording = seed(QStringLiteral("rec-fail"), RecordingStatus::uploadQueued,
                                               setup == QLatin1String("no segments") ? 0 : 3);
        // Faults are set after seeding and before the run. The chapter rules again need the upload
        // target let through first, while the rules on upload-url stand alone.
        if (setup == QLatin1String("chapters 500")) {
            m_service->addFault(DevServiceFixture::passUploadUrl());
            m_service->addFault({{"method", "POST"}, {"path", "/api/chapters"}, {"status", 500}});
        } else if (setup == QLatin1String("upload-url 401")) {
            m_service->addFault({{"path", "/api/chapters/upload-url"}, {"status", 401}});
        } else if (setup == QLatin1String("upload-url garbage")) {
            m_service->addFault({{"path", "/api/chapters/upload-url"}, {"action", "garbage"}});
        } else if (setup == QLatin1String("upload-url shape")) {
            m_service->addFault(
                {{"path", "/api/chapters/upload-url"}, {"status", 200}, {"body", R"({"publicUrl":"x"})"}});
        } else if (setup.startsWith(QLatin1String("chapter id "))) {
            m_service->addFault(DevServiceFixture::passUploadUrl());
            // The prefix \"chapter id \" is 11 characters long, so mid(11) leaves the bare id,
            // such as two dots. Building the body through Json keeps it well formed whatever the
            // id holds.
            m_service->addFault(
                {{"method", "POST"},
                 {"path", "/api/chapters"},
                 {"status", 201},
                 {"body", dumpCompact(Json{{"id", toStdString(setup.mid(11))}}).toStdString()}});
        } else if (setup == QLatin1String("no assembly")) {
            // Makes the host behave as one that does not implement the method, which the queue has
            // to report as an unsupported operation.
            m_host->on(hostchannels::nativeRecorder, QStringLiteral("assembleRecording")).missing();
        }

        const std::exception_ptr failure =
            awaitFailure(m_queue->processRecording(recording.manifest, session()));
        QVERIFY(failure);
        QString raised;
        // The text has to be read from the exception itself, because some rows compare the stored
        // message with it.
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &error) {
            raised = QString::fromUtf8(error.what());
        }
        if (!raisedText.isEmpty())
            QCOMPARE(raised, raisedText);

        const RecordingManifest saved = stored(QStringLiteral("rec-fail"));
        QCOMPARE(saved.status, status);
        // A type error in an answer is stored with its own text.
        QCOMPARE(*saved.failureMessage, failureText.isEmpty() ? raised : failureText);
        // An assembly finished before the failure stays on record so that a retry can skip it; a
        // failure in or before assembly must not leave a path.
        QCOMPARE(saved.assembledFilePath.has_value(), assembledStored);
        QCOMPARE(saved.chapterId, std::nullopt);
        const QList<Json> lines = telemetryLines();
        QCOMPARE(lines.size(), 1);
        QCOMPARE(text(lines[0]["event"]), event);
        // The log and the row carry the same message, so either one explains the failure.
        QCOMPARE(text(lines[0]["payload"]["error"]), *saved.failureMessage);
        // Nothing of the local audio is removed before the service holds it.
        for (const RecordingSegment &segment : recording.segments)
            QVERIFY(QFileInfo::exists(segment.filePath));
    }

    void anUnwritableTelemetryLogDecidesNothing() {
        // A regular file where the diagnostics folder belongs: no line can be written.
        QVERIFY(QDir().mkpath(applicationSupportPath(QString())));
        {
            // The inner scope closes the file at once. An existing file with the folder's name
            // keeps telemetry.log from being created below it.
            QFile blocker(applicationSupportPath(QStringLiteral("diagnostics")));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        const SeededRecording recording = seed(QStringLiteral("rec-no-log"));
        // Awaiting without an exception is part of the check: a log that cannot be written must
        // not fail the upload, change the saved row or keep the local audio.
        const RecordingManifest result = await(m_queue->processRecording(recording.manifest, session()));
        QCOMPARE(result.status, RecordingStatus::processing);
        QCOMPARE(stored(QStringLiteral("rec-no-log")), result);
        QVERIFY(!QFileInfo::exists(recording.directory));
    }

    // A segment that changed or vanished on disk since it was sealed must not be joined and uploaded in
    // place of what was recorded: the good files would then be deleted as uploaded.
    void damagedSegmentsStopTheUploadAndKeepEveryFile_data() {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("expected");
        // One byte is overwritten and the size stays the same, so only the digest can give the
        // change away.
        QTest::newRow("altered, same size")
            << QStringLiteral("altered")
            << QStringLiteral("has changed since it was recorded (its SHA-256 "
                              "digest differs)");
        // The sizes already differ, 1000 bytes against the 41014 recorded for this segment, and
        // the message gives both numbers in place of the digest.
        QTest::newRow("cut short") << QStringLiteral("truncated")
                                   << QStringLiteral("has changed since it was recorded (1000 bytes instead "
                                                     "of 41014)");
        QTest::newRow("missing") << QStringLiteral("missing") << QStringLiteral("is missing");
    }

    void damagedSegmentsStopTheUploadAndKeepEveryFile() {
        QFETCH(QString, damage);
        QFETCH(QString, expected);
        const SeededRecording recording = seed(QStringLiteral("rec-damaged"));
        // Takes the middle one of three, so a check that looks only at the first or the last
        // segment would not be enough. Its index is the 1 in the expected message.
        const RecordingSegment &damaged = recording.segments[1];
        if (damage == QLatin1String("missing")) {
            QVERIFY(QFile::remove(damaged.filePath));
        } else {
            QFile file(damaged.filePath);
            QVERIFY(file.open(QIODevice::ReadWrite));
            // Both remaining cases overwrite the byte at offset 10. For the truncated one the file
            // is then cut to 1000 bytes, so size and content are both wrong.
            QVERIFY(file.seek(10));
            QCOMPARE(file.write("X"), qint64(1));
            if (damage == QLatin1String("truncated"))
                QVERIFY(file.resize(1000));
        }
        const qsizetype uploadsBefore = m_service->state()["uploads"].size();

        const std::exception_ptr failure =
            awaitFailure(m_queue->processRecording(recording.manifest, session()));
        QVERIFY(failure);

        // Passing both values to one arg call fills the places together, so a percent sign in the
        // path cannot be taken for the second place.
        const QString message = QStringLiteral("Segment 1 (%1) %2, so this recording was not uploaded. Every "
                                               "local file was kept.")
                                    .arg(damaged.filePath, expected);
        const RecordingManifest saved = stored(QStringLiteral("rec-damaged"));
        QCOMPARE(saved.status, RecordingStatus::failedRecoverable);
        QCOMPARE(saved.failureMessage, message);
        QCOMPARE(saved.assembledFilePath, std::nullopt);
        // The segments are checked before the host is asked to join them. Zero calls and an
        // unchanged upload count show that the run stopped there.
        QCOMPARE(assemblyCalls(), 0);
        QCOMPARE(m_service->state()["uploads"].size(), uploadsBefore);
        for (const RecordingSegment &segment : recording.segments) {
            // Leaves out only the file that the test itself deleted; the damaged but present
            // segment must be kept along with the good ones.
            if (segment.segmentIndex != damaged.segmentIndex || damage != QLatin1String("missing"))
                QVERIFY(QFileInfo::exists(segment.filePath));
        }
    }

    // The app died after saving the chapter and before the local audio was gone: no pass lists such a
    // recording, so its audio would stay on disk for ever.
    void audioLeftByAnUploadCutShortIsRemoved() {
        // Builds a row that already names a chapter. With assembledStored it also has the assembly
        // columns and a small joined file, the state between saving the chapter and finishing the
        // clean-up.
        const auto withChapter = [&](const QString &id, RecordingStatus status, bool assembledStored) {
            SeededRecording recording = seed(id, status);
            RecordingManifest manifest = recording.manifest;
            manifest.chapterId = QStringLiteral("chapter-") + id;
            if (assembledStored) {
                manifest.assembledFilePath =
                    QDir(recording.directory).filePath(QStringLiteral("assembled.m4a"));
                // The length matches the three bytes written below, but the digest is not theirs.
                // The clean-up still removes the folder of rec-cut, so it does not depend on the
                // digest matching.
                manifest.assembledByteLength = 3;
                manifest.assembledSha256 = QString(64, QLatin1Char('a'));
                QFile assembled(*manifest.assembledFilePath);
                // The file is closed at the end of this block, so its bytes are on disk before the
                // row that points at it is saved.
                assembled.open(QIODevice::WriteOnly);
                assembled.write("mp4");
            }
            await(m_database->upsertRecording(manifest));
            // The returned manifest has to be the one last saved, because the checks below compare
            // whole rows with it.
            recording.manifest = manifest;
            return recording;
        };
        const SeededRecording cutShort =
            withChapter(QStringLiteral("rec-cut"), RecordingStatus::processing, true);
        // One segment is already gone, as if the earlier clean-up had stopped halfway. Removing
        // the rest must cope with a missing file.
        QVERIFY(QFile::remove(cutShort.segments.first().filePath));
        // Has a chapter and its segment files but no assembled path. The clean-up leaves it alone,
        // so segments on disk do not by themselves mark a recording as cut short.
        const SeededRecording finished =
            withChapter(QStringLiteral("rec-fine"), RecordingStatus::complete, false);
        // Has a chapter and a joined file like rec-cut, but its failedRecoverable status puts it
        // on the list of the next pass, which must find it untouched.
        const SeededRecording retrying =
            withChapter(QStringLiteral("rec-retry"), RecordingStatus::failedRecoverable, true);

        // Works from the list it is given and answers with the rows it changed, here one of the
        // three.
        const QList<RecordingManifest> saved =
            await(m_queue->removeAudioLeftByUploads(await(m_database->getRecentRecordings())));

        QVERIFY(!QFileInfo::exists(cutShort.directory));
        // Apart from the three assembly columns and the time stamp the row must not change;
        // chapter id and processing status stay as they were.
        RecordingManifest expected = cutShort.manifest;
        expected.assembledFilePath.reset();
        expected.assembledByteLength.reset();
        expected.assembledSha256.reset();
        expected.updatedAt = runTime;
        QCOMPARE(stored(QStringLiteral("rec-cut")), expected);
        // What it saved is answered, so start-up's one list stays what the file holds.
        QCOMPARE(saved, QList<RecordingManifest>{expected});
        // Left to what they are: one with nothing pending, one that the next pass finishes.
        QCOMPARE(stored(QStringLiteral("rec-fine")), finished.manifest);
        QVERIFY(QFileInfo::exists(finished.segments.first().filePath));
        QCOMPARE(stored(QStringLiteral("rec-retry")), retrying.manifest);
        QVERIFY(QFileInfo::exists(*retrying.manifest.assembledFilePath));
    }

    // Rows are a file other programs can write. Whatever path a row holds, the upload (reusing an earlier
    // assembly, or checking and joining the segments) and the start-up clean-up after an upload cut short
    // read, send and delete nothing outside the recording's folder, and nothing through a link: the
    // recording fails recoverably naming the column, with one printed line, and every file stays as it was.
    void outsidePathsInRowsAreNeverUsed_data() {
        // Crosses both callers with both path columns and each kind of outside path, because the
        // segment paths and the assembled path are read by different steps.
        QTest::addColumn<bool>("atStartUp");
        QTest::addColumn<bool>("assembledColumn");
        QTest::addColumn<OutsideKind>("kind");
        for (const bool atStartUp : {false, true}) {
            for (const bool assembled : {false, true}) {
                for (const auto &[name, kind] : kOutsideKinds) {
                    QTest::addRow("%s, %s path, %s", atStartUp ? "start-up clean-up" : "upload",
                                  assembled ? "assembled" : "segment", name)
                        << atStartUp << assembled << kind;
                }
            }
        }
    }

    void outsidePathsInRowsAreNeverUsed() {
        QFETCH(bool, atStartUp);
        QFETCH(bool, assembledColumn);
        QFETCH(OutsideKind, kind);
        // Files that lie in the data home but outside the recording's folder, where a bad path can
        // lead. Their contents are compared before and after.
        const OutsideFiles outside(m_home->path());
        const QString id = QStringLiteral("rec-bad");
        SeededRecording recording =
            seed(id, atStartUp ? RecordingStatus::complete : RecordingStatus::uploadQueued, 3);
        // Also written when the assembled column is the bad one, so the folder holds a good joined
        // file whose survival can be checked.
        const QString ownAssembled = QDir(recording.directory).filePath(QStringLiteral("assembled.m4a"));
        {
            QFile file(ownAssembled);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(recording.joinedBytes);
        }
        // Depending on the kind, the path leads out of the folder directly or through a link. The
        // last argument is the recording's own file in whose place the bad path is put.
        const QString badPath = outside.pathOf(
            kind, recording.directory, assembledColumn ? ownAssembled : recording.segments.at(1).filePath);

        RecordingManifest manifest = recording.manifest;
        if (atStartUp)
            manifest.chapterId = QStringLiteral("chapter-1");
        // A stored assembly is trusted as it is, so a hostile one announces the size and digest of what it
        // points at.
        if (assembledColumn || atStartUp) {
            manifest.assembledFilePath = assembledColumn ? badPath : ownAssembled;
            manifest.assembledByteLength = recording.joinedBytes.size();
            manifest.assembledSha256 = sha256Hex(recording.joinedBytes);
        }
        await(m_database->upsertRecording(manifest));
        if (!assembledColumn) {
            // upsertRecording is given the manifest and no segments, so the segment path is
            // changed through a second connection, as another program would do it.
            SQLite::Database other(
                QFile::encodeName(applicationSupportPath(QStringLiteral("quillmarch_recorder.db")))
                    .toStdString(),
                SQLite::OPEN_READWRITE);
            SQLite::Statement update(other, "UPDATE recording_segments SET file_path = ? "
                                            "WHERE recording_id = ? AND segment_index = 1");
            update.bind(1, badPath.toStdString());
            update.bind(2, id.toStdString());
            // One changed row proves that the bad path is really in place. An update that matched
            // nothing would leave the test checking a harmless recording.
            QCOMPARE(update.exec(), 1);
        }
        // Taken after the rows and links are in place, so a later difference can only come from
        // the queue.
        const QMap<QString, QByteArray> outsideBefore = outside.snapshot();
        const QMap<QString, QByteArray> ownBefore = OutsideFiles::snapshot(recording.directory);
        const qsizetype uploadsBefore = m_service->state()["uploads"].size();

        // Starts right before the call and is read right after it, so the line count covers this
        // one operation.
        StdoutCapture printed;
        if (atStartUp) {
            // The clean-up reports through the row and the printed line and does not throw, so one
            // bad row cannot stop the start-up. The upload in the other branch does raise its
            // failure.
            await(m_queue->removeAudioLeftByUploads(await(m_database->getRecentRecordings())));
        } else {
            const QString failure = failureText(m_queue->processRecording(manifest, session()));
            QVERIFY2(failure.contains(QStringLiteral("nothing was read, uploaded or deleted")),
                     qPrintable(failure));
        }
        const QByteArray lines = printed.text();

        // A folder that is itself a link is named first, whichever column the test changed,
        // because no path below it can be relied on.
        const QString column = kind == OutsideKind::folderIsLink ? QStringLiteral("folder")
                               : assembledColumn                 ? QStringLiteral("assembled file path")
                                                                 : QStringLiteral("segment 1 path");
        const RecordingManifest after = stored(id);
        QCOMPARE(after.status, RecordingStatus::failedRecoverable);
        QVERIFY2(after.failureMessage &&
                     after.failureMessage->contains(QStringLiteral("This recording's ") + column),
                 qPrintable(after.failureMessage.value_or(QString())));
        // Chapter id and assembled path stay as they were: the id still ties the recording to its
        // chapter, and the bad path is not silently dropped from the row.
        QCOMPARE(after.chapterId, manifest.chapterId);
        QCOMPARE(after.assembledFilePath, manifest.assembledFilePath);
        QCOMPARE(lines.count("left recording rec-bad as it is"), 1);
        // Comparing names and bytes on both sides shows that neither the outside files nor the
        // recording's own were deleted or rewritten.
        QCOMPARE(outside.snapshot(), outsideBefore);
        QCOMPARE(OutsideFiles::snapshot(recording.directory), ownBefore);
        QCOMPARE(assemblyCalls(), 0);
        QCOMPARE(m_service->state()["uploads"].size(), uploadsBefore);
    }

    void queuedPassStopsAtTheFirstFailure() {
        // The start times lie one second apart, which fixes the order of the pass: rec-1 uploads,
        // rec-2 has no segments and fails, rec-3 is not reached.
        const SeededRecording first = seed(QStringLiteral("rec-1"), RecordingStatus::waitingForNetwork, 2,
                                           seedTime + std::chrono::seconds(1));
        const SeededRecording second = seed(QStringLiteral("rec-2"), RecordingStatus::failedRecoverable, 0,
                                            seedTime + std::chrono::seconds(2));
        const SeededRecording third = seed(QStringLiteral("rec-3"), RecordingStatus::uploadQueued, 2,
                                           seedTime + std::chrono::seconds(3));
        // Not listed for upload: never touched by a pass.
        const SeededRecording stopped = seed(QStringLiteral("rec-stopped"), RecordingStatus::stopped, 1);

        // The pass raises the failure of the recording it stopped at. The success of rec-1 is
        // found in its row, since no result list comes back.
        QCOMPARE(failureText(m_queue->processQueued(session())),
                 QStringLiteral("Bad state: Cannot assemble a recording with no sealed segments."));

        QCOMPARE(stored(QStringLiteral("rec-1")).status, RecordingStatus::processing);
        QVERIFY(!QFileInfo::exists(first.directory));
        QCOMPARE(stored(QStringLiteral("rec-2")).status, RecordingStatus::failedRecoverable);
        QCOMPARE(stored(QStringLiteral("rec-2")).failureMessage,
                 QStringLiteral("Bad state: Cannot assemble a recording with no sealed segments."));
        // Equality of the whole manifest shows that rec-3 was not even marked as being prepared.
        QCOMPARE(stored(QStringLiteral("rec-3")), third.manifest);
        QVERIFY(QFileInfo::exists(third.directory));
        QCOMPARE(stored(QStringLiteral("rec-stopped")), stopped.manifest);
        // Only rec-1 got as far as the host; the empty rec-2 is refused before the host is called.
        QCOMPARE(assemblyCalls(), 1);
    }

    void queuedPassReturnsResultsOldestFirst() {
        // The newer recording is seeded first, so an order taken from insertion would give the
        // wrong result.
        seed(QStringLiteral("rec-new"), RecordingStatus::uploadQueued, 1, seedTime + std::chrono::seconds(5));
        // preparingUpload is what an interrupted attempt leaves behind. A pass must pick it up, or
        // the recording would stay stuck in that state.
        seed(QStringLiteral("rec-old"), RecordingStatus::preparingUpload, 1, seedTime);

        const QList<RecordingManifest> results = await(m_queue->processQueued(session()));
        QCOMPARE(results.size(), 2);
        QCOMPARE(results[0].id, QStringLiteral("rec-old"));
        QCOMPARE(results[1].id, QStringLiteral("rec-new"));
        QCOMPARE(await(m_database->getRecordingsForUpload()).size(), 0);
    }

    void aRecordingIsNeverProcessedTwiceAtOnce() {
        const SeededRecording recording = seed(QStringLiteral("rec-once"));
        // Holds the first run inside assembly, giving a steady moment in which to try the second.
        HostGate assembly =
            m_host->on(hostchannels::nativeRecorder, QStringLiteral("assembleRecording")).gate();

        // Kept in a variable and not awaited, so that the run is under way while the next calls
        // are made.
        auto running = m_queue->processRecording(recording.manifest, session());
        QTRY_VERIFY_WITH_TIMEOUT(assembly.reached(), 10000);
        QVERIFY(m_queue->isProcessing(QStringLiteral("rec-once")));

        // A second upload of it is refused outright; a pass leaves it to the one under way.
        QCOMPARE(failureText(m_queue->processRecording(recording.manifest, session())),
                 QStringLiteral("Bad state: This recording is already being uploaded."));
        // The row is in preparingUpload, a status that a pass does list, so the empty result comes
        // from the mark on the running recording and not from its status.
        QCOMPARE(await(m_queue->processQueued(session())).size(), 0);
        QCOMPARE(stored(QStringLiteral("rec-once")).status, RecordingStatus::preparingUpload);

        // With the gate in place the joining host does not answer, so the test writes the output
        // and closes it before letting the run go on.
        QFile output(assembly.arguments().toMap().value(QStringLiteral("outputPath")).toString());
        QVERIFY(output.open(QIODevice::WriteOnly));
        output.write(recording.joinedBytes);
        output.close();
        assembly.release();
        QCOMPARE(await(std::move(running)).status, RecordingStatus::processing);
        // The mark has to be lifted at the end, or the recording would be refused until the queue
        // is built anew.
        QVERIFY(!m_queue->isProcessing(QStringLiteral("rec-once")));
        QCOMPARE(assemblyCalls(), 1);
        QVERIFY(!m_service->state()["chapters"].empty());
    }

    void aChapterMadeEarlierIsNotMadeAgain() {
        // A first attempt made the chapter, then failed while removing the local audio.
        const SeededRecording first = seed(QStringLiteral("rec-made"));
        const RecordingManifest done = await(m_queue->processRecording(first.manifest, session()));
        const QString chapterId = *done.chapterId;
        // Seeds the same id again, bringing back the row and the audio files that the first run
        // removed. The chapter id added below completes the picture of a late failure.
        const SeededRecording again = seed(QStringLiteral("rec-made"), RecordingStatus::failedRecoverable);
        RecordingManifest failedLate = again.manifest;
        failedLate.chapterId = chapterId;
        failedLate.failureMessage = QStringLiteral("Cannot delete segment_000.m4a: Permission denied");
        await(m_database->upsertRecording(failedLate));
        // Changed after the first run, so a result of complete can only come from asking the
        // service for the chapter as it is now.
        m_service->setChapterStatus(chapterId, QStringLiteral("COMPLETED"));
        const qsizetype uploadsBefore = m_service->state()["uploads"].size();
        const qsizetype chaptersBefore = m_service->state()["chapters"].size();

        const QList<RecordingManifest> results = await(m_queue->processQueued(session()));

        QCOMPARE(results.size(), 1);
        QCOMPARE(results[0].status, RecordingStatus::complete);
        QCOMPARE(results[0].chapterId, std::optional<QString>(chapterId));
        QCOMPARE(results[0].failureMessage, std::nullopt);
        // No upload and no chapter was added, and the single assembly call below belongs to the
        // first run. The retry is left with only the local clean-up to do.
        QCOMPARE(m_service->state()["uploads"].size(), uploadsBefore);
        QCOMPARE(m_service->state()["chapters"].size(), chaptersBefore);
        QCOMPARE(assemblyCalls(), 1);
        QVERIFY(!QFileInfo::exists(again.directory));
        QCOMPARE(text(telemetryLines().last()["payload"]["chapterStatus"]), QStringLiteral("COMPLETED"));
    }

    // The service makes the chapter but answers after the client gave up; the retry must not make a
    // second one.
    void anAnswerLostToTheTimeOutReachesTheSameChapterOnRetry() {
        // This client gives up after one second. It needs a queue of its own, since the shared one
        // is bound to the client with the default wait.
        QuillmarchApiClient impatient(std::chrono::milliseconds(1'000));
        UploadQueueService queue(*m_database, impatient, *m_assembly, *m_telemetry, *m_clock);
        const SeededRecording recording = seed(QStringLiteral("rec-late-answer"));
        const QString fileName = UploadQueueService::fallbackUploadFileName(recording.manifest);
        const int chaptersBefore = chaptersNamed(fileName);
        m_service->addFault(DevServiceFixture::passUploadUrl());
        // answerDelayMs makes the chapter first and holds back the answer, unlike delayMs, which
        // holds back the request. Eight seconds lie well beyond the one-second limit, and times
        // set to 1 leaves the retry a prompt answer.
        m_service->addFault(
            {{"method", "POST"}, {"path", "/api/chapters"}, {"answerDelayMs", 8'000}, {"times", 1}});

        const std::exception_ptr failure =
            awaitFailure(queue.processRecording(recording.manifest, session()));
        QVERIFY(UploadQueueService::isTransientNetworkError(failure));
        QCOMPARE(stored(QStringLiteral("rec-late-answer")).status, RecordingStatus::waitingForNetwork);
        // The service has one more chapter although the client saw a time-out, so the row cannot
        // know the id. This is the state the retry starts from.
        QCOMPARE(chaptersNamed(fileName) - chaptersBefore, 1);

        const QList<RecordingManifest> results = await(queue.processQueued(session()));
        QCOMPARE(results.size(), 1);
        QCOMPARE(chaptersNamed(fileName) - chaptersBefore, 1);
        // The recording's id is the idempotency key. Comparing whole lists proves both that the
        // saved id is the chapter made the first time and that no other chapter has the key.
        QCOMPARE(QStringList{*results[0].chapterId}, chaptersWithKey(QStringLiteral("rec-late-answer")));
        QVERIFY(!QFileInfo::exists(recording.directory));
    }

    // A recording that names a chapter the service no longer has: no second upload, no endless retry.
    void aChapterTheServiceNoLongerHasEndsTheRecording() {
        const SeededRecording first = seed(QStringLiteral("rec-gone"));
        // A complete first run provides an id that the service really gave out before the chapter
        // is deleted.
        const QString chapterId = *await(m_queue->processRecording(first.manifest, session())).chapterId;
        m_service->deleteChapter(chapterId);
        // As an attempt that made the chapter and then failed would have left it.
        const SeededRecording again = seed(QStringLiteral("rec-gone"), RecordingStatus::failedRecoverable);
        RecordingManifest failedLate = again.manifest;
        failedLate.chapterId = chapterId;
        await(m_database->upsertRecording(failedLate));
        const qsizetype uploadsBefore = m_service->state()["uploads"].size();

        const QString goneText = QStringLiteral(
            "Quillmarch no longer has the chapter of this recording. The audio is still on this computer; "
            "remove the local backup when you no longer need it.");
        // The pass raises this text as well as saving it, so the caller learns why it stopped.
        QCOMPARE(failureText(m_queue->processQueued(session())), goneText);

        const RecordingManifest saved = stored(QStringLiteral("rec-gone"));
        // failedFatal keeps the recording out of later passes. A recoverable status would bring it
        // back to the same missing chapter each time.
        QCOMPARE(saved.status, RecordingStatus::failedFatal);
        QCOMPARE(saved.failureMessage, std::optional<QString>(goneText));
        QCOMPARE(saved.chapterId, std::optional<QString>(chapterId));
        // The service no longer has the audio, so the local segments may be the last copy and must
        // stay until the user removes them.
        for (const RecordingSegment &segment : again.segments)
            QVERIFY(QFileInfo::exists(segment.filePath));
        QCOMPARE(m_service->state()["uploads"].size(), uploadsBefore);
        QCOMPARE(text(telemetryLines().last()["event"]), QStringLiteral("upload_failed_terminal"));
        // It waits for the person, not for another pass.
        QCOMPARE(await(m_database->getRecordingsForUpload()).size(), 0);
    }

    // Another program holds the database's write lock from the end of the PUT until past the wait, so
    // neither the chapter id nor the failure can be saved. The next attempt must find the chapter that was
    // made rather than make a second one.
    void aChapterWhoseIdCouldNotBeSavedIsNotMadeAgain() {
        // The queue refers to the database, so it is dropped before the database is replaced and
        // then built again on the new one.
        m_queue.reset();
        // Waits 300 milliseconds for a lock, so that writing against the held lock fails soon and
        // the test does not sit through the default wait.
        m_database = std::make_unique<RecordingDatabase>(std::chrono::milliseconds(300));
        m_queue =
            std::make_unique<UploadQueueService>(*m_database, *m_api, *m_assembly, *m_telemetry, *m_clock);
        const SeededRecording recording = seed(QStringLiteral("rec-locked"));
        const QString fileName = UploadQueueService::fallbackUploadFileName(recording.manifest);
        const qsizetype uploadsBefore = m_service->state()["uploads"].size();
        const int chaptersBefore = chaptersNamed(fileName);
        m_service->addFault(DevServiceFixture::passUploadUrl());
        // The one-second delay separates the end of the audio transfer, when the lock is taken,
        // from the answer whose chapter id has to be saved.
        m_service->addFault({{"method", "POST"}, {"path", "/api/chapters"}, {"delayMs", 1000}});
        SQLite::Database other(
            QFile::encodeName(applicationSupportPath(QStringLiteral("quillmarch_recorder.db"))).toStdString(),
            SQLite::OPEN_READWRITE);
        bool locked = false;
        connect(m_queue.get(), &UploadQueueService::uploadProgress, this,
                [&](const QString &, qint64 sent, qint64 total) {
                    // Acts on the first report that the whole file was sent. The flag is needed
                    // because that report may come again, and SQLite refuses a BEGIN inside an
                    // open transaction.
                    if (sent == total && !locked) {
                        // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would
                        // wait for the first write and block nothing.
                        other.exec("BEGIN IMMEDIATE");
                        locked = true;
                    }
                });

        const QString failure = failureText(m_queue->processRecording(recording.manifest, session()));
        QVERIFY2(failure.contains(QStringLiteral("database is locked")), qPrintable(failure));
        QVERIFY(locked);
        // Frees the lock so that the retry can save. The reads that follow show what reached the
        // row before the lock was taken.
        other.exec("COMMIT");
        QCOMPARE(chaptersNamed(fileName), chaptersBefore + 1);
        const RecordingManifest left = stored(QStringLiteral("rec-locked"));
        QCOMPARE(left.chapterId, std::nullopt);
        m_service->clearFaults();

        // Starts from the row as it was left, without a chapter id, so the link to the existing
        // chapter must come from the service and not from local data.
        const RecordingManifest done = await(m_queue->processRecording(left, session()));
        QCOMPARE(done.status, RecordingStatus::processing);
        QCOMPARE(done.chapterId, std::optional<QString>(text(m_service->state()["chapters"].back()["id"])));
        QCOMPARE(chaptersNamed(fileName), chaptersBefore + 1);
        // Counts both attempts: one more upload in all means that the retry sent no second copy of
        // the audio.
        QCOMPARE(m_service->state()["uploads"].size(), uploadsBefore + 1);
        QVERIFY(!QFileInfo::exists(recording.directory));
    }

    void aPassSkipsWhatWasUploadedSinceItsListWasRead() {
        // rec-a is one second older, so the pass takes it first and is held there while rec-b
        // waits in the list it has already read.
        const SeededRecording first =
            seed(QStringLiteral("rec-a"), RecordingStatus::uploadQueued, 1, seedTime);
        const SeededRecording second = seed(QStringLiteral("rec-b"), RecordingStatus::uploadQueued, 1,
                                            seedTime + std::chrono::seconds(1));
        const int secondChaptersBefore =
            chaptersNamed(UploadQueueService::fallbackUploadFileName(second.manifest));
        HostGate assembly =
            m_host->on(hostchannels::nativeRecorder, QStringLiteral("assembleRecording")).gate();

        auto pass = m_queue->processQueued(session());
        QTRY_VERIFY_WITH_TIMEOUT(assembly.reached(), 10000);
        // Meanwhile the user retries the second one, which completes before the pass gets to it.
        QCOMPARE(await(m_queue->processRecording(second.manifest, session())).status,
                 RecordingStatus::processing);

        // Frees rec-a. The assembly of rec-b, started while the gate was held, was answered by the
        // joining host and needed no help.
        QFile output(assembly.arguments().toMap().value(QStringLiteral("outputPath")).toString());
        QVERIFY(output.open(QIODevice::WriteOnly));
        output.write(first.joinedBytes);
        output.close();
        assembly.release();

        const QList<RecordingManifest> results = await(std::move(pass));
        // rec-b was on the list but is finished by now, so the pass must look at it afresh and
        // leave it out of the results.
        QCOMPARE(results.size(), 1);
        QCOMPARE(results[0].id, QStringLiteral("rec-a"));
        // One upload and one chapter each.
        QCOMPARE(assemblyCalls(), 2);
        QCOMPARE(chaptersNamed(UploadQueueService::fallbackUploadFileName(second.manifest)) -
                     secondChaptersBefore,
                 1);
    }

    // Zones are written as POSIX rules, so the cases do not depend on zone data installed on the
    // machine. The sign in such a rule counts westwards: UTC0 has no offset, and IST-5:30 lies
    // five and a half hours ahead of UTC.
    void fallbackUploadFileName_data() {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QString>("startedAt");
        QTest::addColumn<QString>("expected");
        QTest::newRow("evening, UTC") << QByteArray("UTC0") << QStringLiteral("2026-03-07T21:05:03.000Z")
                                      << QStringLiteral("quillmarch-recorder-20260307-210503.m4a");
        // Month, day and time parts are padded to two digits, and the fraction is cut off: 09.999
        // seconds gives 09, not 10.
        QTest::newRow("morning, every part padded")
            << QByteArray("UTC0") << QStringLiteral("2026-02-01T07:05:09.999Z")
            << QStringLiteral("quillmarch-recorder-20260201-070509.m4a");
        // 23:40 UTC plus 5:30 is 05:10 on the following day, so the date in the name moves on to 8
        // March.
        QTest::newRow("local time ahead of UTC, next day")
            << QByteArray("IST-5:30") << QStringLiteral("2026-03-07T23:40:00.000Z")
            << QStringLiteral("quillmarch-recorder-20260308-051000.m4a");
        // EST5EDT is five hours behind UTC and four in summer. On 4 July 02:30:15 less four hours
        // is 22:30:15 on the 3rd, so both the date and the summer rule are put to the test.
        QTest::newRow("local time behind UTC, summer time")
            << QByteArray("EST5EDT,M3.2.0,M11.1.0") << QStringLiteral("2026-07-04T02:30:15.000Z")
            << QStringLiteral("quillmarch-recorder-20260703-223015.m4a");
        // The year is padded to four digits, which keeps the date part at eight digits: 0987 and
        // not 987.
        QTest::newRow("year below 1000") << QByteArray("UTC0") << QStringLiteral("0987-12-31T23:59:59.000Z")
                                         << QStringLiteral("quillmarch-recorder-09871231-235959.m4a");
        // Without a start time the recording's id takes the place of date and time, so the name
        // still tells recordings apart.
        QTest::newRow("no start") << QByteArray("UTC0") << QString()
                                  << QStringLiteral(
                                         "quillmarch-recorder-3f1c1a52-5d2c-4b8e-9a57-0c0f7a1e2b3d.m4a");
    }

    void fallbackUploadFileName() {
        QFETCH(QByteArray, zone);
        QFETCH(QString, startedAt);
        QFETCH(QString, expected);
        // Has to be set before the name is made, since the conversion to local time happens in
        // that call, and it lasts until the function returns.
        const TimeZone fixed(zone);
        RecordingManifest manifest = seedManifest(QStringLiteral("3f1c1a52-5d2c-4b8e-9a57-0c0f7a1e2b3d"),
                                                  RecordingStatus::uploadQueued, seedTime);
        manifest.startedAt =
            startedAt.isEmpty() ? std::nullopt : std::optional<Instant>(parseInstant(startedAt));
        QCOMPARE(UploadQueueService::fallbackUploadFileName(manifest), expected);
    }
};

// Runs the tests with a core application and no window system: the event loop that timers and
// network calls need is there, but no display is required.
QTEST_GUILESS_MAIN(UploadQueueServiceTest)
#include "test_upload_queue_service.moc"
