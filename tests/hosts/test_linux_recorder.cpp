/*
 * Drives the Linux recorder from a test process with a synthetic or file microphone, and checks
 * the replies, the event stream and the sealed segment files against each other. Most cases send
 * method calls through a HostMessenger to a RecorderChannel while an EventLog collects what the
 * host emits; the sleep case works on a CaptureSession directly. Inputs are steered through
 * process-wide environment variables, which a case overrides for its own duration and which then
 * fall back to the values set once at the start. Cases that record for real wait on the event
 * loop, so their bounds on time and duration are ranges.
 */
#include "host_test_support.h"
#include "linux_host/capture_session.h"
#include "linux_host/recorder_channel.h"
#include "platform/app_paths.h"
#include "platform/instant.h"
#include "support/temporary_data_home.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace quillmarch;
using namespace quillmarch::linux_host;
using namespace quillmarch::testing;

namespace {

const QString recorder = QString::fromLatin1(recorderChannelName);
const QString events = QString::fromLatin1(recorderEventChannelName);
// Binary units: the preflight row for 100 * mib expects the text "100 MB", whereas dividing those
// 104857600 bytes by a million would give 104.
constexpr qint64 gib = qint64(1024) * 1024 * 1024;
constexpr qint64 mib = qint64(1024) * 1024;

// The source keys are present with null values, so a case that passes MIC_PLUS_APP_AUDIO here asks
// for application audio without naming an application.
QVariantMap startArguments(const QString &recordingId, const QString &mode = QStringLiteral("MIC_ONLY")) {
    return {{QStringLiteral("recordingId"), recordingId},
            {QStringLiteral("captureMode"), mode},
            {QStringLiteral("campaignId"), QStringLiteral("campaign-1")},
            {QStringLiteral("sourceId"), QVariant()},
            {QStringLiteral("sourceDisplayName"), QVariant()}};
}

// Reduces an event list to its order of types, so that a whole sequence can be compared in one
// step. The parameter hides the channel name of the same spelling.
QStringList typesOf(const QList<QVariantMap> &events) {
    QStringList types;
    for (const QVariantMap &event : events)
        types.append(event.value(QStringLiteral("type")).toString());
    return types;
}

// Adds the durations the host reported, not those decoded from the files; callers compare the sum
// with the time they let the recording run.
qint64 sumOfDurations(const QList<QVariantMap> &sealed) {
    qint64 total = 0;
    for (const QVariantMap &segment : sealed)
        total += segment.value(QStringLiteral("durationMs")).toLongLong();
    return total;
}

// Restores an environment variable when the case ends.
class ScopedEnvironment {
public:
    // The old state is read in the initialisers, before the body changes the variable. A null
    // value removes the variable, while an empty but non-null one sets it to an empty string.
    ScopedEnvironment(const char *name, const QByteArray &value)
        : m_name(name)
        , m_had(qEnvironmentVariableIsSet(name))
        , m_previous(qgetenv(name)) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    // Whether the variable was set is kept apart from its old value, because qgetenv alone does
    // not tell an unset variable from an empty one in a plain comparison. A variable that was not
    // set is removed again, not left empty.
    ~ScopedEnvironment() {
        if (m_had)
            qputenv(m_name, m_previous);
        else
            qunsetenv(m_name);
    }

private:
    // The pointer is kept without a copy, so the name must outlive the object; the callers pass
    // string literals.
    const char *m_name;
    bool m_had;
    QByteArray m_previous;
};

// Takes an element factory out of GStreamer's registry for the case, as if its plug-in were not installed.
class MissingElementFactory {
public:
    // GStreamer must be initialised before its registry is used. The lookup hands over a reference
    // of its own, which keeps the feature alive after the registry has dropped it, so that the
    // destructor can put the same object back.
    explicit MissingElementFactory(const char *name) {
        ensureGStreamer();
        m_feature = gst_registry_lookup_feature(gst_registry_get(), name);
        if (m_feature)
            gst_registry_remove_feature(gst_registry_get(), m_feature);
    }
    // The registry takes its own reference when the feature is added, so the one from the lookup
    // is released afterwards. Releasing it first could free the feature before it is back.
    ~MissingElementFactory() {
        if (!m_feature)
            return;
        gst_registry_add_feature(gst_registry_get(), m_feature);
        gst_object_unref(m_feature);
    }
    // A copy would add the feature back and release the single held reference a second time.
    MissingElementFactory(const MissingElementFactory &) = delete;
    MissingElementFactory &operator=(const MissingElementFactory &) = delete;

    // Lets a case check that there was something to remove; with a null feature, constructor and
    // destructor change nothing in the registry.
    bool wasInstalled() const { return m_feature != nullptr; }

private:
    GstPluginFeature *m_feature = nullptr;
};

} // namespace

// Qt Test runs the private slots in order, and calls a slot once for each row of the matching
// _data slot. Locals are destroyed in reverse, so a data home or environment override declared
// before the channel is still in place while the channel is torn down.
class LinuxRecorderTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the other slots and sets the baseline that each ScopedEnvironment returns
    // to: a generated tone as microphone, the host's own segment length and the real free space.
    // Values inherited from the calling shell would otherwise change the results.
    void initTestCase() {
        qputenv("QUILLMARCH_MIC_SOURCE", "test-tone");
        qunsetenv("QUILLMARCH_SEGMENT_SECONDS");
        qunsetenv("QUILLMARCH_FAKE_FREE_BYTES");
    }

    // Records for three seconds in one-second segments, then checks each announced segment against
    // its file: name, size, digest, format and decoded length.
    void sealsOrderedSegmentsWhoseDigestsMatchTheFiles() {
        TemporaryDataHome home;
        ScopedEnvironment segments("QUILLMARCH_SEGMENT_SECONDS", "1");
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        EventLog log(messenger, events);

        callHost(messenger, recorder, QStringLiteral("startRecording"),
                 startArguments(QStringLiteral("rec-three")));
        QTest::qWait(3000);
        callHost(messenger, recorder, QStringLiteral("stopRecording"));
        // Taken once the stop call has returned, so the limit below covers the sealing that goes
        // on after the answer. A "stopped" that arrived before the answer gives a difference of
        // zero or less and passes.
        const qint64 stopAnswered = log.now();
        QVERIFY(log.waitFor(QStringLiteral("stopped"), 10000));
        QVERIFY2(log.arrivalOf(QStringLiteral("stopped")) - stopAnswered <= 2000,
                 "stopped came later than 2 s");

        const QList<QVariantMap> milestones = log.milestones();
        QCOMPARE(milestones.last().value(QStringLiteral("type")).toString(), QStringLiteral("stopped"));
        const QList<QVariantMap> sealed = log.ofType(QStringLiteral("segment_sealed"));
        // With "stopped" as the last milestone, this leaves segment_sealed as the type of all the
        // others: no interruption or gap was announced. Level readings are not counted among the
        // milestones.
        QCOMPARE(sealed.size(), milestones.size() - 1);
        QVERIFY2(sealed.size() >= 3, qPrintable(QString::number(sealed.size())));

        const QString directory =
            QDir(applicationSupportPath(QStringLiteral("recordings"))).filePath(QStringLiteral("rec-three"));
        // Starts from the value-initialised instant, so the first segment has something to compare
        // with; later ones may share a time with their predecessor but not go back.
        Instant previous{};
        for (qsizetype i = 0; i < sealed.size(); ++i) {
            const QVariantMap segment = sealed.at(i);
            const QString path = segment.value(QStringLiteral("path")).toString();
            QCOMPARE(segment.value(QStringLiteral("index")).toLongLong(), i);
            // The index is padded to five digits, so segment 2 is segment-00002.m4a and sorting by
            // name gives the recording order.
            QCOMPARE(path, QDir(directory).filePath(
                               QStringLiteral("segment-%1.m4a").arg(i, 5, 10, QLatin1Char('0'))));
            QVERIFY(QFileInfo(path).isAbsolute());
            // Size and digest are computed here after the recording has stopped, so they match
            // only if a file was complete when it was announced and was not written to afterwards.
            QCOMPARE(segment.value(QStringLiteral("byteLength")).toLongLong(), QFileInfo(path).size());
            QCOMPARE(segment.value(QStringLiteral("sha256")).toString(), fileSha256(path));
            QCOMPARE(segment.value(QStringLiteral("codec")).toString(), QStringLiteral("aac"));
            QCOMPARE(segment.value(QStringLiteral("sampleRate")).toLongLong(), 48000);
            QCOMPARE(segment.value(QStringLiteral("channelCount")).toLongLong(), 1);
            const Instant sealedAt = parseInstant(segment.value(QStringLiteral("sealedAt")).toString());
            QVERIFY(segment.value(QStringLiteral("sealedAt")).toString().endsWith(QLatin1Char('Z')));
            QVERIFY(sealedAt >= previous);
            previous = sealedAt;

            // Decodes the file itself, so the format and length are not taken from the host's
            // word.
            const AudioContents audio = readAudio(path);
            QVERIFY2(audio.readable, qPrintable(path));
            QCOMPARE(audio.sampleRate, 48000);
            QCOMPARE(audio.channels, 1);
            QCOMPARE(audio.codec, QStringLiteral("audio/mpeg"));
            // The reported duration is what the file holds, within one AAC frame (21.3 ms).
            QVERIFY2(std::abs(double(segment.value(QStringLiteral("durationMs")).toLongLong()) -
                              audio.decodedMs()) <= 22.0,
                     qPrintable(QStringLiteral("%1 vs %2")
                                    .arg(segment.value(QStringLiteral("durationMs")).toLongLong())
                                    .arg(audio.decodedMs())));
        }
        const qint64 total = sumOfDurations(sealed);
        // The wait was 3000 ms. The range allows 300 ms less for the source to start and 1500 ms
        // more for slow calls around it.
        QVERIFY2(total >= 2700 && total <= 4500, qPrintable(QString::number(total)));

        // About ten level readings a second, on the 0..1 scale; the tone sits in the middle of it.
        const QList<QVariantMap> levels = log.ofType(QStringLiteral("level_changed"));
        // Three seconds at ten a second would give about 30 readings; half of that is enough on a
        // busy machine. The check also guards the index used below, which would be out of range on
        // an empty list.
        QVERIFY2(levels.size() >= 15, qPrintable(QString::number(levels.size())));
        for (const QVariantMap &level : levels) {
            const double value = level.value(QStringLiteral("level")).toDouble();
            QVERIFY(value >= 0.0 && value <= 1.0);
        }
        // Takes the reading in the middle of the run, number 15 of 30 for example, away from the
        // start and the stop.
        const double typical = levels.at(levels.size() / 2).value(QStringLiteral("level")).toDouble();
        QVERIFY2(typical > 0.3 && typical < 0.9, qPrintable(QString::number(typical)));
    }

    // Uses the default segment length, which must exceed the 1.5 s recorded on each side of the
    // pause: the counts below expect one segment from the pause and one from the stop.
    void pauseSealsTheSegmentAndResumeLeavesThePausedSpanOut() {
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        EventLog log(messenger, events);

        callHost(messenger, recorder, QStringLiteral("startRecording"),
                 startArguments(QStringLiteral("rec-paused")));
        QTest::qWait(1500);
        callHost(messenger, recorder, QStringLiteral("pauseRecording"));
        // The segment cut by the pause is announced before the pause answers.
        QCOMPARE(log.ofType(QStringLiteral("segment_sealed")).size(), 1);
        // Counts all events, level readings included, so the comparison after two seconds shows
        // that a paused recorder sends nothing at all.
        const qsizetype eventsAtPause = log.events().size();
        QTest::qWait(2000);
        QCOMPARE(log.events().size(), eventsAtPause);
        // Pausing again is harmless.
        callHost(messenger, recorder, QStringLiteral("pauseRecording"));

        callHost(messenger, recorder, QStringLiteral("resumeRecording"));
        QTest::qWait(1500);
        callHost(messenger, recorder, QStringLiteral("stopRecording"));
        QVERIFY(log.waitFor(QStringLiteral("stopped"), 10000));

        const QList<QVariantMap> sealed = log.ofType(QStringLiteral("segment_sealed"));
        QCOMPARE(sealed.size(), 2);
        QCOMPARE(sealed.at(0).value(QStringLiteral("index")).toLongLong(), 0);
        QCOMPARE(sealed.at(1).value(QStringLiteral("index")).toLongLong(), 1);
        // Sums what the files decode to as well, since a reported duration could leave the pause
        // out while the audio still held it.
        double decoded = 0;
        for (const QVariantMap &segment : sealed) {
            const AudioContents audio = readAudio(segment.value(QStringLiteral("path")).toString());
            QVERIFY(audio.readable);
            decoded += audio.decodedMs();
        }
        // Three seconds recorded around a two-second pause: the pause is in neither file.
        const qint64 total = sumOfDurations(sealed);
        // Two spans of 1500 ms make 3000. With the two-second pause included the total would be
        // about 5000, beyond the upper bound.
        QVERIFY2(total >= 2700 && total <= 4300, qPrintable(QString::number(total)));
        QVERIFY2(decoded >= 2700 && decoded <= 4300, qPrintable(QString::number(decoded)));
    }

    // A sleep seals the open segment before the machine goes down and holds capture; the wake goes on in
    // the next segment. A stop in the held gap ends the recording as usual, and a pause holds it past the
    // wake until the person resumes.
    void holdsCaptureForSleep_data() {
        // Each row names what happens between sleep and wake, and the full list of milestones that
        // must follow. The lists begin with the same two entries, which the test checks on their
        // own while capture is held.
        QTest::addColumn<QString>("inTheGap");
        QTest::addColumn<QStringList>("expected");
        const QString suspended = QStringLiteral("capture_suspended");
        const QString sealed = QStringLiteral("segment_sealed");
        const QString resumed = QStringLiteral("capture_resumed");
        const QString stopped = QStringLiteral("stopped");
        QTest::newRow("wake") << QStringLiteral("wake")
                              << QStringList{suspended, sealed, resumed, sealed, stopped};
        QTest::newRow("stop") << QStringLiteral("stop") << QStringList{suspended, sealed, stopped};
        // There is no capture_resumed in this row: the wake finds the recording paused, and the
        // later resume is an ordinary one. The second seal comes from the stop.
        QTest::newRow("pause, wake, resume")
            << QStringLiteral("pause") << QStringList{suspended, sealed, sealed, stopped};
    }

    void holdsCaptureForSleep() {
        QFETCH(QString, inTheGap);
        QFETCH(QStringList, expected);
        TemporaryDataHome home;
        HostMessenger messenger;
        // The sleep and wake calls are made on the session itself, so no channel is created; its
        // events still go to the events channel, where the log hears them.
        CaptureSession session(messenger.eventSink(events));
        EventLog log(messenger, events);

        // Nothing to hold without a recording.
        await(session.suspendForSleep());
        // A wake without a recording must be as silent as the sleep before it; the log is empty
        // until the start below.
        session.resumeAfterSleep();
        QVERIFY(log.events().isEmpty());

        await(session.start(QStringLiteral("rec-sleep")));
        // A level reading shows that audio is flowing, so the sleep has an open segment to seal.
        QVERIFY(log.waitFor(QStringLiteral("level_changed"), 10000));
        await(session.suspendForSleep());
        // Before the machine may go down, the open segment is on disk and announced.
        QCOMPARE(typesOf(log.milestones()), expected.mid(0, 2));
        QCOMPARE(log.ofType(QStringLiteral("capture_suspended")).first().value(QStringLiteral("reason")),
                 QVariant(QStringLiteral("sleep")));
        // Reads the file while capture is still held: the digest matches only if the segment was
        // finished by the time the awaited call returned.
        const QVariantMap first = log.ofType(QStringLiteral("segment_sealed")).first();
        QCOMPARE(first.value(QStringLiteral("sha256")).toString(),
                 fileSha256(first.value(QStringLiteral("path")).toString()));
        // A held recording still counts as active, which is what allows it to be stopped, paused
        // or woken.
        QVERIFY(session.isActive());
        // Remembered so that the wait further down can tell readings made after the gap from those
        // made before it.
        const qsizetype levelsAtSleep = log.ofType(QStringLiteral("level_changed")).size();

        if (inTheGap == QLatin1String("pause")) {
            // The order matters: the pause comes during sleep, so the wake must leave capture
            // held, and the resume starts it again. Were the wake to resume capture, a
            // capture_resumed would appear and break the expected list.
            await(session.pause());
            session.resumeAfterSleep();
            await(session.resume());
        } else if (inTheGap == QLatin1String("wake")) {
            session.resumeAfterSleep();
            QVERIFY(log.waitFor(QStringLiteral("capture_resumed"), 10000));
        }
        // Waits for a reading newer than the sleep, so the next segment has begun before the stop
        // seals it. In the stop row nothing is captured after the gap, hence no second seal is
        // expected.
        if (inTheGap != QLatin1String("stop")) {
            QVERIFY(QTest::qWaitFor(
                [&] { return log.ofType(QStringLiteral("level_changed")).size() > levelsAtSleep; }, 10000));
        }
        // The call is not awaited here; the "stopped" event marks the end, and after it the
        // session must no longer be active.
        session.stop();
        QVERIFY(log.waitFor(QStringLiteral("stopped"), 10000));
        QVERIFY(!session.isActive());
        QCOMPARE(typesOf(log.milestones()), expected);
        const QList<QVariantMap> sealed = log.ofType(QStringLiteral("segment_sealed"));
        // Numbering runs on from zero across the gap, with none skipped or repeated.
        for (qsizetype i = 0; i < sealed.size(); ++i)
            QCOMPARE(sealed.at(i).value(QStringLiteral("index")).toLongLong(), i);
        if (inTheGap == QLatin1String("wake")) {
            const QVariantMap resumed = log.ofType(QStringLiteral("capture_resumed")).first();
            QCOMPARE(resumed.value(QStringLiteral("reason")).toString(), QStringLiteral("sleep"));
            // The length of the gap is reported with the wake; its value depends on the machine,
            // so it just has to be positive.
            QVERIFY(resumed.value(QStringLiteral("gapMs")).toLongLong() > 0);
        }
    }

    // A refused second start must leave the running recording alone and must not create a folder
    // for its own id.
    void aSecondStartWhileRecordingFails() {
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        EventLog log(messenger, events);

        callHost(messenger, recorder, QStringLiteral("startRecording"),
                 startArguments(QStringLiteral("rec-first")));
        QCOMPARE(hostErrorCode(messenger, recorder, QStringLiteral("startRecording"),
                               startArguments(QStringLiteral("rec-second"))),
                 QStringLiteral("ALREADY_RECORDING"));
        QVariantMap preflight =
            callHost(messenger, recorder, QStringLiteral("runPreflight"),
                     QVariantMap{{QStringLiteral("captureMode"), QStringLiteral("MIC_ONLY")}})
                .toMap();
        // The preflight gives the same refusal in advance: with a recording in progress it is not
        // ready, although the microphone and mode are fine.
        QCOMPARE(preflight.value(QStringLiteral("ready")).toBool(), false);
        callHost(messenger, recorder, QStringLiteral("stopRecording"));
        QVERIFY(log.waitFor(QStringLiteral("stopped"), 10000));
        QVERIFY(!QFileInfo::exists(QDir(applicationSupportPath(QStringLiteral("recordings")))
                                       .filePath(QStringLiteral("rec-second"))));

        // Once stopped, the next recording may start.
        callHost(messenger, recorder, QStringLiteral("startRecording"),
                 startArguments(QStringLiteral("rec-third")));
        callHost(messenger, recorder, QStringLiteral("stopRecording"));
        // The log still holds the "stopped" of the first recording, so the second one is
        // recognised by the count reaching two.
        QTRY_COMPARE_WITH_TIMEOUT(log.ofType(QStringLiteral("stopped")).size(), 2, 10000);
    }

    // Pause and resume report an error when nothing is recording, while stop succeeds with an
    // empty result.
    void commandsWithoutARecording() {
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        EventLog log(messenger, events);

        QCOMPARE(hostErrorCode(messenger, recorder, QStringLiteral("pauseRecording")),
                 QStringLiteral("NOT_RECORDING"));
        QCOMPARE(hostErrorCode(messenger, recorder, QStringLiteral("resumeRecording")),
                 QStringLiteral("NOT_RECORDING"));
        // A stop with nothing to stop still ends with "stopped", so a waiting caller is not held up.
        QCOMPARE(callHost(messenger, recorder, QStringLiteral("stopRecording")), QVariant());
        QVERIFY(log.waitFor(QStringLiteral("stopped"), 2000));
        // Nothing was recorded, so the "stopped" must not be preceded by a segment.
        QVERIFY(!log.has(QStringLiteral("segment_sealed")));
    }

    void startRefuses_data() {
        QTest::addColumn<QVariantMap>("arguments");
        QTest::addColumn<QString>("code");
        // Joined to the recordings folder, this id would lead to a folder beside it, which is the
        // path the test looks for afterwards.
        QTest::newRow("parent directory")
            << startArguments(QStringLiteral("../escaped")) << QStringLiteral("INVALID_ARGUMENT");
        QTest::newRow("slash") << startArguments(QStringLiteral("a/b")) << QStringLiteral("INVALID_ARGUMENT");
        QTest::newRow("empty id") << startArguments(QString()) << QStringLiteral("INVALID_ARGUMENT");
        QTest::newRow("app audio without an application")
            << startArguments(QStringLiteral("rec-app"), QStringLiteral("MIC_PLUS_APP_AUDIO"))
            << QStringLiteral("INVALID_ARGUMENT");
    }

    void startRefuses() {
        QFETCH(QVariantMap, arguments);
        QFETCH(QString, code);
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        QCOMPARE(hostErrorCode(messenger, recorder, QStringLiteral("startRecording"), arguments), code);
        // Nothing was created, inside the recordings folder or beside it.
        QVERIFY(QDir(applicationSupportPath(QStringLiteral("recordings"))).isEmpty());
        // An empty recordings folder would not reveal the "../escaped" row, whose folder would be
        // created one level up.
        QVERIFY(!QFileInfo::exists(applicationSupportPath(QStringLiteral("escaped"))));
    }

    void startBelowTheDiskFloorFails() {
        TemporaryDataHome home;
        // 100 MiB is below the floor; the preflight rows show the same figure refused and 1 GiB
        // accepted with a warning.
        ScopedEnvironment free("QUILLMARCH_FAKE_FREE_BYTES", QByteArray::number(100 * mib));
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        QCOMPARE(hostErrorCode(messenger, recorder, QStringLiteral("startRecording"),
                               startArguments(QStringLiteral("rec-full"))),
                 QStringLiteral("DISK_FULL"));
    }

    // The muxer is made after most of the pipeline; what was made before it is freed (the sanitizer tree's
    // leak check sees it otherwise) and no folder is left behind.
    void aMissingPlugInFailsTheStartAndLeavesNothing() {
        TemporaryDataHome home;
        // Declared before the channel, so the factory returns to the registry after the channel is
        // gone, and later cases find it again.
        const MissingElementFactory muxer("mp4mux");
        // Without this check the case would fail the start on a machine that lacks the element
        // anyway, and show nothing about its removal.
        QVERIFY(muxer.wasInstalled());
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        QString message;
        QCOMPARE(hostErrorCode(messenger, recorder, QStringLiteral("startRecording"),
                               startArguments(QStringLiteral("rec-missing")), &message),
                 QStringLiteral("GSTREAMER_PLUGIN_MISSING"));
        // The message must name the missing element, so that the user can tell which plug-in to
        // install.
        QVERIFY2(message.contains(QStringLiteral("\"mp4mux\"")), qPrintable(message));
        // QDir::isEmpty is also true for a folder that does not exist, so this passes whether or
        // not the recordings folder itself was made.
        QVERIFY(QDir(applicationSupportPath(QStringLiteral("recordings"))).isEmpty());
    }

    void aWavSourceThatRunsDryInterruptsAfterItsAudioIsSealed() {
        TemporaryDataHome home;
        QTemporaryDir wavDirectory;
        const QString wav = wavDirectory.filePath(QStringLiteral("speech.wav"));
        // One and a half seconds of tone: long enough to still be playing at the check after 1000
        // ms, and short enough to end within one default segment.
        writeToneWav(wav, 1.5);
        // The "file:" prefix selects a file as microphone. The path is encoded as the file system
        // expects it, since environment values are bytes.
        ScopedEnvironment source("QUILLMARCH_MIC_SOURCE", "file:" + QFile::encodeName(wav));
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        EventLog log(messenger, events);

        callHost(messenger, recorder, QStringLiteral("startRecording"),
                 startArguments(QStringLiteral("rec-wav")));
        // Played in real time: not over before about a second and a half.
        QTest::qWait(1000);
        QVERIFY(!log.has(QStringLiteral("interrupted")));
        QVERIFY(log.waitFor(QStringLiteral("interrupted"), 8000));

        const QList<QVariantMap> milestones = log.milestones();
        // Exactly the seal and the interruption, in that order: the audio is kept before the
        // recording is declared over.
        QCOMPARE(milestones.size(), 2);
        QCOMPARE(milestones.at(0).value(QStringLiteral("type")).toString(), QStringLiteral("segment_sealed"));
        QCOMPARE(milestones.at(1).value(QStringLiteral("reason")).toString(),
                 QStringLiteral("The microphone input ended."));
        const qint64 total = sumOfDurations(log.ofType(QStringLiteral("segment_sealed")));
        // Accepts 1440 to 1560 ms, which leaves a little under three AAC frames of 21.3 ms for
        // encoder padding and the end of the file.
        QVERIFY2(std::abs(total - 1500) <= 60, qPrintable(QString::number(total)));

        // The recording has ended on its own: a stop only confirms it.
        callHost(messenger, recorder, QStringLiteral("stopRecording"));
        QVERIFY(log.waitFor(QStringLiteral("stopped"), 2000));
    }

    void preflight_data() {
        // The byte array columns go straight into the environment. The reason is read in rows that
        // are not ready, so the ready ones leave it empty.
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QByteArray>("freeBytes");
        QTest::addColumn<QByteArray>("micSource");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<QString>("reasonPart");
        QTest::addColumn<bool>("warning");
        QTest::newRow("plenty of space") << QStringLiteral("MIC_ONLY") << QByteArray::number(50 * gib)
                                         << QByteArray("test-tone") << true << QString() << false;
        // The warning and the refusal are separate limits: 1 GiB warns but may record, 100 MiB
        // warns and is refused, and 50 GiB does neither.
        QTest::newRow("below the warning") << QStringLiteral("MIC_ONLY") << QByteArray::number(gib)
                                           << QByteArray("test-tone") << true << QString() << true;
        QTest::newRow("below the floor")
            << QStringLiteral("MIC_ONLY") << QByteArray::number(100 * mib) << QByteArray("test-tone") << false
            << QStringLiteral("Not enough disk space to record: only 100 MB is free.") << true;
        QTest::newRow("app audio without an application")
            << QStringLiteral("MIC_PLUS_APP_AUDIO") << QByteArray::number(50 * gib) << QByteArray("test-tone")
            << false << QStringLiteral("Choose the application") << false;
        // The reason must contain the path, so that the user can see which file could not be
        // played.
        QTest::newRow("unplayable file") << QStringLiteral("MIC_ONLY") << QByteArray::number(50 * gib)
                                         << QByteArray("file:/nonexistent/a.wav") << false
                                         << QStringLiteral("/nonexistent/a.wav") << false;
        QTest::newRow("unknown source")
            << QStringLiteral("MIC_ONLY") << QByteArray::number(50 * gib) << QByteArray("line-in") << false
            << QStringLiteral("not understood") << false;
    }

    void preflight() {
        QFETCH(QString, mode);
        QFETCH(QByteArray, freeBytes);
        QFETCH(QByteArray, micSource);
        QFETCH(bool, ready);
        QFETCH(QString, reasonPart);
        QFETCH(bool, warning);
        TemporaryDataHome home;
        // Both overrides precede the channel, so they are in effect from its construction until
        // after its destruction.
        ScopedEnvironment free("QUILLMARCH_FAKE_FREE_BYTES", freeBytes);
        ScopedEnvironment source("QUILLMARCH_MIC_SOURCE", micSource);
        HostMessenger messenger;
        RecorderChannel channel(messenger);

        const QVariantMap reply = callHost(messenger, recorder, QStringLiteral("runPreflight"),
                                           QVariantMap{{QStringLiteral("captureMode"), mode},
                                                       {QStringLiteral("sourceId"), QVariant()}})
                                      .toMap();
        QCOMPARE(reply.value(QStringLiteral("ready")).toBool(), ready);
        QCOMPARE(reply.value(QStringLiteral("freeBytes")).toLongLong(), freeBytes.toLongLong());
        // The warning key is left out when there is nothing to warn about, so its presence is what
        // counts, not its value.
        QCOMPARE(reply.contains(QStringLiteral("warning")), warning);
        if (!ready)
            QVERIFY2(reply.value(QStringLiteral("reason")).toString().contains(reasonPart),
                     qPrintable(reply.value(QStringLiteral("reason")).toString()));

        // The storage status depends on the disk alone. It must give the same figure and warning
        // in rows refused for their mode or source.
        const QVariantMap storage = callHost(messenger, recorder, QStringLiteral("getStorageStatus")).toMap();
        QCOMPARE(storage.value(QStringLiteral("freeBytes")).toLongLong(), freeBytes.toLongLong());
        QCOMPARE(storage.contains(QStringLiteral("warning")), warning);
    }

    // Relies on initTestCase having removed the fake figure; the actual amount differs between
    // machines, so any positive number passes.
    void measuresTheRealVolumeWithoutTheKnob() {
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        const QVariantMap storage = callHost(messenger, recorder, QStringLiteral("getStorageStatus")).toMap();
        QVERIFY(storage.value(QStringLiteral("freeBytes")).toLongLong() > 0);
    }

    void listsNoAppAudioSources() {
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        // The reply is an empty list and not a null value, so a caller can iterate over it without
        // a special case.
        QCOMPARE(callHost(messenger, recorder, QStringLiteral("listAppAudioSources")),
                 QVariant(QVariantList{}));
    }

    void anUnknownMethodIsAMissingHandler() {
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        // An unknown method surfaces as an exception of its own type, distinct from the error
        // codes that known methods return.
        QVERIFY_THROWS_EXCEPTION(MissingPluginError,
                                 callHost(messenger, recorder, QStringLiteral("selectSource")));
    }
};

// Runs the cases with a core application, which supplies the event loop for timers and waits but
// needs no display. The moc output is included below because a class with Q_OBJECT is defined in
// this source file.
QTEST_GUILESS_MAIN(LinuxRecorderTest)
#include "test_linux_recorder.moc"
