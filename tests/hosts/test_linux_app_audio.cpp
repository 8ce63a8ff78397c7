/*
 * Checks how RecorderChannel records one application's audio with the microphone, against a
 * private PulseAudio server. The applications are gst-launch processes that play tones of their
 * own, so the strength of a frequency in the decoded segments tells who was recorded. The tests
 * call the channel through a HostMessenger, follow its events in an EventLog and compare
 * m_server->routing() texts to show that no stream was moved. The server lasts from initTestCase
 * to cleanupTestCase, while the applications are stopped after each test. The test that kills the
 * recorder runs it as a separate harness process.
 */
#include "host_test_support.h"
#include "linux_host/gst_support.h"
#include "linux_host/recorder_channel.h"
#include "platform/json.h"
#include "private_sound_server.h"
#include "support/temporary_data_home.h"

#include <QProcess>
#include <QTest>

#include <memory>

using namespace quillmarch;
using namespace quillmarch::linux_host;
using namespace quillmarch::testing;

namespace {

const QString recorder = QString::fromLatin1(recorderChannelName);
const QString events = QString::fromLatin1(recorderEventChannelName);
const QString appMode = QStringLiteral("MIC_PLUS_APP_AUDIO");
// The chosen application's tone and that of a bystander. 2500 is no whole multiple of 1000, so
// overtones of the chat tone do not fall on the other one and pass for a leak.
constexpr double chatTone = 1000.0;
constexpr double otherTone = 2500.0;
// Turns seconds into positions in the decoded samples: nine seconds are 9 * 48000 = 432000.
constexpr std::size_t samplesPerSecond = 48000;

// The display name is fixed, so sourceId has to belong to an application that plays as "Tavern
// Chat".
QVariantMap startArguments(const QString &recordingId, const QString &sourceId) {
    return {{QStringLiteral("recordingId"), recordingId},
            {QStringLiteral("captureMode"), appMode},
            {QStringLiteral("campaignId"), QStringLiteral("campaign-1")},
            {QStringLiteral("sourceId"), sourceId},
            {QStringLiteral("sourceDisplayName"), QStringLiteral("Tavern Chat")}};
}

// Builds the id with the host's own appSourceId(), so the tests do not repeat its format. It takes
// the real process id; an application started with a made-up one needs a direct call to
// appSourceId().
QString sourceIdOf(const QProcess *app, const QString &name = QStringLiteral("Tavern Chat")) {
    return appSourceId(app->processId(), name);
}

// Every sealed segment of the recording, decoded and joined in order.
std::vector<float> recordedSamples(const EventLog &log) {
    std::vector<float> all;
    // Takes the segments in the order of their events. Call it after "stopped", or the end of the
    // recording may not be sealed yet.
    for (const QVariantMap &segment : log.ofType(QStringLiteral("segment_sealed"))) {
        const std::vector<float> samples = decodedSamples(segment.value(QStringLiteral("path")).toString());
        all.insert(all.end(), samples.begin(), samples.end());
    }
    return all;
}

// For failure messages: measures the three tones over the same span as the checks, so that a
// failed check shows which source was missing or leaked.
QString describeTones(const std::vector<float> &samples, std::size_t from, std::size_t count) {
    return QStringLiteral("mic %1, chat %2, other %3 over %4 samples from %5")
        .arg(toneAmplitude(samples, micTone, from, count))
        .arg(toneAmplitude(samples, chatTone, from, count))
        .arg(toneAmplitude(samples, otherTone, from, count))
        .arg(count)
        .arg(from);
}

// A tone counts as present at a level a listener hears plainly, and as absent below -50 dBFS.
bool holds(const std::vector<float> &samples, double tone, std::size_t from, std::size_t count) {
    return toneAmplitude(samples, tone, from, count) > 0.05;
}
// 0.003 is about -50.5 dBFS, and the 0.05 in holds() about -26 dBFS. An amplitude between the two
// satisfies neither function, so lacks() is stricter than the negation of holds().
bool lacks(const std::vector<float> &samples, double tone, std::size_t from, std::size_t count) {
    return toneAmplitude(samples, tone, from, count) < 0.003;
}

} // namespace

class LinuxAppAudioTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // Settings from the caller's environment could change which microphone is used or how much
        // space seems free, so they are removed before a channel or a harness process is started.
        qunsetenv("QUILLMARCH_MIC_SOURCE");
        qunsetenv("QUILLMARCH_FAKE_FREE_BYTES");
        // Two-second segments let a recording of ten seconds seal several, which the mixing test
        // counts.
        qputenv("QUILLMARCH_SEGMENT_SECONDS", "2");
        m_server = std::make_unique<PrivateSoundServer>();
        QString why;
        if (!m_server->start(&why)) {
            // Emptied before QSKIP, which returns at once; the null pointer is what cleanup()
            // tests for. A skip in initTestCase skips the tests that follow.
            m_server.reset();
            QSKIP(qPrintable(QStringLiteral("No private PulseAudio daemon could be started here, so the "
                                            "application-audio tests cannot run: ") +
                             why));
        }
    }

    void cleanup() {
        // Runs after each test function and data row, failed ones too, so that an application left
        // playing does not turn up in the list or recording of the next one.
        if (m_server)
            m_server->stopApps();
    }

    void cleanupTestCase() { m_server.reset(); }

    // One entry per process (however many streams it plays), named by the application; loopbacks (the
    // microphone's tone module), event sounds and this process's own playback are left out.
    void listsPlayingAppsOncePerProcess() {
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        // Two tones give one process with two streams, which must still make a single entry in the
        // list.
        QProcess *chat = m_server->startApp(QStringLiteral("Tavern Chat"), {chatTone, 1250.0});
        QProcess *jukebox = m_server->startApp(QStringLiteral("Jukebox"), {otherTone});
        QProcess *chime = m_server->startApp(QStringLiteral("Chime"), {3000.0}, QStringLiteral("event"));
        // Makes sure that the streams are on the server before the list is asked for. Otherwise
        // Chime could be missing because it had not started yet, and not because event sounds are
        // left out.
        QCOMPARE(m_server->streamsOf(chat->processId(), 2).size(), 2);
        QCOMPARE(m_server->streamsOf(jukebox->processId(), 1).size(), 1);
        QCOMPARE(m_server->streamsOf(chime->processId(), 1).size(), 1);
        // GStreamer has to be initialised before gst_parse_launch() is called.
        ensureGStreamer();
        GError *raw = nullptr;
        const ElementPtr own(gst_parse_launch(
            "audiotestsrc is-live=true volume=0.1 ! pulsesink client-name=\"Own Playback\"", &raw));
        // Takes ownership after the call, once raw has been filled in.
        const ErrorPtr error(raw);
        // Both are checked because gst_parse_launch() can return an element and still report an
        // error.
        QVERIFY(own && !error);
        gst_element_set_state(own.get(), GST_STATE_PLAYING);
        QCOMPARE(m_server->streamsOf(QCoreApplication::applicationPid(), 1).size(), 1);

        // The order counts: the list goes by name, so Jukebox comes first although Tavern Chat was
        // started before it.
        const QVariantList expected{
            QVariantMap{{QStringLiteral("id"), sourceIdOf(jukebox, QStringLiteral("Jukebox"))},
                        {QStringLiteral("displayName"), QStringLiteral("Jukebox")},
                        {QStringLiteral("subtitle"), QStringLiteral("gst-launch-1.0")}},
            QVariantMap{{QStringLiteral("id"), sourceIdOf(chat)},
                        {QStringLiteral("displayName"), QStringLiteral("Tavern Chat")},
                        {QStringLiteral("subtitle"), QStringLiteral("gst-launch-1.0")}},
        };
        QCOMPARE(callHost(messenger, recorder, QStringLiteral("listAppAudioSources")).toList(), expected);
        // GStreamer requires an element to be in the NULL state before its last reference goes,
        // which happens when own leaves the scope. It also ends this process's stream.
        gst_element_set_state(own.get(), GST_STATE_NULL);

        // An application that stops playing goes from the list; one that starts appears in it.
        jukebox->kill();
        const auto names = [&] {
            QStringList listed;
            for (const QVariant &entry :
                 callHost(messenger, recorder, QStringLiteral("listAppAudioSources")).toList())
                listed.append(entry.toMap().value(QStringLiteral("displayName")).toString());
            return listed;
        };
        // Polled, since the server drops the stream some time after the process was killed.
        QTRY_COMPARE_WITH_TIMEOUT(names(), QStringList{QStringLiteral("Tavern Chat")}, 30000);
        m_server->startApp(QStringLiteral("Dice Roller"), {700.0});
        QTRY_COMPARE_WITH_TIMEOUT(
            names(), (QStringList{QStringLiteral("Dice Roller"), QStringLiteral("Tavern Chat")}), 30000);
    }

    void preflightInAppModeNeedsTheChosenAppPlaying_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<QString>("reason");
        // "chat" is a marker: the process id is not known when the table is built, so the test
        // puts in the real source id once the application runs.
        QTest::newRow("playing") << QStringLiteral("chat") << true << QString();
        QTest::newRow("not playing")
            << QStringLiteral("pid:999999") << false
            << QStringLiteral("The chosen application is not playing audio now. Start its audio, or choose "
                              "another application, and try again.");
        QTest::newRow("none chosen")
            << QString() << false
            << QStringLiteral("Choose the application whose audio is to be recorded with the microphone.");
    }

    void preflightInAppModeNeedsTheChosenAppPlaying() {
        QFETCH(QString, source);
        QFETCH(bool, ready);
        QFETCH(QString, reason);
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        QProcess *chat = m_server->startApp(QStringLiteral("Tavern Chat"), {chatTone});
        QCOMPARE(m_server->streamsOf(chat->processId(), 1).size(), 1);
        if (source == QLatin1String("chat"))
            source = sourceIdOf(chat);
        // No choice is sent as a null value and not as an empty string.
        const QVariantMap arguments{{QStringLiteral("captureMode"), appMode},
                                    {QStringLiteral("sourceId"), source.isEmpty() ? QVariant() : source}};
        const QVariantMap reply =
            callHost(messenger, recorder, QStringLiteral("runPreflight"), arguments).toMap();
        QCOMPARE(reply.value(QStringLiteral("ready")).toBool(), ready);
        QCOMPARE(reply.value(QStringLiteral("reason")).toString(), reason);
    }

    // Ten seconds with the chosen application and a third one playing: the segments hold the microphone
    // and the chosen application, not the other; no stream was moved or changed at any point.
    void recordsTheMicrophoneMixedWithTheChosenAppOnly() {
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        EventLog log(messenger, events);
        QProcess *chat = m_server->startApp(QStringLiteral("Tavern Chat"), {chatTone});
        QProcess *jukebox = m_server->startApp(QStringLiteral("Jukebox"), {otherTone});
        QCOMPARE(m_server->streamsOf(chat->processId(), 1).size(), 1);
        QCOMPARE(m_server->streamsOf(jukebox->processId(), 1).size(), 1);
        // Taken once both streams are there, because the later checks compare the whole text and a
        // stream that appeared afterwards would count as a change.
        const QString before = m_server->routing();

        callHost(messenger, recorder, QStringLiteral("startRecording"),
                 startArguments(QStringLiteral("rec-mixed"), sourceIdOf(chat)));
        QTest::qWait(5000);
        // Checked during the recording as well as after it: a stream that was moved and then put
        // back would pass the final comparison alone.
        QCOMPARE(m_server->routing(), before);
        QTest::qWait(5000);
        callHost(messenger, recorder, QStringLiteral("stopRecording"));
        QVERIFY(log.waitFor(QStringLiteral("stopped"), 15000));
        QCOMPARE(m_server->routing(), before);
        QVERIFY(!log.has(QStringLiteral("source_lost")));
        // Ten seconds in segments of two make about five; asking for four leaves room for a slow
        // start.
        QVERIFY(log.ofType(QStringLiteral("segment_sealed")).size() >= 4);

        const std::vector<float> samples = recordedSamples(log);
        // Allows up to one of the ten seconds to be lost at the start and the end.
        QVERIFY2(samples.size() >= 9 * samplesPerSecond, qPrintable(QString::number(samples.size())));
        // Skips the first 24000 samples, half a second in which the sources may still be joining.
        const std::size_t from = samplesPerSecond / 2;
        const std::size_t count = samples.size() - from;
        const QString tones = describeTones(samples, from, count);
        QVERIFY2(holds(samples, micTone, from, count), qPrintable(tones));
        QVERIFY2(holds(samples, chatTone, from, count), qPrintable(tones));
        QVERIFY2(lacks(samples, otherTone, from, count), qPrintable(tones));
    }

    // The chosen application ends its last stream: "source_lost", the microphone records on; when the
    // application plays again, it is heard again.
    void anAppThatStopsIsReportedLostAndJoinsAgainWhenItPlays() {
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        EventLog log(messenger, events);
        // Both runs of the application claim this process id, so the second one has the same
        // source id as the first. Their real ids differ, and the recorder could not take them for
        // the same application.
        constexpr qint64 chatProcess = 424242;
        QProcess *chat = m_server->startApp(QStringLiteral("Tavern Chat"), {chatTone}, {}, chatProcess);
        QCOMPARE(m_server->streamsOf(chatProcess, 1).size(), 1);

        callHost(messenger, recorder, QStringLiteral("startRecording"),
                 startArguments(QStringLiteral("rec-lost"),
                                appSourceId(chatProcess, QStringLiteral("Tavern Chat"))));
        // Time is counted in audio the pipeline has taken (ten level readings a second), not on the clock:
        // on a loaded machine the two drift apart.
        const auto levelsSince = [&](qsizetype from) {
            // Works on one copy of the log, so that events which arrive meanwhile do not shift the
            // count. From index 0 it counts all readings; from a later index just those since that
            // event.
            const QList<QVariantMap> all = log.events();
            qsizetype levels = 0;
            for (qsizetype i = from; i < all.size(); ++i)
                levels += all.at(i).value(QStringLiteral("type")) == QLatin1String("level_changed");
            return levels;
        };
        // Twenty readings are two seconds of audio. The application must be tapped as well, or the
        // kill could come before it was ever part of the recording.
        QTRY_VERIFY_WITH_TIMEOUT(tapsMonitorOf(QStringLiteral("speakers")) && levelsSince(0) >= 20, 30000);
        chat->kill();
        QVERIFY(log.waitFor(QStringLiteral("source_lost"), 15000));
        // The position of the loss in the whole log. Twenty readings after it mean about two
        // seconds of microphone alone, longer than the gap looked for below.
        const qsizetype lost = log.events().indexOf(log.ofType(QStringLiteral("source_lost")).first());
        QTRY_VERIFY_WITH_TIMEOUT(levelsSince(lost) >= 20, 30000);
        m_server->startApp(QStringLiteral("Tavern Chat"), {chatTone}, {}, chatProcess);
        QCOMPARE(m_server->streamsOf(chatProcess, 1).size(), 1);
        // Back in the recording once its stream is tapped again; then enough of both for the tail below.
        QTRY_VERIFY_WITH_TIMEOUT(tapsMonitorOf(QStringLiteral("speakers")), 30000);
        // Counting starts after the new tap is seen. Twenty-five readings are two and a half
        // seconds, more than the second and a half that the tail check reaches back.
        const qsizetype rejoined = log.events().size();
        QTRY_VERIFY_WITH_TIMEOUT(levelsSince(rejoined) >= 25, 30000);
        callHost(messenger, recorder, QStringLiteral("stopRecording"));
        QVERIFY(log.waitFor(QStringLiteral("stopped"), 15000));
        // Exactly one: the loss is not reported again while the application is away, nor for the
        // stop.
        QCOMPARE(log.ofType(QStringLiteral("source_lost")).size(), 1);
        QVERIFY(!log.has(QStringLiteral("interrupted")));

        const std::vector<float> samples = recordedSamples(log);
        // Somewhere after the first stretch the application is missing for a while (at least 0.75 s,
        // told by the tones themselves rather than by the clock) while the microphone goes on.
        std::size_t silentWindows = 0;
        const std::size_t window = samplesPerSecond / 2;
        // Half-second windows that move on by a quarter: the first starts at sample 48000, the
        // next at 60000. Two neighbouring windows together span 0.75 s.
        for (std::size_t from = samplesPerSecond; from + window <= samples.size(); from += window / 2) {
            if (lacks(samples, chatTone, from, window) && holds(samples, micTone, from, window))
                ++silentWindows;
        }
        // Two windows also mean at least 60000 + 24000 = 84000 samples, so the unsigned
        // subtraction of 72000 below cannot wrap around.
        QVERIFY2(silentWindows >= 2, qPrintable(QString::number(silentWindows)));
        // The last second and a half: both again.
        const std::size_t tail = samples.size() - 3 * samplesPerSecond / 2;
        // Measures 48000 samples from 72000 before the end, so the last half second, where the
        // stop falls, is left out.
        const QString tones = describeTones(samples, tail, samplesPerSecond);
        QVERIFY2(holds(samples, micTone, tail, samplesPerSecond), qPrintable(tones));
        QVERIFY2(holds(samples, chatTone, tail, samplesPerSecond), qPrintable(tones));
    }

    // The user moves the application to another output while recording: it stays in the recording, and
    // stays where the user put it.
    void anAppMovedToAnotherOutputKeepsBeingRecorded() {
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        EventLog log(messenger, events);
        QProcess *chat = m_server->startApp(QStringLiteral("Tavern Chat"), {chatTone});
        const QStringList streams = m_server->streamsOf(chat->processId(), 1);
        QCOMPARE(streams.size(), 1);

        callHost(messenger, recorder, QStringLiteral("startRecording"),
                 startArguments(QStringLiteral("rec-moved"), sourceIdOf(chat)));
        QTest::qWait(1500);
        // The state before the move: just the speakers are tapped, so a tap on the headset later
        // can come from nothing but the move.
        QVERIFY(tapsMonitorOf(QStringLiteral("speakers")));
        QVERIFY(!tapsMonitorOf(QStringLiteral("headset")));
        const auto move =
            m_server->pactl({QStringLiteral("move-sink-input"), streams.first(), QStringLiteral("headset")});
        QVERIFY2(move.ok, qPrintable(move.error));
        // Taken after the user's move. The final comparison with it shows that the recorder did
        // not move the stream back.
        const QString moved = m_server->routing();
        QVERIFY(moved.contains(QStringLiteral("Sink: 1")));
        // The tap follows once the server has failed its old stream; on a loaded machine that takes a
        // while, and the tail checked below must come after it.
        QTRY_VERIFY_WITH_TIMEOUT(tapsMonitorOf(QStringLiteral("headset")), 30000);
        // Three seconds with the new tap, twice what the tail check reaches back, so the tail
        // holds nothing from before the move.
        QTest::qWait(3000);
        callHost(messenger, recorder, QStringLiteral("stopRecording"));
        QVERIFY(log.waitFor(QStringLiteral("stopped"), 15000));
        QCOMPARE(m_server->routing(), moved);
        // The old tap broke, but the application went on playing, so this must not count as a
        // loss.
        QVERIFY(!log.has(QStringLiteral("source_lost")));

        const std::vector<float> samples = recordedSamples(log);
        // Also keeps the subtraction in the next line from going below zero.
        QVERIFY(samples.size() > 4 * samplesPerSecond);
        const std::size_t tail = samples.size() - 3 * samplesPerSecond / 2;
        const QString tones = describeTones(samples, tail, samplesPerSecond);
        QVERIFY2(holds(samples, micTone, tail, samplesPerSecond), qPrintable(tones));
        QVERIFY2(holds(samples, chatTone, tail, samplesPerSecond), qPrintable(tones));
    }

    // Killed outright while recording, the recorder leaves nothing behind in the sound server: the
    // application plays where it played, at the volume it had.
    void aKilledRecorderLeavesTheAppAsItWas() {
        QTemporaryDir dataHome;
        QProcess *chat = m_server->startApp(QStringLiteral("Tavern Chat"), {chatTone});
        QCOMPARE(m_server->streamsOf(chat->processId(), 1).size(), 1);
        const QString before = m_server->routing();

        // A copy of this process's environment, so the settings made in initTestCase reach the
        // harness too. The data folder is replaced to keep the killed recording in a temporary
        // place.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome.path());
        QProcess recorderProcess;
        recorderProcess.setProcessEnvironment(environment);
        recorderProcess.start(
            QStringLiteral(QUILLMARCH_BIN_DIR "/quillmarch-host-harness"),
            {QStringLiteral("record"), QStringLiteral("rec-killed"), QStringLiteral("0"), sourceIdOf(chat)});
        QVERIFY(recorderProcess.waitForStarted());
        QByteArray output;
        QVERIFY(QTest::qWaitFor(
            [&] {
                // Each read empties the pipe, so the text is gathered over the polls; the event
                // name may arrive in two parts. An early exit of the process ends the wait at once
                // instead of after ten seconds.
                output += recorderProcess.readAllStandardOutput();
                return output.contains("\"level_changed\"") ||
                       recorderProcess.state() == QProcess::NotRunning;
            },
            10000));
        // The wait also succeeds when the process has exited, so this tells a running recording
        // from a failed start and shows the output.
        QVERIFY2(output.contains("\"level_changed\""), output.constData());
        // Recording: one record stream on the application's output, nothing else changed.
        QTRY_COMPARE_WITH_TIMEOUT(clientRecordStreams(), 2, 15000);
        QCOMPARE(m_server->routing(), before);
        // Ends the process with SIGKILL, so none of its own clean-up code can run.
        recorderProcess.kill();
        QVERIFY(recorderProcess.waitForFinished());
        // The server notices the lost client a little later, hence the polling; the routing is
        // compared after both streams are gone.
        QTRY_COMPARE_WITH_TIMEOUT(clientRecordStreams(), 0, 15000);
        QCOMPARE(m_server->routing(), before);
    }

private:
    // Record streams opened by clients (the microphone and the application tap), not by modules.
    qsizetype clientRecordStreams() const {
        // The short list names the driver behind each stream. PulseAudio shows protocol-native.c
        // for streams of clients, while streams made by a module carry that module's name.
        return m_server
            ->pactl({QStringLiteral("list"), QStringLiteral("source-outputs"), QStringLiteral("short")})
            .text.count(QStringLiteral("protocol-native.c"));
    }

    // Whether a client's record stream listens to the named output's monitor.
    bool tapsMonitorOf(const QString &sink) const {
        const auto rows = [this](const QString &what) {
            return m_server->pactl({QStringLiteral("list"), what, QStringLiteral("short")}).text.split(u'\n');
        };
        QString monitor;
        // Two lookups are needed because record streams name their source by index: first the
        // index of "<sink>.monitor" is found here, then the streams are searched for it.
        for (const QString &row : rows(QStringLiteral("sources"))) {
            const QStringList fields = row.split(u'\t');
            if (fields.size() > 1 && fields.at(1) == sink + QStringLiteral(".monitor"))
                monitor = fields.at(0);
        }
        for (const QString &row : rows(QStringLiteral("source-outputs"))) {
            const QStringList fields = row.split(u'\t');
            // Without such a monitor the answer is false. The size test passes over the empty row
            // after the last newline; field 1 is the source's index and field 3 the driver.
            if (!monitor.isEmpty() && fields.size() > 3 && fields.at(1) == monitor &&
                fields.at(3) == QStringLiteral("protocol-native.c"))
                return true;
        }
        return false;
    }

    // Null when no sound server could be started, and again after cleanupTestCase.
    std::unique_ptr<PrivateSoundServer> m_server;
};

QTEST_GUILESS_MAIN(LinuxAppAudioTest)
#include "test_linux_app_audio.moc"
