#include "host_test_support.h"
#include "linux_host/level_reading_batch.h"
#include "linux_host/recorder_channel.h"
#include "linux_host/silence_watch.h"
#include "private_sound_server.h"
#include "support/temporary_data_home.h"

#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using namespace quillmarch;
using namespace quillmarch::linux_host;
using namespace quillmarch::testing;

// What the host says about a microphone that hears nothing: silent for the limit (measured on the
// microphone alone, before an application's audio is mixed in), or muted in the sound server. The
// sound-server rows run on PulseAudio and on PipeWire, each test with a server of its own.

Q_DECLARE_METATYPE(quillmarch::testing::PrivateSoundServer::Kind)

namespace {

using namespace std::chrono_literals;
using Kind = PrivateSoundServer::Kind;

const QString recorder = QString::fromLatin1(recorderChannelName);
const QString events = QString::fromLatin1(recorderEventChannelName);
const QString silentType = QStringLiteral("microphone_silent");
const QString mutedType = QStringLiteral("microphone_muted");
const QString sealedType = QStringLiteral("segment_sealed");
constexpr double chatTone = 1000.0;
// A microphone that is plugged in but hears nothing: a faint hum at about -69 dBFS RMS.
constexpr double deadMicrophone = 0.0005;
// The limit the tests set, in seconds of audio, and the segments (one second each) that prove that
// at least twice that much audio has gone through the microphone's meter.
constexpr double testLimitSeconds = 2.0;
constexpr int segmentsPastTwoLimits = 5;

QVariantMap startArguments(const QString &recordingId, const QString &sourceId = {}) {
    QVariantMap arguments{{QStringLiteral("recordingId"), recordingId},
                          {QStringLiteral("campaignId"), QStringLiteral("campaign-1")},
                          {QStringLiteral("captureMode"), sourceId.isEmpty()
                                                              ? QStringLiteral("MIC_ONLY")
                                                              : QStringLiteral("MIC_PLUS_APP_AUDIO")}};
    if (!sourceId.isEmpty())
        arguments.insert(QStringLiteral("sourceId"), sourceId);
    return arguments;
}

enum class MuteAt { beforeStart, whileRecording, afterRestart };

struct Reading {
    double decibels;
    std::chrono::milliseconds duration;
};

} // namespace

Q_DECLARE_METATYPE(QList<Reading>)
Q_DECLARE_METATYPE(MuteAt)

class LinuxMicrophoneAlertsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        qunsetenv("QUILLMARCH_MIC_SOURCE");
        qunsetenv("QUILLMARCH_FAKE_FREE_BYTES");
        qputenv("QUILLMARCH_SEGMENT_SECONDS", "1");
    }

    // The watch on its own, fed readings of 100 ms as the meter gives them: which readings complete a
    // silent stretch.
    void silenceWatchTellsOncePerStretch_data() {
        QTest::addColumn<QList<Reading>>("readings");
        QTest::addColumn<QList<int>>("told");
        const double silent = -75.0;
        const double speech = -30.0;
        const auto repeat = [](double decibels, int count) {
            return QList<Reading>(count, Reading{decibels, 100ms});
        };
        // Limit 1 s: the tenth silent reading completes it.
        QTest::newRow("silence for the limit") << repeat(silent, 10) << QList<int>{9};
        QTest::newRow("silence just short of the limit") << repeat(silent, 9) << QList<int>{};
        QTest::newRow("long silence is told once") << repeat(silent, 50) << QList<int>{9};
        QTest::newRow("speech never") << repeat(speech, 50) << QList<int>{};
        QTest::newRow("the threshold itself is not silence")
            << repeat(silenceThresholdDb, 20) << QList<int>{};
        QTest::newRow("just below the threshold is") << repeat(silenceThresholdDb - 0.1, 10) << QList<int>{9};
        QTest::newRow("digital silence (-inf)")
            << repeat(-std::numeric_limits<double>::infinity(), 10) << QList<int>{9};
        QTest::newRow("no number (NaN)")
            << repeat(std::numeric_limits<double>::quiet_NaN(), 10) << QList<int>{9};
        // One word in the middle starts the count again.
        QTest::newRow("a word resets the count")
            << repeat(silent, 9) + repeat(speech, 1) + repeat(silent, 9) << QList<int>{};
        // After a word, a new stretch is told again.
        QTest::newRow("a second stretch is told again")
            << repeat(silent, 12) + repeat(speech, 1) + repeat(silent, 10) << QList<int>{9, 22};
        // Time is the audio's: one long buffer counts for its length.
        QTest::newRow("readings count by their length")
            << QList<Reading>{{silent, 400ms}, {silent, 400ms}, {silent, 200ms}, {silent, 100ms}}
            << QList<int>{2};
    }

    void silenceWatchTellsOncePerStretch() {
        QFETCH(QList<Reading>, readings);
        QFETCH(QList<int>, told);
        SilenceWatch watch(1s);
        QList<int> seen;
        for (int i = 0; i < readings.size(); ++i) {
            if (watch.feed(readings.at(i).decibels, readings.at(i).duration))
                seen.append(i);
        }
        QCOMPARE(seen, told);
        // The same readings a second at a time, as they come while the meter is hidden: the same stretches
        // are told, each at most one batch later.
        SilenceWatch batchedWatch(1s);
        LevelReadingBatch batch;
        std::chrono::nanoseconds audio{};
        QList<std::chrono::nanoseconds> toldAt;
        QList<std::chrono::nanoseconds> toldBatchedAt;
        std::chrono::nanoseconds batchedUntil{};
        const auto feedBatch = [&] {
            for (const LevelReadingBatch::Reading &reading : batch.take()) {
                batchedUntil += reading.duration;
                if (batchedWatch.feed(reading.decibels, reading.duration))
                    toldBatchedAt.append(batchedUntil);
            }
        };
        for (int i = 0; i < readings.size(); ++i) {
            audio += readings.at(i).duration;
            if (told.contains(i))
                toldAt.append(audio);
            batch.add(readings.at(i).decibels, readings.at(i).duration);
            if (batch.isFull())
                feedBatch();
        }
        feedBatch();
        QCOMPARE(toldBatchedAt.size(), toldAt.size());
        for (int i = 0; i < toldAt.size(); ++i)
            QVERIFY(toldBatchedAt.at(i) >= toldAt.at(i) && toldBatchedAt.at(i) - toldAt.at(i) <= 1s + 400ms);
        // A new recording starts from nothing.
        watch.reset();
        QCOMPARE(watch.feed(-75.0, 900ms), false);
        QCOMPARE(watch.feed(-75.0, 100ms), true);
    }

    // A microphone below the threshold for the limit is told of once, with an application's loud audio
    // mixed in too; a microphone at speech level never. The verdict is read once twice the limit of audio
    // has been recorded (segments sealed), so the "never" and the "once" rows wait for audio, not a time.
    void toldOfASilentMicrophone_data() {
        QTest::addColumn<Kind>("server");
        QTest::addColumn<double>("microphoneLevel");
        QTest::addColumn<bool>("withApplication");
        QTest::addColumn<int>("expected");
        for (const Kind kind : {Kind::PulseAudio, Kind::PipeWire}) {
            const QString name = PrivateSoundServer::nameOf(kind);
            QTest::newRow(qPrintable(name + QStringLiteral(", silent microphone")))
                << kind << deadMicrophone << false << 1;
            QTest::newRow(qPrintable(name + QStringLiteral(", speaking microphone")))
                << kind << micLevel << false << 0;
            QTest::newRow(qPrintable(name + QStringLiteral(", silent microphone, loud application")))
                << kind << deadMicrophone << true << 1;
            QTest::newRow(qPrintable(name + QStringLiteral(", speaking microphone, application")))
                << kind << micLevel << true << 0;
        }
    }

    void toldOfASilentMicrophone() {
        QFETCH(Kind, server);
        QFETCH(double, microphoneLevel);
        QFETCH(bool, withApplication);
        QFETCH(int, expected);
        qputenv("QUILLMARCH_SILENCE_LIMIT_SECONDS", QByteArray::number(testLimitSeconds));
        const auto sound = startPrivateSoundServer(server, false);
        if (!sound)
            return;
        QVERIFY(sound->addMicrophone(microphoneLevel));
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        QString sourceId;
        if (withApplication) {
            QProcess *chat = sound->startApp(QStringLiteral("Tavern Chat"), {chatTone});
            QCOMPARE(sound->streamsOf(chat->processId(), 1).size(), 1);
            sourceId = appSourceId(chat->processId(), QStringLiteral("Tavern Chat"));
        }
        EventLog log(messenger, events);
        callHost(messenger, recorder, QStringLiteral("startRecording"),
                 startArguments(QStringLiteral("rec-silence"), sourceId));
        QVERIFY(
            QTest::qWaitFor([&] { return log.ofType(sealedType).size() >= segmentsPastTwoLimits; }, 30000));
        callHost(messenger, recorder, QStringLiteral("stopRecording"));
        QVERIFY(log.waitFor(QStringLiteral("stopped"), 10000));
        QCOMPARE(log.ofType(silentType).size(), expected);
        if (withApplication) {
            // The application was heard: what is recorded read well above silence most of the time.
            std::vector<double> levels;
            for (const QVariantMap &event : log.ofType(QStringLiteral("level_changed")))
                levels.push_back(event.value(QStringLiteral("level")).toDouble());
            QVERIFY(!levels.empty());
            std::nth_element(levels.begin(), levels.begin() + std::ptrdiff_t(levels.size() / 2),
                             levels.end());
            QVERIFY2(levels[levels.size() / 2] > 0.3, qPrintable(QString::number(levels[levels.size() / 2])));
        }
        QVERIFY(!log.has(mutedType));
    }

    // The sound server's mute switch on the recorded microphone is told of at once: when it is muted
    // before the recording starts, when it is turned to muted during it, and when it is turned to muted
    // after the server restarted under the recording (the switch is then the new server's).
    void toldOfAMutedMicrophone_data() {
        QTest::addColumn<Kind>("server");
        QTest::addColumn<MuteAt>("muteAt");
        for (const Kind kind : {Kind::PulseAudio, Kind::PipeWire}) {
            const QString name = PrivateSoundServer::nameOf(kind);
            QTest::newRow(qPrintable(name + QStringLiteral(", muted before the start")))
                << kind << MuteAt::beforeStart;
            QTest::newRow(qPrintable(name + QStringLiteral(", muted while recording")))
                << kind << MuteAt::whileRecording;
            QTest::newRow(qPrintable(name + QStringLiteral(", muted after a restart of the server")))
                << kind << MuteAt::afterRestart;
        }
    }

    void toldOfAMutedMicrophone() {
        QFETCH(Kind, server);
        QFETCH(MuteAt, muteAt);
        // The silence a muted microphone brings is told a minute later, outside this test.
        qunsetenv("QUILLMARCH_SILENCE_LIMIT_SECONDS");
        // Long enough for the restart on a loaded machine.
        qputenv("QUILLMARCH_RECONNECT_LIMIT_SECONDS", "30");
        const auto restoreLimit = qScopeGuard([] { qunsetenv("QUILLMARCH_RECONNECT_LIMIT_SECONDS"); });
        const auto sound = startPrivateSoundServer(server, false);
        if (!sound)
            return;
        QVERIFY(sound->addMicrophone(micLevel));
        const auto mute = [&](bool muted) {
            return sound
                ->pactl({QStringLiteral("set-source-mute"), QStringLiteral("mic"),
                         muted ? QStringLiteral("1") : QStringLiteral("0")})
                .ok;
        };
        if (muteAt == MuteAt::beforeStart)
            QVERIFY(mute(true));
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        EventLog log(messenger, events);
        callHost(messenger, recorder, QStringLiteral("startRecording"),
                 startArguments(QStringLiteral("rec-mute")));
        if (muteAt != MuteAt::beforeStart) {
            QVERIFY(QTest::qWaitFor([&] { return log.has(sealedType); }, 30000));
            if (muteAt == MuteAt::afterRestart) {
                sound->stopDaemons();
                QVERIFY(log.waitFor(QStringLiteral("capture_suspended"), 15000));
                QString why;
                QVERIFY2(sound->startAgain(&why), qPrintable(why));
                QVERIFY(log.waitFor(QStringLiteral("capture_resumed"), 30000));
            }
            QVERIFY(!log.has(mutedType));
            QVERIFY(mute(true));
        }
        QVERIFY(log.waitFor(mutedType, 10000));
        QCOMPARE(log.ofType(mutedType).size(), 1);
        // Once per change to muted: the rest of the recording, still muted, brings no second warning.
        callHost(messenger, recorder, QStringLiteral("stopRecording"));
        QVERIFY(log.waitFor(QStringLiteral("stopped"), 10000));
        QCOMPARE(log.ofType(mutedType).size(), 1);
        QVERIFY(mute(false));
    }
};

QTEST_GUILESS_MAIN(LinuxMicrophoneAlertsTest)
#include "test_linux_microphone_alerts.moc"
