/*
 * Runs a real controller against a scripted host, a throwaway database and a local HTTP service,
 * and follows recordings from capture through upload to the finished chapter. A case builds its
 * harness, puts rows and files in place as an earlier run would have left them, sets host replies
 * or service faults, and then lets the controller start up. Rows meant for start-up have to be
 * stored before the controller is bootstrapped, because bootstrapping recovers and queues what it
 * finds. Results are read back from four places that must agree: the stored manifest, the
 * controller's recent list and messages, the host's call log, and the service's state. The service
 * outlives the single case, so counts taken from it need a baseline or a key of their own.
 */
#include "controllers/recorder_controller.h"
#include "services/host_channels.h"
#include "services/upload_queue_service.h"
#include "support/controller_harness.h"
#include "support/coro.h"
#include "support/dev_service_fixture.h"
#include "support/recording_seed.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <chrono>
#include <memory>

using namespace quillmarch;
using namespace quillmarch::testing;
using namespace std::chrono_literals;

namespace {

// Expected twice after a lost connection: as the controller's notice and as the stored recording's
// failure message. The comparison is exact, so a change of wording in the controller has to be
// made here too.
const QString kWaitingNotice =
    QStringLiteral("Recording saved locally. Upload will resume when your internet connection is back.");
const QString kProcessingNotice =
    QStringLiteral("Upload finished. Quillmarch is processing your chapter in the background.");
// Stored as the failure message of a recording that start-up recovered but could not upload
// because nobody was signed in.
const QString kRecoveredText = QStringLiteral("Recovered after the app closed before upload could start.");

// Gives the digest in lowercase hex, the form toHex() produces, because it is compared as text
// with the digest the service reports for the uploaded bytes.
QString sha256Hex(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Expects a JSON string; a number or null has no std::string to hand out and fails in get().
QString text(const Json &value) {
    return toQString(value.get<std::string>());
}

// Gives an expected text the same optional type as the controller's messages and the manifest's
// fields. An empty text stays a present value here, so it is not equal to std::nullopt; callers
// that mean "no message" have to choose std::nullopt themselves.
std::optional<QString> some(const QString &value) {
    return value;
}

// Builds a service rule that answers the read of one chapter with a fixed body. The status of 200
// is a starting value: callers overwrite "status" or add "headers" or "delayMs" before they hand
// the rule over.
Json chapterAnswer(const std::string &chapterId, const std::string &body) {
    return {{"method", "GET"}, {"path", "/api/chapters/" + chapterId}, {"status", 200}, {"body", body}};
}

// A Retry-After as a step writes it: "@N" is the HTTP date N seconds after `now`, anything else is sent as
// it is.
QString retryAfterText(const QString &step, Instant now) {
    // Lets plain seconds such as "90" through, and also a text such as "soon" that is no valid
    // value at all, which one schedule row relies on.
    if (!step.startsWith(QLatin1Char('@')))
        return step;
    // mid(1) drops the "@": "@90" becomes the instant 90 seconds after `now`. The caller passes
    // the harness clock, so the date fits the time the controller sees and not the wall clock.
    const Instant at = now + std::chrono::seconds(step.mid(1).toInt());
    // HTTP dates carry English day and month names, hence the C locale rather than the machine's.
    // The "GMT" is literal text in the pattern, so the time has to be converted to UTC first or
    // the date would be off by the local offset.
    return QLocale::c().toString(QDateTime::fromMSecsSinceEpoch(millisecondsSinceEpoch(at), Qt::UTC),
                                 QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
}

// Follows the error text as the dashboard does: each new text is a toast, the same text again only after
// it was cleared.
class ToastCounter {
public:
    // Compares the error text on each message notification with the last one seen. For the texts
    // A, A, none, A the count goes 1, 1, 1, 2: the repeat is ignored, and the clearing in between
    // makes the last A count again.
    explicit ToastCounter(RecorderController &controller) {
        QObject::connect(&controller, &RecorderController::messagesChanged, &m_context, [this, &controller] {
            // A missing message and an empty one are treated alike: both mean that no error is
            // showing.
            const QString error = controller.errorMessage().value_or(QString());
            if (error.isEmpty()) {
                // Forgetting the text here is what lets the same error count again once it has
                // been cleared.
                m_last.clear();
            } else if (error != m_last) {
                // Remembered before the next notification arrives, since the signal also fires for
                // changes that leave the error as it was.
                m_last = error;
                ++m_count;
            }
        });
    }
    int count() const { return m_count; }

private:
    // Context object of the connection. Destroying the counter destroys it and so disconnects the
    // lambda, which holds `this`. As a QObject member it also makes the counter impossible to
    // copy, so the captured pointer cannot end up pointing at a moved-from counter.
    QObject m_context;
    // The error text showing now, empty when there is none.
    QString m_last;
    int m_count = 0;
};

} // namespace

// One service instance serves the whole class, while each case makes its own harness with its own
// database, host and clock. Chapters and uploads made by one case are therefore still in the
// service when the next one runs, whereas fault rules are cleared before each case and each data
// row.
class UploadOrchestrationTest : public QObject {
    Q_OBJECT

    std::unique_ptr<DevServiceFixture> m_service;

    // A controller on the stand-in; a stored session unless `signedIn` is false. `arrange` runs before the
    // bootstrap, to put recordings in the database as an earlier run left them.
    std::unique_ptr<ControllerHarness> harness(bool signedIn = true) {
        // The harness is pointed at the shared service's address. No controller is started here,
        // so the caller can still seed rows and script the host before bootstrapped() or
        // makeController().
        auto made = std::make_unique<ControllerHarness>(m_service->baseUrl());
        if (signedIn)
            made->storeSession(m_service->session());
        // Gives the recorder channel working replies first; a case that wants a gate, a failure or
        // its own handler sets it on the returned harness afterwards.
        made->scriptWorkingRecorder();
        return made;
    }

    // Stores a manifest in the given status together with its sealed segments, by default dated
    // one hour before the harness clock starts. With zero segments the row exists without sealed
    // audio, which makes recovery depend on the open segment and makes an upload fail at assembly.
    // The returned manifest is kept by cases that later check that the row was left exactly as it
    // was.
    SeededRecording seed(ControllerHarness &on, const QString &id, RecordingStatus status, int segments,
                         Instant at = ControllerHarness::startInstant() - 1h) {
        return seedRecording(on.database, on.dataHome.supportDirectory(), seedManifest(id, status, at),
                             segments);
    }

    // Reads the row from the database rather than from the controller, so a test can tell a saved
    // change from one merely shown. The result is std::nullopt once the row is gone; callers that
    // dereference it directly rely on the row being there.
    std::optional<RecordingManifest> stored(ControllerHarness &on, const QString &id) {
        return storedRecording(on.database, id);
    }

    // Counts how often the host was asked to join segments. A recording that is uploaded twice, or
    // resumed without using its stored assembly, shows up here as an extra call.
    static int assemblies(ControllerHarness &on) {
        return int(on.host.callsTo(QStringLiteral("assembleRecording")).size());
    }

    // A stopped active recording with three sealed segments, made through the controller.
    QByteArray recordThreeSegments(ControllerHarness &on) {
        // Needs a bootstrapped controller that is free to record. Returns the three segments'
        // bytes in order, which is what the service should end up holding after the upload.
        RecorderController &controller = on.controller();
        await(controller.startRecording(CaptureMode::micOnly));
        // Asked for after the start, since the folder belongs to the recording that has just
        // become active.
        const QString folder = on.activeRecordingFolder();
        QByteArray joined;
        for (int index = 0; index < 3; ++index) {
            // Each segment has a 10-byte header such as "segment 0 " and then its own filler
            // letter, 50,010, 51,010 and 52,010 bytes long. The joined audio is 153,030 bytes, and
            // swapped, missing or repeated segments change its digest.
            QByteArray bytes = "segment " + QByteArray::number(index) + ' ';
            bytes += QByteArray(50'000 + index * 1'000, char('a' + index));
            joined += bytes;
            // Writes the segment file and then reports it to the controller as the recorder would.
            // Each lasts 10,000 ms, and they are sealed 10, 20 and 30 seconds after the start, so
            // the times grow with the index.
            on.emitRecorderEvent(
                FakeHost::writeSealedSegment(folder + QStringLiteral("/%1.m4a").arg(index), bytes, index,
                                             10'000, ControllerHarness::startInstant() + 10s * (index + 1)));
        }
        // Stopped after the last sealing event has been sent, so the stopped recording covers the
        // three segments.
        await(controller.stopRecordingAsync());
        return joined;
    }

    // Looks the recording up in the list that the views show and returns a copy, so a later
    // refresh of the list does not change what the test holds.
    RecordingManifest recentNamed(RecorderController &controller, const QString &id) {
        for (const RecordingManifest &recording : controller.recentRecordings()) {
            if (recording.id == id)
                return recording;
        }
        // QVERIFY leaves its function with a plain return and so cannot be used in one that
        // returns a value. qFatal ends the whole test run instead of failing this case alone.
        qFatal("%s is not among the recent recordings", qPrintable(id));
    }

    // Counts over everything the service holds, including chapters from earlier cases, so callers
    // compare a count taken before with one taken after.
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
    // Runs once before the first case; starting the service for each case is avoided this way.
    void initTestCase() { m_service = std::make_unique<DevServiceFixture>(); }
    void cleanupTestCase() { m_service.reset(); }
    // Qt Test calls this before each test function and each data row. A rule left over from the
    // last one, such as a dropped PUT, would otherwise hit an unrelated upload.
    void init() { m_service->clearFaults(); }

    // The undisturbed path from end to end: record, stop, hand over, upload, and two polls until
    // the chapter is complete, with the service's copy compared byte for byte through its length
    // and digest.
    void recordedStoppedUploadedAndFollowedToComplete() {
        auto on = harness();
        RecorderController &controller = on->bootstrapped();
        const QByteArray joined = recordThreeSegments(*on);
        // Copied before the upload, because the hand-over empties the controller's active
        // recording and the id is needed until the end of the case.
        const RecordingManifest stopped = *controller.activeRecording();
        QCOMPARE(stopped.status, RecordingStatus::stopped);
        QCOMPARE(await(on->database.segmentsForRecording(stopped.id)).size(), 3);

        // Awaiting this covers the hand-over alone; waitForBackgroundUploads() below covers the
        // transfer and the making of the chapter.
        await(controller.uploadStoppedRecordingAsync());
        // Handed over at once; the upload goes on in the background.
        QVERIFY(!controller.activeRecording());
        QVERIFY(!controller.isBusy());
        QCOMPARE(controller.noticeMessage(),
                 some(QStringLiteral("Upload started. Safe to close the app now.")));

        // Needed before the checks on the result: until the background work has ended, the status
        // and the notice are still in motion.
        await(controller.waitForBackgroundUploads());
        QCOMPARE(controller.noticeMessage(), some(kProcessingNotice));
        QCOMPARE(controller.errorMessage(), std::nullopt);
        RecordingManifest uploaded = recentNamed(controller, stopped.id);
        QCOMPARE(uploaded.status, RecordingStatus::processing);
        // The chapter id has to be stored by now, as it is what the polls use to ask about the
        // recording.
        QVERIFY(uploaded.chapterId && !uploaded.chapterId->isEmpty());

        // The upload's last progress notification trails it (it is throttled); it goes out before the
        // polls' notifications are counted.
        QTRY_VERIFY(!controller.progressNotificationPending());
        // The stand-in answers "TRANSCRIBING" to the first read, then "COMPLETED".
        QSignalSpy changes(&controller, &RecorderController::changed);
        await(controller.pollRemoteProcessingState());
        // An answer that changes nothing must not make the views refresh.
        QCOMPARE(changes.size(), 0);
        QCOMPARE(stored(*on, stopped.id)->status, RecordingStatus::processing);
        await(controller.pollRemoteProcessingState());
        // The completed chapter is news: saved once and announced once.
        QCOMPARE(changes.size(), 1);

        const RecordingManifest complete = *stored(*on, stopped.id);
        QCOMPARE(complete.status, RecordingStatus::complete);
        // Polling moves the status on but keeps the chapter that the upload made.
        QCOMPARE(complete.chapterId, uploaded.chapterId);
        QCOMPARE(complete.failureMessage, std::nullopt);
        // Once the audio is with the service, the joined file and what was recorded about it are
        // dropped together, so the row does not point at a file that has gone.
        QCOMPARE(complete.assembledFilePath, std::nullopt);
        QCOMPARE(complete.assembledByteLength, std::nullopt);
        QCOMPARE(complete.assembledSha256, std::nullopt);
        QCOMPARE(recentNamed(controller, stopped.id), complete);
        // The segments go as well: nothing of a finished recording stays on disk.
        QVERIFY(!QFileInfo::exists(on->recordingFolder(stopped.id)));

        const Json state = m_service->state();
        Json chapter = nullptr;
        // Found by id, since the service may hold chapters from other cases as well.
        for (const Json &candidate : state["chapters"]) {
            if (text(candidate["id"]) == *complete.chapterId)
                chapter = candidate;
        }
        QVERIFY(!chapter.is_null());
        Json upload = nullptr;
        for (const Json &candidate : state["uploads"]) {
            // The upload and the chapter share no id. The chapter's audio URL is the public URL of
            // the upload, so that is what ties the two together.
            if (candidate["publicUrl"] == chapter["audioUrl"])
                upload = candidate;
        }
        QVERIFY(!upload.is_null());
        // 153,030 bytes, the sum of the three segments; the digest below also fixes their order.
        QCOMPARE(upload["byteLength"].get<qint64>(), qint64(joined.size()));
        QCOMPARE(text(upload["sha256"]), sha256Hex(joined));
        QCOMPARE(text(upload["fileName"]), text(chapter["fileName"]));
        // The completion event is the last line written, so nothing else was logged after it, such
        // as a retry or a failure.
        QVERIFY(on->telemetryLines().last().contains(QStringLiteral("\"event\":\"upload_completed\"")));
    }

    void uploadCommandGuards_data() {
        QTest::addColumn<QString>("situation");
        QTest::newRow("no active recording") << QStringLiteral("none");
        QTest::newRow("still recording") << QStringLiteral("recording");
    }

    // The upload command is for a stopped recording. With none, or with one still recording, it
    // returns without a message, a notification or a host call.
    void uploadCommandGuards() {
        QFETCH(QString, situation);
        auto on = harness();
        RecorderController &controller = on->bootstrapped();
        if (situation == QLatin1String("recording"))
            await(controller.startRecording(CaptureMode::micOnly));
        // Cleared after the optional start, whose own host calls would otherwise be counted
        // against the upload command.
        on->host.clearCalls();
        QSignalSpy changes(&controller, &RecorderController::changed);

        await(controller.uploadStoppedRecordingAsync());
        QCOMPARE(changes.size(), 0);
        QVERIFY(on->host.calls().isEmpty());
        QCOMPARE(controller.noticeMessage(), std::nullopt);
    }

    // Without a session a retry is turned down before any work is done: the person gets the
    // reason, and the recording stays as it was for a later attempt.
    void signedOutUploadAndRetryAsToSignIn() {
        auto on = harness(false);
        RecorderController &controller = on->bootstrapped();
        // A stopped recording from before, made active as a stop would leave it.
        const SeededRecording waiting =
            seed(*on, QStringLiteral("rec-out"), RecordingStatus::failedRecoverable, 1);

        await(controller.retryUpload(waiting.manifest));
        QCOMPARE(controller.errorMessage(), some(QStringLiteral("Sign in again before retrying uploads.")));
        // Compares the whole manifest, so even a touched update time would show.
        QCOMPARE(stored(*on, QStringLiteral("rec-out")), std::optional<RecordingManifest>(waiting.manifest));
        QCOMPARE(assemblies(*on), 0);
    }

    // The recording has to survive a refused upload: it stays the active one and stays stopped, on
    // screen and in the database, so that it can be uploaded after the next sign-in.
    void signedOutUploadOfTheStoppedRecording() {
        // Signed in to record, then the session is dropped before the upload.
        auto on = harness();
        RecorderController &controller = on->bootstrapped();
        recordThreeSegments(*on);
        // Signing out leaves the stopped recording active; without that, the upload command would
        // return silently, as it does when there is no active recording.
        await(controller.signOutAsync());
        QSignalSpy changes(&controller, &RecorderController::changed);

        await(controller.uploadStoppedRecordingAsync());
        QCOMPARE(controller.errorMessage(), some(QStringLiteral("Sign in again before uploading.")));
        // One notification for the one message; nothing else about the recording changed.
        QCOMPARE(changes.size(), 1);
        QCOMPARE(controller.activeRecording()->status, RecordingStatus::stopped);
        QCOMPARE(stored(*on, controller.activeRecording()->id)->status, RecordingStatus::stopped);
    }

    // A lost connection is treated as a pause and not as an error. The recording keeps its joined
    // file and waits, and a later tick carries on from that file.
    void droppedUploadWaitsForTheNetworkAndTheTickFinishesIt() {
        auto on = harness();
        RecorderController &controller = on->bootstrapped();
        recordThreeSegments(*on);
        const QString id = controller.activeRecording()->id;
        // Hits the transfer of the audio itself, so the segments have already been joined when the
        // connection is lost. That is why a stored assembly is expected below.
        m_service->addFault({{"method", "PUT"}, {"path", "/storage/"}, {"action", "drop"}});

        await(controller.uploadStoppedRecordingAsync());
        await(controller.waitForBackgroundUploads());

        QCOMPARE(controller.noticeMessage(), some(kWaitingNotice));
        // The loss is told as a notice, with no error beside it.
        QCOMPARE(controller.errorMessage(), std::nullopt);
        const RecordingManifest waiting = *stored(*on, id);
        QCOMPARE(waiting.status, RecordingStatus::waitingForNetwork);
        QCOMPARE(waiting.failureMessage, some(kWaitingNotice));
        // The joined file must stay on disk while the row refers to it: the next attempt sends
        // this file instead of asking the host again.
        QVERIFY(waiting.assembledFilePath && QFileInfo::exists(*waiting.assembledFilePath));
        QVERIFY(waiting.assembledByteLength && waiting.assembledSha256);
        QCOMPARE(recentNamed(controller, id), waiting);
        // Logged as a retry, in contrast to the terminal failure event that an HTTP error leads
        // to.
        QVERIFY(on->telemetryLines().last().contains(QStringLiteral("\"event\":\"upload_retried\"")));

        // The network is "back" once the rule is gone. The tick then finds the waiting recording
        // by its stored status.
        m_service->clearFaults();
        QSignalSpy changes(&controller, &RecorderController::changed);
        await(controller.tickQueuedUploads());
        // A lower bound, because throttled progress notifications may add to the count, depending
        // on timing.
        QVERIFY(changes.size() >= 1);
        QCOMPARE(controller.noticeMessage(),
                 some(QStringLiteral("Resumed 1 queued upload from a previous session.")));
        const RecordingManifest done = *stored(*on, id);
        QCOMPARE(done.status, RecordingStatus::processing);
        // With the upload done, the reference to the joined file is dropped, as after an upload
        // that went through the first time.
        QCOMPARE(done.assembledFilePath, std::nullopt);
        // Resumed from the stored assembly: the host joined the segments once.
        QCOMPARE(assemblies(*on), 1);
    }

    // An HTTP error from the service, unlike a lost connection, ends the attempt. The recording
    // becomes recoverable-failed with the error text, and the person is told in a single
    // notification.
    void chapterCreationFailureIsReportedOnce() {
        auto on = harness();
        RecorderController &controller = on->bootstrapped();
        recordThreeSegments(*on);
        const QString id = controller.activeRecording()->id;
        m_service->addFault(DevServiceFixture::passUploadUrl());
        m_service->addFault({{"method", "POST"}, {"path", "/api/chapters"}, {"status", 500}});

        await(controller.uploadStoppedRecordingAsync());
        // Set up after the hand-over has returned, so that its notifications are left out and just
        // those of the background work are counted.
        QSignalSpy changes(&controller, &RecorderController::changed);
        await(controller.waitForBackgroundUploads());

        const QString httpText = QStringLiteral("Quillmarch API request failed with HTTP 500.");
        QCOMPARE(changes.size(), 1);
        // The same text appears as the error on screen and as the stored failure message, so the
        // reason is still known after a restart.
        QCOMPARE(controller.errorMessage(), some(httpText));
        const RecordingManifest failed = *stored(*on, id);
        QCOMPARE(failed.status, RecordingStatus::failedRecoverable);
        QCOMPARE(failed.failureMessage, some(httpText));
        QCOMPARE(recentNamed(controller, id).status, RecordingStatus::failedRecoverable);
        QVERIFY(on->telemetryLines().last().contains(QStringLiteral("\"event\":\"upload_failed_terminal\"")));
    }

    // The two rows differ in whether the middle one of three recordings can be assembled. In the
    // failing row the notice still speaks of 3 recordings although the first one goes up.
    void startUpResumesQueuedUploads_data() {
        QTest::addColumn<bool>("secondFails");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QString>("error");
        QTest::newRow("all go") << false << QStringLiteral("Resumed 3 queued uploads from previous sessions.")
                                << QString();
        QTest::newRow("the second fails")
            << true << QStringLiteral("3 saved recordings are still waiting to upload.")
            << QStringLiteral("Bad state: Cannot assemble a recording with no sealed segments.");
    }

    // Start-up takes three different waiting states into one pass: queued, waiting for the
    // network, and recoverable-failed. The start times one second apart give the pass a fixed
    // order, oldest first, on which the checks below depend.
    void startUpResumesQueuedUploads() {
        QFETCH(bool, secondFails);
        QFETCH(QString, notice);
        QFETCH(QString, error);
        auto on = harness();
        const Instant earlier = ControllerHarness::startInstant() - 1h;
        seed(*on, QStringLiteral("rec-1"), RecordingStatus::uploadQueued, 1, earlier);
        // Zero segments make the assembly of this recording fail, which puts the failure in the
        // middle of the pass.
        seed(*on, QStringLiteral("rec-2"), RecordingStatus::waitingForNetwork, secondFails ? 0 : 1,
             earlier + 1s);
        const SeededRecording third =
            seed(*on, QStringLiteral("rec-3"), RecordingStatus::failedRecoverable, 1, earlier + 2s);

        RecorderController &controller = on->bootstrapped();
        await(controller.waitForBackgroundUploads());

        QCOMPARE(controller.noticeMessage(), some(notice));
        // An empty data column stands for "no error", which the controller reports as std::nullopt
        // rather than as an empty text.
        QCOMPARE(controller.errorMessage(), error.isEmpty() ? std::nullopt : some(error));
        QCOMPARE(stored(*on, QStringLiteral("rec-1"))->status, RecordingStatus::processing);
        if (secondFails) {
            QCOMPARE(stored(*on, QStringLiteral("rec-2"))->status, RecordingStatus::failedRecoverable);
            // The pass stops at the failure: the third manifest is equal to the seeded one in
            // full, so it was not even started.
            QCOMPARE(stored(*on, QStringLiteral("rec-3")), std::optional<RecordingManifest>(third.manifest));
        } else {
            QCOMPARE(stored(*on, QStringLiteral("rec-3"))->status, RecordingStatus::processing);
        }
        QCOMPARE(recentNamed(controller, QStringLiteral("rec-1")).status, RecordingStatus::processing);
        QVERIFY(!controller.isBusy());
    }

    // The singular form of the notice, with a lone recording that has no sealed audio and so fails
    // at assembly.
    void oneWaitingAndAFailingPassAtStartUp() {
        auto on = harness();
        seed(*on, QStringLiteral("rec-lone"), RecordingStatus::uploadQueued, 0);
        RecorderController &controller = on->bootstrapped();
        await(controller.waitForBackgroundUploads());
        QCOMPARE(controller.noticeMessage(),
                 some(QStringLiteral("A saved recording is still waiting to upload.")));
        QCOMPARE(controller.errorMessage(),
                 some(QStringLiteral("Bad state: Cannot assemble a recording with no sealed segments.")));
    }

    // Holds an upload still in the middle of its preparation and pushes at it from three sides:
    // the tick, a retry from an up-to-date row and a retry from an outdated one. None of them may
    // start a second upload, since that would give the person two chapters for one recording.
    void aRecordingUnderWayIsNotUploadedTwice() {
        auto on = harness();
        RecorderController &controller = on->bootstrapped();
        const QByteArray joined = recordThreeSegments(*on);
        const QString id = controller.activeRecording()->id;
        // Every controller here starts its clock at the same instant: the stand-in may hold chapters of this
        // file name from other cases already.
        const int chaptersBefore =
            chaptersNamed(UploadQueueService::fallbackUploadFileName(*controller.activeRecording()));
        // Set before the upload begins. The gate holds the host's answer to the assembly call,
        // which keeps the recording "preparing" for as long as the test needs.
        HostGate assembly =
            on->host.on(hostchannels::nativeRecorder, QStringLiteral("assembleRecording")).gate();

        await(controller.uploadStoppedRecordingAsync());
        // The background task reaches the host some time after the command has returned, so the
        // test waits for the call instead of expecting it at once.
        QTRY_VERIFY_WITH_TIMEOUT(assembly.reached(), 10000);
        // Preparing its upload: listed for upload, and yet under way.
        QCOMPARE(stored(*on, id)->status, RecordingStatus::preparingUpload);
        // Kept as the picture a tray would still be showing; it is used for retries while the
        // upload runs and again after it has finished.
        const RecordingManifest shown = *stored(*on, id);

        // The stored status would make the recording a candidate, so the tick has to notice that
        // its upload is already running.
        await(controller.tickQueuedUploads());
        // Its row offers no retry while it is being prepared: a retry anyway is refused without a word.
        const std::optional<QString> noticeBefore = controller.noticeMessage();
        await(controller.retryUpload(shown));
        QCOMPARE(controller.noticeMessage(), noticeBefore);
        // A tray that still shows it queued offers the retry; the upload under way is not started again.
        ManifestChanges queued;
        // Same recording and same update time, with just the status turned back to queued, as in a
        // row that has not been refreshed.
        queued.status = RecordingStatus::uploadQueued;
        await(controller.retryUpload(shown.copyWith(shown.updatedAt, queued)));
        // The retry is acknowledged with its usual notice even though it joins the upload already
        // running; the assembly count shows that nothing was started.
        QCOMPARE(controller.noticeMessage(),
                 some(QStringLiteral("Retrying upload for the saved recording.")));
        QCOMPARE(assemblies(*on), 1);

        // The gated call skips the reply that would normally produce the file, so the test writes
        // the joined audio itself, to the path the controller asked for.
        QFile output(assembly.arguments().toMap().value(QStringLiteral("outputPath")).toString());
        QVERIFY(output.open(QIODevice::WriteOnly));
        output.write(joined);
        // Closed before the gate opens, so the file is complete on disk when the controller goes
        // on to read and upload it.
        output.close();
        assembly.release();
        await(controller.waitForBackgroundUploads());

        QCOMPARE(assemblies(*on), 1);
        QCOMPARE(stored(*on, id)->status, RecordingStatus::processing);
        // The difference to the earlier count, so that chapters of the same name from other cases
        // do not matter.
        QCOMPARE(chaptersNamed(UploadQueueService::fallbackUploadFileName(shown)) - chaptersBefore, 1);
        QCOMPARE(controller.noticeMessage(), some(kProcessingNotice));

        // A retry from a tray that still shows the old state uploads nothing either.
        await(controller.retryUpload(shown));
        await(controller.waitForBackgroundUploads());
        QCOMPARE(assemblies(*on), 1);
        QCOMPARE(stored(*on, id)->status, RecordingStatus::processing);
    }

    // The session decides how far recovery gets. Signed out, the recording ends queued and the
    // recovery notice stays. Signed in, the upload follows at once and its own notice is the one
    // left showing.
    void startUpAfterACrash_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<RecordingStatus>("pausedEndsAs");
        QTest::addColumn<QString>("notice");
        QTest::newRow("signed out: recovered and queued")
            << false << RecordingStatus::uploadQueued
            << QStringLiteral("Recovered 1 local recording after an interrupted session.");
        QTest::newRow("signed in: recovered and uploaded")
            << true << RecordingStatus::processing
            << QStringLiteral("Resumed 1 queued upload from a previous session.");
    }

    // Three leftovers with three outcomes. A paused recording with audio is recovered, an
    // interrupted one without any is removed, and a stopped one is left alone, because uploading
    // it is the person's choice.
    void startUpAfterACrash() {
        QFETCH(bool, signedIn);
        QFETCH(RecordingStatus, pausedEndsAs);
        QFETCH(QString, notice);
        auto on = harness(signedIn);
        const SeededRecording paused = seed(*on, QStringLiteral("rec-paused"), RecordingStatus::paused, 2);
        seed(*on, QStringLiteral("rec-empty"), RecordingStatus::interrupted, 0);
        const SeededRecording done = seed(*on, QStringLiteral("rec-done"), RecordingStatus::stopped, 1);

        RecorderController &controller = on->bootstrapped();
        await(controller.waitForBackgroundUploads());

        QCOMPARE(controller.noticeMessage(), some(notice));
        QCOMPARE(stored(*on, QStringLiteral("rec-empty")), std::nullopt);
        const RecordingManifest recovered = *stored(*on, QStringLiteral("rec-paused"));
        QCOMPARE(recovered.status, pausedEndsAs);
        // The stop time is the time of recovery: the harness clock has not moved since its start
        // instant.
        QCOMPARE(recovered.stoppedAt, std::optional<Instant>(ControllerHarness::startInstant()));
        // Signed out, the audio on disk is still the sole copy and must stay. Signed in, it has
        // been uploaded, and the folder is removed.
        if (!signedIn) {
            QCOMPARE(recovered.failureMessage, some(kRecoveredText));
            QVERIFY(QFileInfo::exists(paused.directory));
        } else {
            QVERIFY(!QFileInfo::exists(paused.directory));
        }
        // Equal in full to what was seeded, so start-up did not rewrite the stopped recording.
        QCOMPARE(stored(*on, QStringLiteral("rec-done")), std::optional<RecordingManifest>(done.manifest));
        // Two of the three remain; the empty one is gone from the list as well as from the
        // database.
        QCOMPARE(controller.recentRecordings().size(), 2);
    }

    // A recording finished before the last close is offered for upload or discard again: the newest one
    // still stopped becomes the active recording, uploading it makes its chapter, and the next one stopped
    // becomes the active recording then.
    void stoppedRecordingAwaitsItsChoiceAfterARestart() {
        auto on = harness(true);
        // The times come out at two hours, one hour and half an hour before the start. The newest
        // row is the complete one, so picking by age alone would choose the wrong recording.
        const Instant earlier = ControllerHarness::startInstant() - 2h;
        seed(*on, QStringLiteral("rec-old-stop"), RecordingStatus::stopped, 1, earlier);
        seed(*on, QStringLiteral("rec-new-stop"), RecordingStatus::stopped, 2, earlier + 1h);
        seed(*on, QStringLiteral("rec-done"), RecordingStatus::complete, 0, earlier + 90min);
        RecorderController &controller = on->bootstrapped();

        QVERIFY(controller.activeRecording());
        QCOMPARE(controller.activeRecording()->id, QStringLiteral("rec-new-stop"));
        QCOMPARE(controller.activeRecording()->status, RecordingStatus::stopped);
        // Being made active must not queue it: the status stays stopped until the person decides.
        QCOMPARE(stored(*on, QStringLiteral("rec-new-stop"))->status, RecordingStatus::stopped);

        await(controller.uploadStoppedRecordingAsync());
        await(controller.waitForBackgroundUploads());
        QCOMPARE(stored(*on, QStringLiteral("rec-new-stop"))->status, RecordingStatus::processing);
        // The upload pass leaves the other stopped recording alone; it becomes the active one but
        // is not sent.
        QCOMPARE(stored(*on, QStringLiteral("rec-old-stop"))->status, RecordingStatus::stopped);
        // The older one waited too: it takes the centre stage for its own choice.
        QVERIFY(controller.activeRecording());
        QCOMPARE(controller.activeRecording()->id, QStringLiteral("rec-old-stop"));
    }

    // The host finalises the segment that was open when the app died; the recording goes up with it. A
    // recording that died before sealing anything is kept when that open segment holds audio.
    void startUpRecoversTheUnsealedTail() {
        // Signed out on purpose, so that recovered recordings stay queued and their totals,
        // segments and files can be examined before an upload clears them away.
        auto on = harness(false);
        const SeededRecording paused = seed(*on, QStringLiteral("rec-paused"), RecordingStatus::paused, 2);
        seed(*on, QStringLiteral("rec-young"), RecordingStatus::recording, 0);
        seed(*on, QStringLiteral("rec-gone"), RecordingStatus::interrupted, 0);
        // The write time of the open segment is ten minutes before the start-up, which makes it
        // possible to tell it from the time of recovery further down.
        const Instant lastWrite = ControllerHarness::startInstant() - 10min;
        // What the host will report as recovered, by recording id. rec-gone has no entry on
        // purpose. The handler below refers to this map, so it has to exist while start-up runs.
        QHash<QString, QVariantMap> tails;
        tails.insert(QStringLiteral("rec-paused"),
                     FakeHost::writeSealedSegment(paused.directory + QStringLiteral("/segment-00002.m4a"),
                                                  "tail of rec-paused", 2, 41'500, lastWrite));
        tails.insert(QStringLiteral("rec-young"),
                     FakeHost::writeSealedSegment(on->recordingFolder(QStringLiteral("rec-young")) +
                                                      QStringLiteral("/0.m4a"),
                                                  "first second", 0, 900, lastWrite));
        // Replies with a list of segments: one for a recording that has a tail and an empty one
        // otherwise. An empty list means that nothing could be recovered, which is different from
        // a failed call.
        on->recorder(QStringLiteral("recoverUnsealedSegments")).handle([&tails](const QVariant &arguments) {
            const QString id = arguments.toMap().value(QStringLiteral("recordingId")).toString();
            return tails.contains(id) ? QVariant(QVariantList{tails.value(id)}) : QVariant(QVariantList{});
        });

        RecorderController &controller = on->bootstrapped();

        // Two and not three: the recording without any audio is removed and does not count as
        // recovered.
        QCOMPARE(controller.noticeMessage(),
                 some(QStringLiteral("Recovered 2 local recordings after interrupted sessions.")));
        // Records where the host was told to begin for each recording. Segments 0 and 1 of
        // rec-paused are sealed, so its open one has index 2; rec-young has sealed nothing and
        // begins at 0. A wrong start would report sealed audio twice or miss the tail.
        QHash<QString, qint64> fromIndex;
        for (const HostCall &call : on->host.callsTo(QStringLiteral("recoverUnsealedSegments")))
            fromIndex.insert(call.argument(QStringLiteral("recordingId")).toString(),
                             call.argument(QStringLiteral("fromIndex")).toLongLong());
        QCOMPARE(fromIndex.value(QStringLiteral("rec-paused")), 2);
        QCOMPARE(fromIndex.value(QStringLiteral("rec-young")), 0);

        const RecordingManifest recovered = *stored(*on, QStringLiteral("rec-paused"));
        QCOMPARE(recovered.status, RecordingStatus::uploadQueued);
        // The tail's 41,500 ms and its 18 bytes are added to the totals of the sealed segments;
        // nothing is counted anew.
        QCOMPARE(recovered.totalDurationMs, paused.manifest.totalDurationMs + 41'500);
        QCOMPARE(recovered.totalBytes, paused.manifest.totalBytes + qint64(qstrlen("tail of rec-paused")));
        // Taken from the segment's own time, ten minutes before start-up, and not from the clock
        // at recovery.
        QCOMPARE(recovered.lastSealedAt, std::optional<Instant>(lastWrite));
        const QList<RecordingSegment> segments = await(on->database.segmentsForRecording(recovered.id));
        // Two sealed before plus the tail, which has to come last because the upload joins the
        // segments in order.
        QCOMPARE(segments.size(), 3);
        QCOMPARE(segments.last().filePath, paused.directory + QStringLiteral("/segment-00002.m4a"));
        // The digest reported by the host is the one stored for the segment.
        QCOMPARE(segments.last().sha256,
                 tails.value(QStringLiteral("rec-paused")).value(QStringLiteral("sha256")).toString());

        QCOMPARE(stored(*on, QStringLiteral("rec-young"))->status, RecordingStatus::uploadQueued);
        QCOMPARE(await(on->database.segmentsForRecording(QStringLiteral("rec-young"))).size(), 1);
        // No sealed segment and no tail: nothing is left to keep, so the row is deleted.
        QCOMPARE(stored(*on, QStringLiteral("rec-gone")), std::nullopt);
    }

    // A host that fails to look at the open segment costs the tail, never the sealed audio or start-up.
    void aFailedTailRecoveryStillQueuesTheSealedAudio() {
        auto on = harness(false);
        seed(*on, QStringLiteral("rec-paused"), RecordingStatus::paused, 2);
        // The call itself fails, in contrast to an empty list. With two sealed segments at hand
        // the recording is still worth queueing, and start-up goes on.
        on->recorder(QStringLiteral("recoverUnsealedSegments"))
            .fail(QStringLiteral("IO"), QStringLiteral("disk gone"));
        RecorderController &controller = on->bootstrapped();
        QCOMPARE(controller.noticeMessage(),
                 some(QStringLiteral("Recovered 1 local recording after an interrupted session.")));
        QCOMPARE(stored(*on, QStringLiteral("rec-paused"))->status, RecordingStatus::uploadQueued);
        // The two sealed segments are untouched and no partial third one is stored.
        QCOMPARE(await(on->database.segmentsForRecording(QStringLiteral("rec-paused"))).size(), 2);
    }

    // A recording that sealed nothing lives only in its open segment: a host that cannot finalise that file
    // (an I/O error, a file it cannot cut) keeps the recording, failed with the reason, and its file; only a
    // host that finds nothing readable at all has it removed. A host stopped by the app's exit leaves it
    // as it was, for the next start.
    void aRecordingWithNoSealedAudioOutlivesAFailedRecovery_data() {
        // An empty code makes the host answer with an empty list instead of an error. That row
        // also leaves the status empty, since no row is left to compare it with.
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("kept");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("failureText");
        QTest::newRow("I/O error") << QStringLiteral("IO")
                                   << QStringLiteral("Cannot read segment-00000.m4a: Input/output error")
                                   << true << QStringLiteral("FAILED_RECOVERABLE")
                                   << QStringLiteral(
                                          "The audio left when the app closed could not be recovered: "
                                          "Platform error IO: Cannot read segment-00000.m4a: "
                                          "Input/output error");
        QTest::newRow("the file cannot be cut")
            << QStringLiteral("ERROR")
            << QStringLiteral("Cannot shorten segment-00000.m4a: the file cannot be cut") << true
            << QStringLiteral("FAILED_RECOVERABLE")
            << QStringLiteral(
                   "The audio left when the app closed could not be recovered: Platform error ERROR: "
                   "Cannot shorten segment-00000.m4a: the file cannot be cut");
        // A cancelled call says nothing about the audio, so the recording keeps its RECORDING
        // status without a failure text, and the next start can try again.
        QTest::newRow("the app is exiting") << QStringLiteral("CANCELLED") << QStringLiteral("exiting")
                                            << true << QStringLiteral("RECORDING") << QString();
        QTest::newRow("nothing readable") << QString() << QString() << false << QString() << QString();
    }

    // Deleting the row here would lose the recording's sole audio, so the kind of answer matters:
    // an error keeps the row, an empty list removes it.
    void aRecordingWithNoSealedAudioOutlivesAFailedRecovery() {
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(bool, kept);
        QFETCH(QString, status);
        QFETCH(QString, failureText);
        auto on = harness(false);
        const SeededRecording young = seed(*on, QStringLiteral("rec-young"), RecordingStatus::recording, 0);
        // Seeding with zero segments leaves no audio file, so the open segment is written by hand.
        const QString open = young.directory + QStringLiteral("/segment-00000.m4a");
        {
            // The inner block closes the file before start-up, so its content is on disk by then.
            QFile file(open);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("the only audio of this recording");
        }
        if (code.isEmpty())
            on->recorder(QStringLiteral("recoverUnsealedSegments")).handle([](const QVariant &) {
                return QVariant(QVariantList{});
            });
        else
            on->recorder(QStringLiteral("recoverUnsealedSegments")).fail(code, message);

        // Recovery is part of bootstrapping, and signed out no upload follows, so there is no
        // background work to wait for.
        on->bootstrapped();

        const std::optional<RecordingManifest> after = stored(*on, QStringLiteral("rec-young"));
        QCOMPARE(after.has_value(), kept);
        if (kept) {
            // Compared in the database's spelling, which lets the data table use plain text and
            // leave it empty for the row that is removed.
            QCOMPARE(recordingStatusToDatabase(after->status), status);
            QCOMPARE(after->failureMessage.value_or(QString()), failureText);
        }
        // The controller never removes the file itself; what is readable of it is the host's business.
        QCOMPARE(QFile::exists(open), true);
    }

    // A recording cut off during its upload needs a different treatment from one cut off while
    // recording. Its audio was complete, so it goes back to the queue without a failure message
    // and without being counted in the recovery notice: 2 recovered, although three rows were
    // changed.
    void twoRecoveredRecordingsAndAnUploadCutShort() {
        auto on = harness(false);
        seed(*on, QStringLiteral("rec-a"), RecordingStatus::recording, 1);
        seed(*on, QStringLiteral("rec-b"), RecordingStatus::interrupted, 3);
        // The app died in the middle of a PUT: nothing would ever take this one up again otherwise.
        seed(*on, QStringLiteral("rec-cut"), RecordingStatus::uploading, 2);
        RecorderController &controller = on->bootstrapped();
        QCOMPARE(controller.noticeMessage(),
                 some(QStringLiteral("Recovered 2 local recordings after interrupted sessions.")));
        QCOMPARE(stored(*on, QStringLiteral("rec-cut"))->status, RecordingStatus::uploadQueued);
        QCOMPARE(stored(*on, QStringLiteral("rec-cut"))->failureMessage, std::nullopt);
    }

    // The app died while the service was making the chapter: the recording is left "uploading" without a
    // chapter id, and the service holds a chapter made for it. The next start reaches that chapter.
    void aCrashWhileTheChapterWasBeingMadeEndsOnThatChapter() {
        auto on = harness();
        const SeededRecording cut = seed(*on, QStringLiteral("rec-crashed"), RecordingStatus::uploading, 2);
        const QString fileName = UploadQueueService::fallbackUploadFileName(cut.manifest);
        // The three steps in the order they build on each other: ask for an upload target, send a
        // file to it, then make a chapter from its public URL.
        const auto target = await(on->apiClient.createPresignedAudioUpload(
            m_service->session(), cut.manifest.campaignId, fileName));
        await(on->apiClient.uploadFileToPresignedUrl(cut.segments.first().filePath, target.headers,
                                                     target.uploadUrl));
        // The recording's own id goes along as the last argument. The service keeps it as the
        // chapter's idempotency key, and so a second request for the same recording gets this
        // chapter back instead of a new one.
        const QString madeBeforeTheCrash =
            await(on->apiClient.createChapterFromUploadedAudio(m_service->session(), cut.manifest.campaignId,
                                                               fileName, target.publicUrl, cut.manifest.id))
                .chapterId;

        // Start-up queues the recording again, and the upload pass then runs through to the
        // request for the chapter, with the same key as before.
        await(on->bootstrapped().waitForBackgroundUploads());

        const RecordingManifest finished = *stored(*on, QStringLiteral("rec-crashed"));
        QCOMPARE(finished.status, RecordingStatus::processing);
        // The id of the chapter made before the crash, which shows that the repeated request did
        // not create another.
        QCOMPARE(finished.chapterId, some(madeBeforeTheCrash));
        const Json state = m_service->state();
        int chapters = 0;
        // Counted by key rather than by file name, since other cases may have used the same name.
        for (const Json &chapter : state["chapters"])
            chapters += text(chapter["idempotencyKey"]) == cut.manifest.id ? 1 : 0;
        QCOMPARE(chapters, 1);
        QVERIFY(!QFileInfo::exists(cut.directory));
    }

    // Each row gives one answer of the service and what should become of a recording that is
    // processing: its status, its chapter id, its failure text, whether the views are told, and
    // whether an error is shown.
    void pollFollowsTheChapter_data() {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<RecordingStatus>("status");
        QTest::addColumn<QString>("chapterId");
        QTest::addColumn<QString>("failureText");
        QTest::addColumn<bool>("notified");
        QTest::addColumn<QString>("error");
        QTest::newRow("over limit") << QByteArray(R"({"id":"chapter-p","status":"OVER_LIMIT"})") << 200
                                    << RecordingStatus::failedFatal << QStringLiteral("chapter-p")
                                    << QStringLiteral("Quillmarch could not finish processing this chapter.")
                                    << true << QString();
        QTest::newRow("still transcribing")
            << QByteArray(R"({"id":"chapter-p","status":"TRANSCRIBING"})") << 200
            << RecordingStatus::processing << QStringLiteral("chapter-p") << QString() << false << QString();
        // The answer has no status, so processing goes on, but the new id is stored, as later
        // reads have to use it.
        QTest::newRow("another chapter id")
            << QByteArray(R"({"id":"chapter-q"})") << 200 << RecordingStatus::processing
            << QStringLiteral("chapter-q") << QString() << true << QString();
        // A 404 is not an error to the person: no message, no notification, no change to the row.
        QTest::newRow("not found is no news")
            << QByteArray(R"({"error":"gone"})") << 404 << RecordingStatus::processing
            << QStringLiteral("chapter-p") << QString() << false << QString();
        // The failed read is shown as an error, but it says nothing about the recording itself,
        // which stays processing without a failure text.
        QTest::newRow("other failures are shown at once")
            << QByteArray(R"({"error":"busy"})") << 503 << RecordingStatus::processing
            << QStringLiteral("chapter-p") << QString() << true
            << QStringLiteral("Quillmarch API request failed with HTTP 503.");
    }

    void pollFollowsTheChapter() {
        QFETCH(QByteArray, answer);
        QFETCH(int, httpStatus);
        QFETCH(RecordingStatus, status);
        QFETCH(QString, chapterId);
        QFETCH(QString, failureText);
        QFETCH(bool, notified);
        QFETCH(QString, error);
        auto on = harness();
        RecordingManifest processing = seedManifest(QStringLiteral("rec-poll"), RecordingStatus::processing,
                                                    ControllerHarness::startInstant() - 1h);
        processing.chapterId = QStringLiteral("chapter-p");
        await(on->database.upsertRecording(processing));
        // Complete and failed-for-good rows: only the complete one is followed.
        RecordingManifest fatal = seedManifest(QStringLiteral("rec-fatal"), RecordingStatus::failedFatal,
                                               ControllerHarness::startInstant() - 2h);
        // This row has a chapter id too, so its status alone keeps it from being read. The request
        // count at the end of the case would be 2 if it were followed.
        fatal.chapterId = QStringLiteral("chapter-f");
        await(on->database.upsertRecording(fatal));
        RecorderController &controller = on->bootstrapped();
        Json rule = chapterAnswer("chapter-p", answer.toStdString());
        // Replaces the 200 of the prepared rule, so a row can pair its body with an error code.
        rule["status"] = httpStatus;
        m_service->addFault(rule);
        // Drops whatever was asked during start-up, so the count below belongs to the one poll.
        m_service->clearRequests();
        QSignalSpy changes(&controller, &RecorderController::changed);

        await(controller.pollRemoteProcessingState());

        QCOMPARE(changes.size(), notified ? 1 : 0);
        QCOMPARE(controller.errorMessage(), error.isEmpty() ? std::nullopt : some(error));
        const RecordingManifest after = *stored(*on, QStringLiteral("rec-poll"));
        QCOMPARE(after.status, status);
        QCOMPARE(after.chapterId, some(chapterId));
        QCOMPARE(after.failureMessage, failureText.isEmpty() ? std::nullopt : some(failureText));
        // Saved only when something changed.
        QCOMPARE(after.updatedAt == processing.updatedAt,
                 status == RecordingStatus::processing && chapterId == QLatin1String("chapter-p"));
        QCOMPARE(recentNamed(controller, QStringLiteral("rec-poll")), after);
        // One chapter read for the one recording that is followed.
        QCOMPARE(m_service->requests().size(), size_t(1));
    }

    // A slow answer arrives after the person has deleted the recording. Saving what it says would
    // bring the row back, so the poll has to notice that the recording has gone.
    void aRecordingDeletedDuringThePollStaysDeleted() {
        auto on = harness();
        RecordingManifest processing = seedManifest(QStringLiteral("rec-gone"), RecordingStatus::processing,
                                                    ControllerHarness::startInstant() - 1h);
        processing.chapterId = QStringLiteral("chapter-g");
        await(on->database.upsertRecording(processing));
        RecorderController &controller = on->bootstrapped();
        Json slow = chapterAnswer("chapter-g", R"({"id":"chapter-g","status":"COMPLETED"})");
        // Long enough for the deletion to finish while the read is still waiting for its answer.
        slow["delayMs"] = 1500;
        m_service->addFault(slow);

        // Started but not awaited, so that the deletion runs in the middle of the pass; the poll
        // is awaited once the row is known to be gone.
        auto poll = controller.pollRemoteProcessingState();
        await(controller.deleteRecording(processing));
        QCOMPARE(stored(*on, QStringLiteral("rec-gone")), std::nullopt);
        await(poll);

        // Checked again after the late "COMPLETED" has arrived, in the database and then in the
        // list on screen.
        QCOMPARE(stored(*on, QStringLiteral("rec-gone")), std::nullopt);
        for (const RecordingManifest &recording : controller.recentRecordings())
            QVERIFY(recording.id != QStringLiteral("rec-gone"));
    }

    // Ids go into the path as single segments. The slash in "../admin" becomes %2F, so it cannot
    // climb out of the campaigns part; "?" and "#" become %3F and %23, so they start no query or
    // fragment; and "ä" is encoded as its two UTF-8 bytes, %C3%A4.
    void openChapterEncodesTheIdsIntoThePage_data() {
        QTest::addColumn<QString>("campaignId");
        QTest::addColumn<QString>("chapterId");
        QTest::addColumn<QString>("page");
        QTest::newRow("plain ids")
            << QStringLiteral("campaign-1") << QStringLiteral("chapter-9")
            << QStringLiteral("https://app.quillmarch.com/campaigns/campaign-1/chapters/chapter-9");
        QTest::newRow("ids that would leave their segment")
            << QStringLiteral("../admin") << QStringLiteral("c?x=1#top/ä")
            << QStringLiteral(
                   "https://app.quillmarch.com/campaigns/..%2Fadmin/chapters/c%3Fx%3D1%23top%2F%C3%A4");
    }

    void openChapterEncodesTheIdsIntoThePage() {
        QFETCH(QString, campaignId);
        QFETCH(QString, chapterId);
        QFETCH(QString, page);
        // No session is stored: opening a chapter's page goes through the host's browser and needs
        // none.
        ControllerHarness on;
        RecorderController &controller = on.bootstrapped();
        RecordingManifest manifest = seedManifest(QStringLiteral("rec-open"), RecordingStatus::complete,
                                                  ControllerHarness::startInstant());
        manifest.campaignId = campaignId;
        manifest.chapterId = chapterId;
        on.host.clearCalls();
        QSignalSpy changes(&controller, &RecorderController::changed);

        await(controller.openChapter(manifest));

        const QList<HostCall> opened = on.host.callsTo(QStringLiteral("openExternalUrl"));
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened[0].argument(QStringLiteral("url")).toString(), page);
        // A page that opens leaves nothing to tell, so the views are not notified.
        QCOMPARE(changes.size(), 0);
    }

    // Without a chapter there is no page to open, and the request is dropped quietly. A missing id
    // and an empty one count the same.
    void openChapterWithoutChapterOrWithAFailingBrowser() {
        ControllerHarness on;
        RecorderController &controller = on.bootstrapped();
        RecordingManifest manifest = seedManifest(QStringLiteral("rec-open"), RecordingStatus::processing,
                                                  ControllerHarness::startInstant());
        on.host.clearCalls();
        await(controller.openChapter(manifest));
        manifest.chapterId = QString();
        await(controller.openChapter(manifest));
        QVERIFY(on.host.calls().isEmpty());

        manifest.chapterId = QStringLiteral("chapter-1");
        // One failure for the next call; the error text shown is built from its code and message.
        on.app(QStringLiteral("openExternalUrl"))
            .failOnce(QStringLiteral("no_browser"), QStringLiteral("No browser"));
        QSignalSpy changes(&controller, &RecorderController::changed);
        await(controller.openChapter(manifest));
        QCOMPARE(controller.errorMessage(), some(QStringLiteral("Platform error no_browser: No browser")));
        QCOMPARE(changes.size(), 1);
    }

    // Feeds the controller with the upload queue's signals directly, without any real transfer, to
    // test how progress is thinned out on its way to the views.
    void uploadProgressReachesTheViewsAFewTimesASecond() {
        ControllerHarness on;
        // Stored as uploading, which start-up turns back into queued; so the row reads as queued
        // until the first signal says that its upload is running.
        await(on.database.upsertRecording(seedManifest(QStringLiteral("rec-big"), RecordingStatus::uploading,
                                                       ControllerHarness::startInstant())));
        RecorderController &controller = on.bootstrapped();
        QSignalSpy changes(&controller, &RecorderController::changed);
        // Fetched through the property, the way the views get it, so the model watched here is the
        // one they show.
        RecordingListModel &rows = *controller.property("recentRecordings").value<RecordingListModel *>();
        QSignalSpy rowChanges(&rows, &RecordingListModel::dataChanged);
        // The index is used again after the progress has come in, which works because the row is
        // updated in place and the list is not rebuilt.
        const QModelIndex row = rows.index(0);
        QCOMPARE(row.data(RecordingListModel::RecordingIdRole).toString(), QStringLiteral("rec-big"));

        // Marks the upload as running, which is what gives the row its "Uploading" label and takes
        // the retry away.
        Q_EMIT on.uploadQueue.processingChanged(QStringLiteral("rec-big"), true);
        for (qint64 sent = 1; sent <= 1000; ++sent)
            Q_EMIT on.uploadQueue.uploadProgress(QStringLiteral("rec-big"), sent * 1000, 1'000'000);
        // The thousand signals were sent without returning to the event loop, so the delayed
        // notification has not gone out yet.
        QCOMPARE(changes.size(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(changes.size(), 1, 10000);
        // The last report wins: 1000 times 1,000 bytes is 1,000,000 of 1,000,000. The 999 before
        // it are not shown one by one.
        QCOMPARE(controller.uploadProgress(QStringLiteral("rec-big")),
                 std::optional<RecorderController::UploadProgress>({1'000'000, 1'000'000}));
        // The row changes in place, once, in its progress and in what it shows: start-up queued it again,
        // and a row whose audio goes out reads "Uploading" without a retry.
        QCOMPARE(row.data(RecordingListModel::BytesSentRole).toLongLong(), 1'000'000);
        QCOMPARE(row.data(RecordingListModel::BytesTotalRole).toLongLong(), 1'000'000);
        QCOMPARE(row.data(RecordingListModel::StatusLabelRole).toString(), QStringLiteral("Uploading"));
        QCOMPARE(row.data(RecordingListModel::CanRetryRole).toBool(), false);
        QCOMPARE(rowChanges.size(), 1);
        // The third argument of dataChanged lists the changed roles. Roles that stayed the same
        // must not be in it, so that the view refreshes just these cells.
        QCOMPARE(rowChanges.first().at(2).value<QList<int>>(),
                 (QList<int>{RecordingListModel::BytesSentRole, RecordingListModel::BytesTotalRole,
                             RecordingListModel::StatusLabelRole, RecordingListModel::ToneRole,
                             RecordingListModel::CanRetryRole}));

        // The end of the upload clears the progress; otherwise a finished row would go on showing
        // its last byte count.
        Q_EMIT on.uploadQueue.processingChanged(QStringLiteral("rec-big"), false);
        QTRY_COMPARE_WITH_TIMEOUT(changes.size(), 2, 10000);
        QCOMPARE(controller.uploadProgress(QStringLiteral("rec-big")), std::nullopt);
        QCOMPARE(row.data(RecordingListModel::BytesSentRole).toLongLong(), 0);
    }

    // The PUT's progress, reported from its worker, reaches the controller on the interface thread.
    void progressOfARealUploadReachesTheController() {
        auto on = harness();
        RecorderController &controller = on->bootstrapped();
        const QByteArray joined = recordThreeSegments(*on);
        const QString id = controller.activeRecording()->id;
        QList<std::optional<RecorderController::UploadProgress>> seen;
        // Runs with the test object as context and therefore on its thread, which the first
        // comparison checks. It then reads the value back from the controller, so the controller
        // must have taken it in by the time this slot, connected later, is called.
        connect(&on->uploadQueue, &UploadQueueService::uploadProgress, this, [&](const QString &recordingId) {
            QCOMPARE(QThread::currentThread(), thread());
            seen.append(controller.uploadProgress(recordingId));
        });

        await(controller.uploadStoppedRecordingAsync());
        await(controller.waitForBackgroundUploads());
        QVERIFY(!seen.isEmpty());
        const qint64 size = joined.size();
        // The last report says that the whole file was sent: 153,030 of 153,030 bytes.
        QCOMPARE(seen.last(), std::optional<RecorderController::UploadProgress>({size, size}));
        QCOMPARE(controller.uploadProgress(id), std::nullopt);
    }

    // A recording being made, or a command under way, comes before the background tick.
    void tickWaitsForTheRecordingAndTheCommand_data() {
        QTest::addColumn<bool>("recording");
        QTest::newRow("a recording is active") << true;
        QTest::newRow("a command keeps the controller busy") << false;
    }

    // The tick returns without doing anything in both situations, and the queued recording stays
    // queued for a later one.
    void tickWaitsForTheRecordingAndTheCommand() {
        QFETCH(bool, recording);
        auto on = harness();
        RecorderController &controller = on->bootstrapped();
        std::optional<HostGate> preflight;
        if (recording) {
            // Once the start has finished, the controller is no longer busy, so it is the active
            // recording alone that holds the tick back.
            await(controller.startRecording(CaptureMode::micOnly));
            QVERIFY(controller.activeRecording() && !controller.isBusy());
        } else {
            // Holds the start at its preflight check, before a recording exists, so here it is the
            // busy state alone that holds the tick back. The start is not awaited, as it cannot
            // finish while the gate is closed.
            preflight = on->recorder(QStringLiteral("runPreflight")).gate();
            controller.startRecording(CaptureMode::micOnly);
            QTRY_VERIFY(preflight->reached());
            QVERIFY(controller.isBusy() && !controller.activeRecording());
        }
        // Seeded after start-up on purpose: before it, start-up itself would have uploaded the
        // recording.
        seed(*on, QStringLiteral("rec-queued"), RecordingStatus::uploadQueued, 1);
        m_service->clearRequests();

        await(controller.tickQueuedUploads());

        QCOMPARE(m_service->requests().size(), size_t(0));
        QCOMPARE(stored(*on, QStringLiteral("rec-queued"))->status, RecordingStatus::uploadQueued);
        if (preflight) {
            // Lets the held command run to its end before the harness is destroyed, instead of
            // leaving it waiting for a host that has gone.
            preflight->release(QVariantMap{{QStringLiteral("ready"), true}});
            await(controller.settled());
        }
    }

    // "Complete" is not final: a complete chapter is still read, and a failure reported later
    // replaces the status and is saved with its text.
    void pollTurnsACompleteRecordingFailedFatal() {
        auto on = harness();
        RecordingManifest complete = seedManifest(QStringLiteral("rec-done"), RecordingStatus::complete,
                                                  ControllerHarness::startInstant() - 1h);
        complete.chapterId = QStringLiteral("chapter-c");
        await(on->database.upsertRecording(complete));
        RecorderController &controller = on->bootstrapped();
        m_service->addFault(chapterAnswer("chapter-c", R"({"id":"chapter-c","status":"OVER_LIMIT"})"));

        await(controller.pollRemoteProcessingState());

        const RecordingManifest after = *stored(*on, QStringLiteral("rec-done"));
        QCOMPARE(after.status, RecordingStatus::failedFatal);
        QCOMPARE(after.failureMessage,
                 some(QStringLiteral("Quillmarch could not finish processing this chapter.")));
        QCOMPARE(recentNamed(controller, QStringLiteral("rec-done")), after);
    }

    // Start-up hands what an earlier run left queued to the background: it ends (and the window shows)
    // while the upload is still under way, and the tick meanwhile joins that pass rather than starting one
    // beside it.
    void startUpEndsBeforeAQueuedUploadDoes() {
        auto on = harness();
        const Instant earlier = ControllerHarness::startInstant() - 1h;
        seed(*on, QStringLiteral("rec-long"), RecordingStatus::uploadQueued, 2, earlier);
        seed(*on, QStringLiteral("rec-next"), RecordingStatus::uploadQueued, 1, earlier + 1s);
        HostGate assembly =
            on->host.on(hostchannels::nativeRecorder, QStringLiteral("assembleRecording")).gate();

        RecorderController &controller = on->bootstrapped();
        QVERIFY(!controller.isBusy());
        QTRY_VERIFY_WITH_TIMEOUT(assembly.reached(), 10000);
        QCOMPARE(stored(*on, QStringLiteral("rec-long"))->status, RecordingStatus::preparingUpload);
        // Kept instead of awaited: it ends with the running pass, and that pass cannot end before
        // the gate is released further down.
        const SharedTask tick = controller.tickQueuedUploads();
        QVERIFY(!tick.isDone());
        // One call, although both start-up and the tick asked for the queue to be worked on.
        QCOMPARE(assemblies(*on), 1);

        // The held call has no file to show for itself, so the joined audio is written here and
        // closed before the release.
        QFile output(assembly.arguments().toMap().value(QStringLiteral("outputPath")).toString());
        QVERIFY(output.open(QIODevice::WriteOnly));
        output.write("the joined audio of rec-long");
        output.close();
        assembly.release();
        await(controller.waitForBackgroundUploads());
        QVERIFY(tick.isDone());

        // One assembly for each recording: rec-next was joined in the same pass, after rec-long,
        // and neither was joined twice.
        QCOMPARE(assemblies(*on), 2);
        // Both recordings are counted in a single notice, as one pass handled them.
        QCOMPARE(controller.noticeMessage(),
                 some(QStringLiteral("Resumed 2 queued uploads from previous sessions.")));
        QCOMPARE(controller.errorMessage(), std::nullopt);
        for (const QString &id : {QStringLiteral("rec-long"), QStringLiteral("rec-next")}) {
            QCOMPARE(stored(*on, id)->status, RecordingStatus::processing);
            QCOMPARE(recentNamed(controller, id), *stored(*on, id));
        }
    }

    // A browser sign-in while uploads wait, signed out: the callback either started the app (the sign-in
    // was begun before the window came up, and start-up handles the pending link) or arrives while it
    // runs. Either way the sign-in, and so start-up, ends with the session loaded while the first upload
    // is still held in the host, and the uploads go on in the background.
    void signInEndsBeforeAQueuedUploadDoes_data() {
        QTest::addColumn<bool>("atStartUp");
        QTest::newRow("callback link starts the app") << true;
        QTest::newRow("callback link while running") << false;
    }

    // Both ways into the app share the same ending: the session is there, the controller is idle
    // and the sign-in notice shows, while the first upload is still being prepared.
    void signInEndsBeforeAQueuedUploadDoes() {
        QFETCH(bool, atStartUp);
        auto on = harness(false);
        const Instant earlier = ControllerHarness::startInstant() - 1h;
        seed(*on, QStringLiteral("rec-long"), RecordingStatus::uploadQueued, 2, earlier);
        seed(*on, QStringLiteral("rec-next"), RecordingStatus::uploadQueued, 1, earlier + 1s);
        HostGate assembly =
            on->host.on(hostchannels::nativeRecorder, QStringLiteral("assembleRecording")).gate();
        // Both values go in with one arg() call. The text already contains "%40", and the encoded
        // address contains sequences such as "%2F", which further arg() calls could take for place
        // markers.
        const QString callback =
            QStringLiteral(
                "quillmarch-recorder://auth/callback?token=%1&userId=dev-user&email=dev%40quillmarch.test"
                "&baseUrl=%2")
                .arg(m_service->token(),
                     QString::fromLatin1(QUrl::toPercentEncoding(m_service->apiBaseUrl())));

        // Made without bootstrapping, because in one of the rows the sign-in has to begin first.
        RecorderController &controller = on->makeController();
        if (atStartUp) {
            // The sign-in must be under way before the link is consumed, as the callback is the
            // answer to it. Start-up then finds the pending link through the host and finishes the
            // sign-in as part of bootstrapping.
            await(controller.beginBrowserSignInAsync());
            on->app(QStringLiteral("consumePendingAuthCallback")).reply(callback);
            await(controller.bootstrap());
        } else {
            await(controller.bootstrap());
            // Confirms that the link, and not start-up, brings the session in this row.
            QVERIFY(!controller.session());
            await(controller.beginBrowserSignInAsync());
            // Arrives as an event and gives the test nothing to await, hence the wait for the
            // controller to settle.
            on->emitLink(callback);
            await(controller.settled());
        }
        QVERIFY(!controller.isBusy());
        QVERIFY(controller.session());
        // The sign-in notice is still up because the pass has not ended; its own notice takes over
        // further down.
        QCOMPARE(controller.noticeMessage(),
                 some(QStringLiteral("Signed in via browser as dev@quillmarch.test.")));
        QTRY_VERIFY_WITH_TIMEOUT(assembly.reached(), 10000);
        // The upload was started by the sign-in without any tick, and it is held at the gate with
        // its status already stored.
        QCOMPARE(stored(*on, QStringLiteral("rec-long"))->status, RecordingStatus::preparingUpload);
        QCOMPARE(assemblies(*on), 1);

        QFile output(assembly.arguments().toMap().value(QStringLiteral("outputPath")).toString());
        QVERIFY(output.open(QIODevice::WriteOnly));
        output.write("the joined audio of rec-long");
        output.close();
        assembly.release();
        await(controller.waitForBackgroundUploads());

        QCOMPARE(assemblies(*on), 2);
        QCOMPARE(controller.noticeMessage(),
                 some(QStringLiteral("Resumed 2 queued uploads from previous sessions.")));
        QCOMPARE(controller.errorMessage(), std::nullopt);
        for (const QString &id : {QStringLiteral("rec-long"), QStringLiteral("rec-next")}) {
            QCOMPARE(stored(*on, id)->status, RecordingStatus::processing);
            QCOMPARE(recentNamed(controller, id), *stored(*on, id));
        }
    }

    // What each poll asks, pass by pass on the manual clock. A step is "seconds:answer[:retry-after]": the
    // clock moves on by that many seconds, the service answers the chapter with that status word (or that
    // HTTP status when it is a number, with that Retry-After when one is given; "@N" is the HTTP date N
    // seconds after the clock's time), and the pass must read the chapter exactly when the answer is not
    // empty.
    void pollReadsEachChapterOnItsSchedule_data() {
        // What the stored recording is when the app starts. It matters for complete ones: those
        // are read once at start-up, while one completed during the run is first read again an
        // hour later.
        QTest::addColumn<RecordingStatus>("startsAs");
        // Empty answers are placed just short of the due time and the next step just past it. In
        // the row of failures in a row the reads fall at 0, 20, 60, 140, 300, 620, 1220 and 1820
        // seconds: the waits are 20, 40, 80, 160 and 320 seconds, then 600 and 600, where 640
        // would have passed the limit of ten minutes.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<RecordingStatus>("endsAs");
        QTest::newRow("processing: read at every pass")
            << RecordingStatus::processing
            << QStringList{QStringLiteral("0:TRANSCRIBING"), QStringLiteral("20:TRANSCRIBING"),
                           QStringLiteral("20:TRANSCRIBING")}
            << RecordingStatus::processing;
        // The passes come at 0, 20, 86,020, 86,420 and 86,440 seconds. A day is 86,400 seconds, so
        // the third is still too early and the fourth reads.
        QTest::newRow("complete before start: once at start-up, then daily")
            << RecordingStatus::complete
            << QStringList{QStringLiteral("0:COMPLETED"), QStringLiteral("20:"), QStringLiteral("86000:"),
                           QStringLiteral("400:COMPLETED"), QStringLiteral("20:")}
            << RecordingStatus::complete;
        // Read at 0, where it completes. An hour is 3,600 seconds: 20 and 3,520 are too early and
        // 3,620 reads. From then on the daily wait applies, so the pass at 7,220 skips it and the
        // one at 93,620 reads.
        QTest::newRow("completed in this run: an hour later, then daily")
            << RecordingStatus::processing
            << QStringList{QStringLiteral("0:COMPLETED"), QStringLiteral("20:"),
                           QStringLiteral("3500:"),       QStringLiteral("100:COMPLETED"),
                           QStringLiteral("3600:"),       QStringLiteral("86400:COMPLETED")}
            << RecordingStatus::complete;
        // The failure turns the recording into a fatal one, and the last step shows that it is not
        // read again even after a whole day.
        QTest::newRow("a later failure still reaches a complete recording")
            << RecordingStatus::complete
            << QStringList{QStringLiteral("0:COMPLETED"), QStringLiteral("86400:FAILED"),
                           QStringLiteral("86400:")}
            << RecordingStatus::failedFatal;
        // A complete recording has no use for the quick retries of one still processing: the
        // failed read at 0 is repeated at 3,620 seconds and not at 20.
        QTest::newRow("a failed read of a complete chapter waits an hour")
            << RecordingStatus::complete
            << QStringList{QStringLiteral("0:503"), QStringLiteral("20:"), QStringLiteral("3600:COMPLETED")}
            << RecordingStatus::complete;
        // Each failure in a row doubles the wait, from one pass to ten minutes; an answer ends it.
        QTest::newRow("processing: failures in a row, read less and less often")
            << RecordingStatus::processing
            << QStringList{QStringLiteral("0:503"),
                           QStringLiteral("20:503"),
                           QStringLiteral("20:"),
                           QStringLiteral("20:503"),
                           QStringLiteral("60:"),
                           QStringLiteral("20:429"),
                           QStringLiteral("140:"),
                           QStringLiteral("20:500"),
                           QStringLiteral("300:"),
                           QStringLiteral("20:503"),
                           QStringLiteral("580:"),
                           QStringLiteral("20:503"),
                           QStringLiteral("580:"),
                           QStringLiteral("20:TRANSCRIBING"),
                           QStringLiteral("20:TRANSCRIBING")}
            << RecordingStatus::processing;
        // The service's own wait replaces the first one of 20 seconds. After the answer at 0 the
        // passes at 20 and 80 stay quiet and the one at 100 reads; the same 90 seconds apply again
        // to the second failure, so 180 is quiet and 200 reads.
        QTest::newRow("Retry-After in seconds")
            << RecordingStatus::processing << QStringList{QStringLiteral("0:429:90"),
                                                          QStringLiteral("20:"),
                                                          QStringLiteral("60:"),
                                                          QStringLiteral("20:429:90"),
                                                          QStringLiteral("80:"),
                                                          QStringLiteral("20:TRANSCRIBING"),
                                                          QStringLiteral("20:TRANSCRIBING")}
            << RecordingStatus::processing;
        // "@90" is a date 90 seconds ahead: quiet at 80 seconds, read at 100.
        QTest::newRow("Retry-After as a date")
            << RecordingStatus::processing
            << QStringList{QStringLiteral("0:503:@90"), QStringLiteral("80:"), QStringLiteral("20:COMPLETED")}
            << RecordingStatus::complete;
        // A day is asked for, once in seconds and once as a date, and is cut to 600 seconds both
        // times: quiet at 580 and 1,180, read at 600 and 1,200.
        QTest::newRow("Retry-After past ten minutes waits ten minutes")
            << RecordingStatus::processing
            << QStringList{QStringLiteral("0:503:86400"), QStringLiteral("580:"),
                           QStringLiteral("20:503:@86400"), QStringLiteral("580:"),
                           QStringLiteral("20:TRANSCRIBING")}
            << RecordingStatus::processing;
        // An unreadable value counts as none, so the ordinary first wait of 20 seconds applies.
        QTest::newRow("Retry-After that reads as neither is left out")
            << RecordingStatus::processing
            << QStringList{QStringLiteral("0:503:soon"), QStringLiteral("20:TRANSCRIBING")}
            << RecordingStatus::processing;
        // The wait after one failure is 20 seconds, yet the pass at 19 reads. Held to the exact
        // second, a slightly early timer would put the read off by a whole further pass.
        QTest::newRow("a timer that fires a little early still reads at the next pass")
            << RecordingStatus::processing
            << QStringList{QStringLiteral("0:503"), QStringLiteral("19:TRANSCRIBING")}
            << RecordingStatus::processing;
        // The read was due 600 seconds on; with the clock an hour back that would be 4,200 seconds
        // away. The pass reads at once instead of waiting for the clock to catch up.
        QTest::newRow("a clock set back holds no read up")
            << RecordingStatus::processing
            << QStringList{QStringLiteral("0:503:600"), QStringLiteral("-3600:TRANSCRIBING")}
            << RecordingStatus::processing;
        // A 404 starts no growing wait, so the chapter is read again at each pass.
        QTest::newRow("a chapter the service does not have is no failure")
            << RecordingStatus::processing
            << QStringList{QStringLiteral("0:404"), QStringLiteral("20:404"), QStringLiteral("20:404")}
            << RecordingStatus::processing;
    }

    // Plays the steps of a row against one controller, so that the waits build up from step to
    // step, and counts the requests of each pass.
    void pollReadsEachChapterOnItsSchedule() {
        QFETCH(RecordingStatus, startsAs);
        QFETCH(QStringList, steps);
        QFETCH(RecordingStatus, endsAs);
        auto on = harness();
        RecordingManifest followed =
            seedManifest(QStringLiteral("rec-t"), startsAs, ControllerHarness::startInstant() - 2h);
        followed.chapterId = QStringLiteral("chapter-t");
        await(on->database.upsertRecording(followed));
        RecorderController &controller = on->bootstrapped();

        for (const QString &step : std::as_const(steps)) {
            // Splitting at colons is why a date is written as "@N": a real HTTP date contains
            // colons itself. "0:503:@90" gives three parts, and "20:" gives an empty second one.
            const QStringList parts = step.split(QLatin1Char(':'));
            const QString answer = parts.value(1);
            // Moved before the poll, so the number of a step is the time since the pass before it.
            // It may be negative, which sets the clock back.
            on->clock.advance(std::chrono::seconds(parts.value(0).toInt()));
            // Takes the rule of the step before away; otherwise two rules for the same chapter
            // would stand side by side.
            m_service->clearFaults();
            // An empty text and a word such as "FAILED" do not convert, so isCode tells a status
            // code from a chapter status.
            bool isCode = false;
            const int code = answer.toInt(&isCode);
            // A pass that must not read still gets an answer, so that a read it makes shows in the count.
            Json rule = chapterAnswer(
                "chapter-t",
                "{\"id\":\"chapter-t\",\"status\":\"" +
                    (answer.isEmpty() || isCode ? std::string("COMPLETED") : answer.toStdString()) + "\"}");
            // The body still says COMPLETED here, so a controller that took the body of an error
            // answer seriously would end in the wrong status.
            if (isCode)
                rule["status"] = code;
            // Worked out after the clock has moved on, so a date lies the intended number of
            // seconds after this pass.
            if (parts.size() > 2)
                rule["headers"] = {
                    {"Retry-After", toStdString(retryAfterText(parts.value(2), on->clock.now()))}};
            m_service->addFault(rule);
            m_service->clearRequests();

            await(controller.pollRemoteProcessingState());

            // One request when an answer is given and none when it is empty. The step's text is
            // the message, as the loop would not otherwise show which pass was wrong.
            QVERIFY2(m_service->requests().size() == (answer.isEmpty() ? 0u : 1u), qPrintable(step));
        }
        QCOMPARE(stored(*on, QStringLiteral("rec-t"))->status, endsAs);
        QCOMPARE(recentNamed(controller, QStringLiteral("rec-t")), *stored(*on, QStringLiteral("rec-t")));
    }

    // While the service keeps failing, the person goes on using the window: what the poll sets is shown
    // with the window's next notification, and a command clears it. A failure is told once, until it
    // changes or a read succeeds. A step is "answer:toasts so far"; the clock moves on ten minutes before
    // each, so every pass reads.
    void aFailureIsToldOnceUntilItChangesOrAReadSucceeds() {
        auto on = harness();
        RecordingManifest followed = seedManifest(QStringLiteral("rec-f"), RecordingStatus::processing,
                                                  ControllerHarness::startInstant());
        followed.chapterId = QStringLiteral("chapter-f");
        await(on->database.upsertRecording(followed));
        RecorderController &controller = on->bootstrapped();
        // Connected after start-up, so the count begins at zero for the steps below.
        ToastCounter toasts(controller);

        // The third step adds a Retry-After to the same 503, which leaves the error text as it
        // was, so there is no new toast. A 429 changes the text and counts as the second. The
        // successful read then ends the episode, and the following 503 counts as the third
        // although its text was seen before.
        const QStringList steps{QStringLiteral("503:1"),       QStringLiteral("503:1"),
                                QStringLiteral("503 later:1"), QStringLiteral("429:2"),
                                QStringLiteral("429:2"),       QStringLiteral("TRANSCRIBING:2"),
                                QStringLiteral("503:3"),       QStringLiteral("503:3")};
        for (const QString &step : steps) {
            const QString answer = step.section(QLatin1Char(':'), 0, 0);
            // Ten minutes is the longest wait after failures, so no pass is skipped, however many
            // failures came before it.
            on->clock.advance(10min);
            m_service->clearFaults();
            Json rule = chapterAnswer("chapter-f", "{\"id\":\"chapter-f\",\"status\":\"TRANSCRIBING\"}");
            // "503" and "503 later" begin with a digit and become an HTTP status from their first
            // three characters; a word leaves the rule's ordinary 200 answer in place.
            if (answer.front().isDigit())
                rule["status"] = answer.left(3).toInt();
            if (answer.endsWith(QLatin1String("later")))
                rule["headers"] = {{"Retry-After", "30"}};
            m_service->addFault(rule);
            m_service->clearRequests();

            const int toastsBefore = toasts.count();
            await(controller.pollRemoteProcessingState());
            // A command that brings a notification with it, and with that the error the poll has
            // set. Without it the count would miss what the person sees next.
            await(controller.refreshInputDevicesAsync());
            QVERIFY2(m_service->requests().size() == 1u, qPrintable(step));
            QVERIFY2(toasts.count() == step.section(QLatin1Char(':'), 1).toInt(), qPrintable(step));
            // Told: the error is set; not told again: the error the command cleared stays cleared.
            QCOMPARE(
                controller.errorMessage(),
                toasts.count() > toastsBefore
                    ? some(QStringLiteral("Quillmarch API request failed with HTTP %1.").arg(answer.left(3)))
                    : std::nullopt);
            // Clears the error, as the person's next action would, so the following step shows
            // whether the poll brings the same text back.
            await(controller.chooseMicrophoneAsync(QString()));
            QCOMPARE(controller.errorMessage(), std::nullopt);
        }
        QCOMPARE(stored(*on, QStringLiteral("rec-f"))->status, RecordingStatus::processing);
    }

    // However long the history, a pass reads a couple of complete chapters at most, the most recently
    // changed first, beside every chapter still processing; those left over wait for the passes after.
    void completeChaptersAreReadAFewAPass() {
        auto on = harness();
        // The five complete recordings lie from ten hours (c0) to six hours (c4) before the start,
        // so the most recently changed one is c4.
        for (int i = 0; i < 5; ++i) {
            RecordingManifest complete =
                seedManifest(QStringLiteral("rec-c%1").arg(i), RecordingStatus::complete,
                             ControllerHarness::startInstant() - std::chrono::hours(10 - i));
            complete.chapterId = QStringLiteral("chapter-c%1").arg(i);
            await(on->database.upsertRecording(complete));
        }
        // The oldest of them all, at twenty hours, and still expected in each pass: the limit and
        // the order by age apply to complete recordings, not to those processing.
        RecordingManifest processing = seedManifest(QStringLiteral("rec-p"), RecordingStatus::processing,
                                                    ControllerHarness::startInstant() - 20h);
        processing.chapterId = QStringLiteral("chapter-p");
        await(on->database.upsertRecording(processing));
        RecorderController &controller = on->bootstrapped();
        // No news for any of them: the schedule alone decides what is read.
        m_service->addFault({{"method", "GET"}, {"path", "/api/chapters/"}, {"status", 404}});

        // Two, two and one: five complete chapters take three passes. In the fourth they have all
        // had their turn and wait far longer than the few seconds that have passed, so the
        // processing one is read alone.
        const QList<QStringList> expected{
            {QStringLiteral("c4"), QStringLiteral("c3"), QStringLiteral("p")},
            {QStringLiteral("c2"), QStringLiteral("c1"), QStringLiteral("p")},
            {QStringLiteral("c0"), QStringLiteral("p")},
            {QStringLiteral("p")},
        };
        for (const QStringList &reads : expected) {
            m_service->clearRequests();
            await(controller.pollRemoteProcessingState());
            QStringList read;
            for (const Json &request : m_service->requests())
                read.append(text(request["target"]).remove(QStringLiteral("/api/chapters/chapter-")));
            // Compares the order as well as the set: complete chapters, latest change first, then
            // the one processing.
            QCOMPARE(read, reads);
            // One timer period, far below the hour or the day that a complete chapter waits for
            // its next read.
            on->clock.advance(20s);
        }
    }

    // A pass that outlasts the timer's period is not doubled: a poll while it runs answers that pass.
    void aPollNeverOverlapsTheOneUnderWay() {
        auto on = harness();
        RecordingManifest processing = seedManifest(QStringLiteral("rec-slow"), RecordingStatus::processing,
                                                    ControllerHarness::startInstant() - 1h);
        processing.chapterId = QStringLiteral("chapter-s");
        await(on->database.upsertRecording(processing));
        RecorderController &controller = on->bootstrapped();
        // The answer is held back until the rule is removed, which keeps the first pass open for
        // as long as the test needs.
        m_service->addFault({{"method", "GET"}, {"path", "/api/chapters/chapter-s"}, {"action", "hold"}});
        m_service->clearRequests();

        // Neither call is awaited here: the first cannot end while the answer is held, and the
        // second is meant to meet it while it runs.
        const SharedTask first = controller.pollRemoteProcessingState();
        const SharedTask second = controller.pollRemoteProcessingState();
        QVERIFY(!first.isDone());
        QVERIFY(!second.isDone());
        // Served as usual once let go: the stand-in has no such chapter, which is no news.
        m_service->clearFaults();
        await(first);
        await(second);
        // Two polls, one request: the second call waited for the running pass and asked nothing
        // itself.
        QCOMPARE(m_service->requests().size(), size_t(1));

        // The next pass, once this one has ended, reads again.
        await(controller.pollRemoteProcessingState());
        // The clock has not moved, so a chapter still processing is read at each new pass, without
        // a waiting time of its own.
        QCOMPARE(m_service->requests().size(), size_t(2));
        // Three polls answered with no news have not rewritten the row.
        QCOMPARE(stored(*on, QStringLiteral("rec-slow")), std::optional<RecordingManifest>(processing));
    }

    // Both kinds of work exist here, a chapter to read and a recording to upload, so the missing
    // session is what keeps the service from being asked.
    void ticksAndPollsWaitTheirTurn() {
        // Signed out: neither the tick nor the poll asks anything.
        auto on = harness(false);
        RecordingManifest processing = seedManifest(QStringLiteral("rec-idle"), RecordingStatus::processing,
                                                    ControllerHarness::startInstant());
        processing.chapterId = QStringLiteral("chapter-i");
        await(on->database.upsertRecording(processing));
        seed(*on, QStringLiteral("rec-queued"), RecordingStatus::uploadQueued, 1);
        RecorderController &controller = on->bootstrapped();
        m_service->clearRequests();
        // Set up after start-up, whose own notifications are of no interest here.
        QSignalSpy changes(&controller, &RecorderController::changed);

        await(controller.tickQueuedUploads());
        await(controller.pollRemoteProcessingState());

        QCOMPARE(changes.size(), 0);
        QCOMPARE(m_service->requests().size(), size_t(0));
        // Still queued and not failed: being signed out does not count against the recording.
        QCOMPARE(stored(*on, QStringLiteral("rec-queued"))->status, RecordingStatus::uploadQueued);
    }
};

// Creates a QCoreApplication, whose event loop the awaits, timers and QTRY checks need, without a
// display. The .moc file has to be included below because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(UploadOrchestrationTest)
#include "test_upload_orchestration.moc"
