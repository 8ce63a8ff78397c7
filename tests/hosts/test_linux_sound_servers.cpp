#include "host_test_support.h"
#include "linux_host/pulse_client.h"
#include "linux_host/recorder_channel.h"
#include "platform/json.h"
#include "private_sound_server.h"
#include "programme_material.h"
#include "support/dev_service_fixture.h"
#include "support/recorder_home.h"
#include "support/temporary_data_home.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace quillmarch;
using namespace quillmarch::linux_host;
using namespace quillmarch::testing;

// The host's capture on each sound server a Debian desktop runs: PulseAudio, and PipeWire with its
// PulseAudio server. Every test has the server as a column of its table and starts a server of its own.

Q_DECLARE_METATYPE(quillmarch::testing::PrivateSoundServer::Kind)

namespace {

const QString recorder = QString::fromLatin1(recorderChannelName);
const QString events = QString::fromLatin1(recorderEventChannelName);
const QString micOnlyMode = QStringLiteral("MIC_ONLY");
const QString appMode = QStringLiteral("MIC_PLUS_APP_AUDIO");
const QString noMicrophone = QStringLiteral(
    "No microphone is connected. Connect one, or choose it in the system's sound settings, and try again.");
constexpr double chatTone = 1000.0;
constexpr double otherTone = 2500.0;
constexpr std::size_t samplesPerSecond = 48000;

using Kind = PrivateSoundServer::Kind;

// How a recording from a server that hangs is ended: a stop at once, a stop once the recorder has taken
// the hang for a gap, or a logout (SIGTERM) at once.
enum class Ending { stopAtOnce, stopInTheGap, logout };

QVariantMap modeArguments(const QString &mode, const QString &sourceId = {}) {
    QVariantMap arguments{{QStringLiteral("captureMode"), mode}};
    if (!sourceId.isEmpty())
        arguments.insert(QStringLiteral("sourceId"), sourceId);
    return arguments;
}

QVariantMap startArguments(const QString &recordingId, const QString &mode, const QString &sourceId = {}) {
    QVariantMap arguments = modeArguments(mode, sourceId);
    arguments.insert(QStringLiteral("recordingId"), recordingId);
    arguments.insert(QStringLiteral("campaignId"), QStringLiteral("campaign-1"));
    return arguments;
}

// Records until the host has sealed this many segments (two seconds each), then stops; the samples of
// every sealed segment, in order.
std::vector<float> record(HostMessenger &messenger, const QVariantMap &arguments, int segments) {
    EventLog log(messenger, events);
    callHost(messenger, recorder, QStringLiteral("startRecording"), arguments);
    if (!QTest::qWaitFor([&] { return log.ofType(QStringLiteral("segment_sealed")).size() >= segments; },
                         30000))
        return {};
    callHost(messenger, recorder, QStringLiteral("stopRecording"));
    if (!log.waitFor(QStringLiteral("stopped"), 10000))
        return {};
    std::vector<float> all;
    for (const QVariantMap &segment : log.ofType(QStringLiteral("segment_sealed"))) {
        const std::vector<float> samples = decodedSamples(segment.value(QStringLiteral("path")).toString());
        all.insert(all.end(), samples.begin(), samples.end());
    }
    return all;
}

// The median amplitude of a tone over windows of 0.2 s, past the first half second (the start's ramp).
// Short windows: over seconds a single-bin measure also loses what a re-anchored stream's phase step
// costs, which is no loss of level.
double medianLevel(const std::vector<float> &samples, double tone) {
    std::vector<double> levels;
    const std::size_t window = samplesPerSecond / 5;
    for (std::size_t from = samplesPerSecond / 2; from + window <= samples.size(); from += window)
        levels.push_back(toneAmplitude(samples, tone, from, window));
    if (levels.empty())
        return 0.0;
    std::nth_element(levels.begin(), levels.begin() + std::ptrdiff_t(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

// The loudest a tone gets in any window of 0.2 s.
double loudestLevel(const std::vector<float> &samples, double tone) {
    double loudest = 0.0;
    const std::size_t window = samplesPerSecond / 5;
    for (std::size_t from = 0; from + window <= samples.size(); from += window / 2)
        loudest = std::max(loudest, toneAmplitude(samples, tone, from, window));
    return loudest;
}

double decibels(double ratio) {
    return 20.0 * std::log10(std::max(ratio, 1e-9));
}

QList<qint64> indexesOf(const QList<QVariantMap> &sealed) {
    QList<qint64> indexes;
    for (const QVariantMap &segment : sealed)
        indexes.append(segment.value(QStringLiteral("index")).toLongLong());
    return indexes;
}

QStringList typesOf(const QList<QVariantMap> &events) {
    QStringList types;
    for (const QVariantMap &event : events)
        types.append(event.value(QStringLiteral("type")).toString());
    return types;
}

// The segments sealed after the first event of a type.
QList<QVariantMap> sealedAfter(const EventLog &log, const QString &type) {
    QList<QVariantMap> after;
    bool seen = false;
    for (const QVariantMap &event : log.milestones()) {
        const QString current = event.value(QStringLiteral("type")).toString();
        seen = seen || current == type;
        if (seen && current == QLatin1String("segment_sealed"))
            after.append(event);
    }
    return after;
}

std::vector<float> samplesOf(const QVariantMap &segment) {
    return decodedSamples(segment.value(QStringLiteral("path")).toString());
}

// Two seconds of a voice (one loop of the material) and the text it says.
constexpr double loopSeconds = 2.0;
const QString spokenLine = QStringLiteral("Roll for initiative: the dragon wakes.");

// The row's material, one loop of it: "speech" (espeak-ng) or "tone" (1 kHz), peaking at `peak`; a peak
// above 1 is clipped at full scale, as an overdriven microphone delivers it. Empty with the test skipped
// when espeak-ng cannot speak here.
std::vector<float> materialOf(const QString &kind, double peak) {
    if (kind == QLatin1String("tone"))
        return toneLoop(chatTone, loopSeconds, std::min(peak, 1.0));
    QString why;
    const std::vector<float> spoken = spokenSamples(spokenLine, &why);
    if (spoken.empty()) {
        QTest::qSkip(qPrintable(QStringLiteral("No speech to play: ") + why), __FILE__, __LINE__);
        return spoken;
    }
    std::vector<float> loop = loopOf(spoken, loopSeconds, peak);
    for (float &sample : loop)
        sample = std::clamp(sample, -1.0f, 1.0f);
    return loop;
}

QString recordingStatusOf(const Json &status) {
    const Json value = status.value("recordingStatus", Json());
    return value.is_string() ? toQString(value.get<std::string>()) : QString();
}

// The segment files on disk below a folder, in the order they were written.
QStringList segmentFilesBelow(const QString &folder) {
    QStringList files;
    QDirIterator found(folder, {QStringLiteral("segment-*.m4a")}, QDir::Files, QDirIterator::Subdirectories);
    while (found.hasNext())
        files.append(found.next());
    std::sort(files.begin(), files.end());
    return files;
}

void addServerRows() {
    QTest::addColumn<Kind>("server");
    for (const Kind kind : {Kind::PulseAudio, Kind::PipeWire})
        QTest::newRow(qPrintable(PrivateSoundServer::nameOf(kind))) << kind;
}

} // namespace

Q_DECLARE_METATYPE(Ending)

class LinuxSoundServersTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        qunsetenv("QUILLMARCH_MIC_SOURCE");
        qunsetenv("QUILLMARCH_FAKE_FREE_BYTES");
        qputenv("QUILLMARCH_SEGMENT_SECONDS", "2");
    }

    // A stereo source at 0.30 is recorded at 0.30: the server is asked for the source's own channels and
    // the pipeline averages them, where a server asked for mono would fold them its own way (PipeWire
    // keeps the power: +3 dB).
    void recordsTheLevelPlayed_data() {
        QTest::addColumn<Kind>("server");
        QTest::addColumn<bool>("fromApplication");
        for (const Kind kind : {Kind::PulseAudio, Kind::PipeWire}) {
            const QString name = PrivateSoundServer::nameOf(kind);
            QTest::newRow(qPrintable(name + QStringLiteral(", microphone"))) << kind << false;
            QTest::newRow(qPrintable(name + QStringLiteral(", application"))) << kind << true;
        }
    }

    void recordsTheLevelPlayed() {
        QFETCH(Kind, server);
        QFETCH(bool, fromApplication);
        const auto sound = startPrivateSoundServer(server, !fromApplication);
        if (!sound)
            return;
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        QVariantMap arguments = startArguments(QStringLiteral("rec-level"), micOnlyMode);
        double tone = micTone;
        if (fromApplication) {
            // A silent microphone, so that the application's tone is measured alone.
            QVERIFY(sound->addMicrophone(0.0));
            QProcess *chat = sound->startApp(QStringLiteral("Tavern Chat"), {chatTone});
            QCOMPARE(sound->streamsOf(chat->processId(), 1).size(), 1);
            arguments = startArguments(QStringLiteral("rec-level"), appMode,
                                       appSourceId(chat->processId(), QStringLiteral("Tavern Chat")));
            tone = chatTone;
        }
        const std::vector<float> samples = record(messenger, arguments, 2);
        QVERIFY2(samples.size() >= 3 * samplesPerSecond, qPrintable(QString::number(samples.size())));
        const double level = medianLevel(samples, tone);
        QVERIFY2(std::abs(decibels(level / 0.3)) <= 0.5,
                 qPrintable(QStringLiteral("recorded %1").arg(level)));
    }

    // An application is recorded at the level it played, whether its stream is mono (as `paplay` of a mono
    // file plays) or stereo: the server plays a mono stream on both sides of the output, and asked for
    // mono it would fold the output's channels its own way (PipeWire keeps the power: +3 dB).
    void recordsAnApplicationAtTheLevelItPlayed_data() {
        QTest::addColumn<Kind>("server");
        QTest::addColumn<int>("channels");
        QTest::addColumn<QString>("material");
        for (const Kind kind : {Kind::PulseAudio, Kind::PipeWire}) {
            for (const int channels : {1, 2}) {
                for (const QString &material : {QStringLiteral("speech"), QStringLiteral("tone")}) {
                    QTest::newRow(
                        qPrintable(QStringLiteral("%1, %2 %3")
                                       .arg(PrivateSoundServer::nameOf(kind),
                                            channels == 1 ? QStringLiteral("mono") : QStringLiteral("stereo"),
                                            material)))
                        << kind << channels << material;
                }
            }
        }
    }

    void recordsAnApplicationAtTheLevelItPlayed() {
        QFETCH(Kind, server);
        QFETCH(int, channels);
        QFETCH(QString, material);
        // Speech at a voice chat's level, well below the limiter's ceiling.
        const std::vector<float> played = materialOf(material, 0.4);
        if (played.empty())
            return;
        const auto sound = startPrivateSoundServer(server, false);
        if (!sound)
            return;
        // A silent microphone, so that the application is measured alone.
        QVERIFY(sound->addMicrophone(0.0));
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("played.raw"));
        QVERIFY(writeRawMaterial(file, played, channels));
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        QProcess *chat = sound->startAppPlaying(QStringLiteral("Tavern Chat"), file, channels);
        QCOMPARE(sound->streamsOf(chat->processId(), 1).size(), 1);
        const std::vector<float> samples =
            record(messenger,
                   startArguments(QStringLiteral("rec-app-level"), appMode,
                                  appSourceId(chat->processId(), QStringLiteral("Tavern Chat"))),
                   3);
        QVERIFY2(samples.size() >= 5 * samplesPerSecond, qPrintable(QString::number(samples.size())));
        const double difference = decibels(loopLevel(samples, played.size()) / rmsOf(played));
        const QString figure =
            QStringLiteral("recorded %1 dB from the level played").arg(difference, 0, 'f', 2);
        qInfo("%s", qPrintable(figure));
        QVERIFY2(std::abs(difference) <= 0.5, qPrintable(figure));
    }

    // The microphone alone goes through the same peak limiter before the encoder: full-scale material
    // decodes with no sample above full scale (the encoder overshoots what it is given), and speech that
    // peaks below -6 dBFS is recorded at the level it had, the limiter untouched.
    void keepsTheMicrophoneBelowFullScale_data() {
        QTest::addColumn<Kind>("server");
        QTest::addColumn<QString>("material");
        QTest::addColumn<double>("peak");
        // Whether the limiter leaves it as it was played (within 0.1 dB), or only has to keep it audible.
        QTest::addColumn<bool>("untouched");
        for (const Kind kind : {Kind::PulseAudio, Kind::PipeWire}) {
            const QString name = PrivateSoundServer::nameOf(kind);
            QTest::newRow(qPrintable(name + QStringLiteral(", speech at full scale")))
                << kind << QStringLiteral("speech") << 1.0 << false;
            QTest::newRow(qPrintable(name + QStringLiteral(", speech clipped at full scale")))
                << kind << QStringLiteral("speech") << 2.0 << false;
            QTest::newRow(qPrintable(name + QStringLiteral(", tone at full scale")))
                << kind << QStringLiteral("tone") << 1.0 << false;
            QTest::newRow(qPrintable(name + QStringLiteral(", speech peaking at -6.5 dBFS")))
                << kind << QStringLiteral("speech") << std::pow(10.0, -6.5 / 20.0) << true;
        }
    }

    void keepsTheMicrophoneBelowFullScale() {
        QFETCH(Kind, server);
        QFETCH(QString, material);
        QFETCH(double, peak);
        QFETCH(bool, untouched);
        const std::vector<float> played = materialOf(material, peak);
        if (played.empty())
            return;
        const auto sound = startPrivateSoundServer(server, false);
        if (!sound)
            return;
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("spoken.raw"));
        QVERIFY(writeRawMaterial(file, played, 1));
        QVERIFY(sound->addMicrophonePlaying(file));
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        const std::vector<float> samples =
            record(messenger, startArguments(QStringLiteral("rec-ceiling"), micOnlyMode), 3);
        QVERIFY2(samples.size() >= 5 * samplesPerSecond, qPrintable(QString::number(samples.size())));
        std::size_t overFull = 0;
        for (const float sample : samples)
            overFull += std::abs(sample) > 1.0f;
        const float recordedPeak = peakOf(samples);
        const double difference = decibels(loopLevel(samples, played.size()) / rmsOf(played));
        const QString figures =
            QStringLiteral("peak %1 dBFS, %2 samples above full scale, level %3 dB from played")
                .arg(decibels(recordedPeak), 0, 'f', 2)
                .arg(overFull)
                .arg(difference, 0, 'f', 3);
        qInfo("%s", qPrintable(figures));
        QVERIFY2(recordedPeak < 1.0f, qPrintable(figures));
        if (untouched)
            QVERIFY2(std::abs(difference) <= 0.1, qPrintable(figures));
        else
            QVERIFY2(difference > -3.0, qPrintable(figures));
    }

    // Microphone and application both at 0.75 sum to 1.5: the recording stays below full scale, and the
    // limiter does it without the distortion clipping would bring (third harmonic under 1 %).
    void keepsALoudMixBelowFullScale_data() { addServerRows(); }

    void keepsALoudMixBelowFullScale() {
        QFETCH(Kind, server);
        const auto sound = startPrivateSoundServer(server, false);
        if (!sound)
            return;
        QVERIFY(sound->addMicrophone(0.75));
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        QProcess *chat = sound->startApp(QStringLiteral("Tavern Chat"), {chatTone}, {}, 0, 0.75);
        QCOMPARE(sound->streamsOf(chat->processId(), 1).size(), 1);
        const std::vector<float> samples =
            record(messenger,
                   startArguments(QStringLiteral("rec-loud"), appMode,
                                  appSourceId(chat->processId(), QStringLiteral("Tavern Chat"))),
                   2);
        QVERIFY2(samples.size() >= 3 * samplesPerSecond, qPrintable(QString::number(samples.size())));
        float peak = 0.0f;
        std::size_t nearFull = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            peak = std::max(peak, std::abs(samples[i]));
            nearFull += std::abs(samples[i]) >= 0.99f;
        }
        QVERIFY2(peak < 0.99f,
                 qPrintable(QStringLiteral("peak %1, %2 samples at 0.99 or more").arg(peak).arg(nearFull)));
        for (const double tone : {micTone, chatTone}) {
            const double fundamental = medianLevel(samples, tone);
            const double third = medianLevel(samples, 3 * tone);
            QVERIFY2(fundamental > 0.2, qPrintable(QStringLiteral("%1 Hz at %2").arg(tone).arg(fundamental)));
            QVERIFY2(
                third < 0.01 * fundamental,
                qPrintable(
                    QStringLiteral("%1 Hz: third harmonic %2 of %3").arg(tone).arg(third).arg(fundamental)));
        }
    }

    // A server without an input device offers an output's monitor as its default source: that is the
    // desktop's sound, not a microphone. Once a microphone is connected, recording works at once.
    void takesNoMonitorForTheMicrophone_data() { addServerRows(); }

    void takesNoMonitorForTheMicrophone() {
        QFETCH(Kind, server);
        const auto sound = startPrivateSoundServer(server, false);
        if (!sound)
            return;
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        QVariantMap reply =
            callHost(messenger, recorder, QStringLiteral("runPreflight"), modeArguments(micOnlyMode)).toMap();
        QCOMPARE(reply.value(QStringLiteral("ready")).toBool(), false);
        QCOMPARE(reply.value(QStringLiteral("reason")).toString(), noMicrophone);
        QString message;
        QCOMPARE(hostErrorCode(messenger, recorder, QStringLiteral("startRecording"),
                               startArguments(QStringLiteral("rec-monitor"), micOnlyMode), &message),
                 QStringLiteral("MICROPHONE_UNAVAILABLE"));
        QCOMPARE(message, noMicrophone);

        QVERIFY(sound->addMicrophone(micLevel));
        reply =
            callHost(messenger, recorder, QStringLiteral("runPreflight"), modeArguments(micOnlyMode)).toMap();
        QVERIFY2(reply.value(QStringLiteral("ready")).toBool(),
                 qPrintable(reply.value(QStringLiteral("reason")).toString()));
        const std::vector<float> samples =
            record(messenger, startArguments(QStringLiteral("rec-connected"), micOnlyMode), 2);
        QVERIFY2(samples.size() >= 3 * samplesPerSecond, qPrintable(QString::number(samples.size())));
        const double level = medianLevel(samples, micTone);
        QVERIFY2(level > 0.2, qPrintable(QStringLiteral("recorded %1").arg(level)));
    }

    // The server went away: both modes say so in one sentence the user understands, in the preflight and
    // when Record is pressed anyway.
    void saysWhenTheSoundServerIsNotRunning_data() {
        QTest::addColumn<Kind>("server");
        QTest::addColumn<QString>("mode");
        for (const Kind kind : {Kind::PulseAudio, Kind::PipeWire}) {
            const QString name = PrivateSoundServer::nameOf(kind);
            QTest::newRow(qPrintable(name + QStringLiteral(", microphone only"))) << kind << micOnlyMode;
            QTest::newRow(qPrintable(name + QStringLiteral(", with an application"))) << kind << appMode;
        }
    }

    void saysWhenTheSoundServerIsNotRunning() {
        QFETCH(Kind, server);
        QFETCH(QString, mode);
        const auto sound = startPrivateSoundServer(server, true);
        if (!sound)
            return;
        sound->stopDaemons();
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        const QString chosen = mode == appMode ? appSourceId(4242, QStringLiteral("Tavern Chat")) : QString();
        const QVariantMap reply =
            callHost(messenger, recorder, QStringLiteral("runPreflight"), modeArguments(mode, chosen))
                .toMap();
        QCOMPARE(reply.value(QStringLiteral("ready")).toBool(), false);
        QCOMPARE(reply.value(QStringLiteral("reason")).toString(), PulseClient::notRunningReason());
        QString message;
        QVERIFY(!hostErrorCode(messenger, recorder, QStringLiteral("startRecording"),
                               startArguments(QStringLiteral("rec-no-server"), mode, chosen), &message)
                     .isEmpty());
        QCOMPARE(message, PulseClient::notRunningReason());
    }

    // Two applications that report the same process id (as sandboxed ones can) are two sources, and
    // recording one never records the other.
    void keepsApartTwoAppsSharingAProcessId_data() { addServerRows(); }

    void keepsApartTwoAppsSharingAProcessId() {
        QFETCH(Kind, server);
        const auto sound = startPrivateSoundServer(server, true);
        if (!sound)
            return;
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        constexpr qint64 shared = 515151;
        sound->startApp(QStringLiteral("Tavern Chat"), {chatTone}, {}, shared);
        sound->startApp(QStringLiteral("Jukebox"), {otherTone}, {}, shared);
        QCOMPARE(sound->streamsOf(shared, 2).size(), 2);
        const QString chat = appSourceId(shared, QStringLiteral("Tavern Chat"));
        const QString jukebox = appSourceId(shared, QStringLiteral("Jukebox"));
        QStringList listed;
        for (const QVariant &entry :
             callHost(messenger, recorder, QStringLiteral("listAppAudioSources")).toList())
            listed.append(entry.toMap().value(QStringLiteral("id")).toString());
        QCOMPARE(listed, (QStringList{jukebox, chat}));

        const std::vector<float> samples =
            record(messenger, startArguments(QStringLiteral("rec-shared"), appMode, chat), 2);
        QVERIFY2(samples.size() >= 3 * samplesPerSecond, qPrintable(QString::number(samples.size())));
        const double heard = medianLevel(samples, chatTone);
        const double other = loudestLevel(samples, otherTone);
        // Heard plainly, the other not at all (below -50 dBFS in every window).
        QVERIFY2(heard > 0.2 && other < 0.003,
                 qPrintable(QStringLiteral("chosen %1, other %2").arg(heard).arg(other)));
    }

    // The input devices are listed with the server's descriptions, the default marked and no monitor among
    // them; the chosen one is what a recording takes, and a chosen device that is gone is refused, never
    // replaced by another unannounced.
    void listsAndTakesTheChosenMicrophone_data() { addServerRows(); }

    void listsAndTakesTheChosenMicrophone() {
        QFETCH(Kind, server);
        const auto sound = startPrivateSoundServer(server, true);
        if (!sound)
            return;
        constexpr double headsetTone = 1500.0;
        QVERIFY(sound->addOtherInput(QStringLiteral("headset"), QStringLiteral("Tavern Headset"), headsetTone,
                                     micLevel));
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        QStringList defaults;
        QString headset;
        int inputs = 0;
        const QVariant reply = callHost(messenger, recorder, QStringLiteral("listInputDevices"));
        for (const QVariant &entry : reply.toList()) {
            const QVariantMap device = entry.toMap();
            const QString id = device.value(QStringLiteral("id")).toString();
            QVERIFY2(!id.endsWith(QStringLiteral(".monitor")), qPrintable(id));
            ++inputs;
            if (device.value(QStringLiteral("isDefault")).toBool())
                defaults.append(id);
            // The server's own description; the name it gives the source may carry a suffix of its own.
            if (device.value(QStringLiteral("description")).toString() == QStringLiteral("Tavern Headset"))
                headset = id;
        }
        QCOMPARE(inputs, 2);
        QCOMPARE(defaults, QStringList{QStringLiteral("mic")});
        QVERIFY2(!headset.isEmpty(), qPrintable(reply.toString()));

        QVariantMap arguments = startArguments(QStringLiteral("rec-headset"), micOnlyMode);
        arguments.insert(QStringLiteral("microphoneId"), headset);
        const std::vector<float> samples = record(messenger, arguments, 2);
        QVERIFY2(samples.size() >= 3 * samplesPerSecond, qPrintable(QString::number(samples.size())));
        const double chosen = medianLevel(samples, headsetTone);
        // The default device's tone, had it been taken instead, would stand at 0.3 in every window.
        const double other = medianLevel(samples, micTone);
        QVERIFY2(chosen > 0.2 && other < 0.003,
                 qPrintable(QStringLiteral("chosen %1, default %2").arg(chosen).arg(other)));

        arguments = startArguments(QStringLiteral("rec-gone"), micOnlyMode);
        arguments.insert(QStringLiteral("microphoneId"), QStringLiteral("unplugged"));
        QString message;
        QCOMPARE(hostErrorCode(messenger, recorder, QStringLiteral("startRecording"), arguments, &message),
                 QStringLiteral("MICROPHONE_UNAVAILABLE"));
        QCOMPARE(message, QStringLiteral("The chosen microphone is not connected. Connect it, or choose "
                                         "another in the settings menu, and try again."));
    }

    // Without a server there is nothing to list, and the host says why in the user's words.
    void listsNoInputWithoutAServer_data() { addServerRows(); }

    void listsNoInputWithoutAServer() {
        QFETCH(Kind, server);
        const auto sound = startPrivateSoundServer(server, true);
        if (!sound)
            return;
        sound->stopDaemons();
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        QString message;
        QVERIFY(
            !hostErrorCode(messenger, recorder, QStringLiteral("listInputDevices"), {}, &message).isEmpty());
        QCOMPARE(message, PulseClient::notRunningReason());
    }

    // The server goes away mid-recording. Back within the limit: one recording that goes on in the next
    // segment, with the tone before and after the gap. Away for longer: the recording ends as interrupted,
    // keeping what was captured before the loss.
    void holdsTheRecordingWhileTheServerIsAway_data() {
        QTest::addColumn<Kind>("server");
        QTest::addColumn<bool>("comesBack");
        for (const Kind kind : {Kind::PulseAudio, Kind::PipeWire}) {
            const QString name = PrivateSoundServer::nameOf(kind);
            QTest::newRow(qPrintable(name + QStringLiteral(", restarted"))) << kind << true;
            QTest::newRow(qPrintable(name + QStringLiteral(", gone for good"))) << kind << false;
        }
    }

    void holdsTheRecordingWhileTheServerIsAway() {
        QFETCH(Kind, server);
        QFETCH(bool, comesBack);
        const auto sound = startPrivateSoundServer(server, true);
        if (!sound)
            return;
        // Long enough for the restart below on a loaded machine, short enough to see it pass.
        qputenv("QUILLMARCH_RECONNECT_LIMIT_SECONDS", comesBack ? "30" : "2");
        const auto restoreLimit = qScopeGuard([] { qunsetenv("QUILLMARCH_RECONNECT_LIMIT_SECONDS"); });
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        EventLog log(messenger, events);
        callHost(messenger, recorder, QStringLiteral("startRecording"),
                 startArguments(QStringLiteral("rec-away"), micOnlyMode));
        QVERIFY(
            QTest::qWaitFor([&] { return log.ofType(QStringLiteral("segment_sealed")).size() >= 1; }, 30000));
        sound->stopDaemons();
        QVERIFY(log.waitFor(QStringLiteral("capture_suspended"), 15000));
        QCOMPARE(log.ofType(QStringLiteral("capture_suspended"))
                     .first()
                     .value(QStringLiteral("reason"))
                     .toString(),
                 QStringLiteral("sound_server"));

        if (!comesBack) {
            QVERIFY(log.waitFor(QStringLiteral("interrupted"), 30000));
            const QList<QVariantMap> milestones = log.milestones();
            QCOMPARE(typesOf(milestones).filter(QStringLiteral("capture_")),
                     QStringList{QStringLiteral("capture_suspended")});
            QCOMPARE(typesOf(milestones).last(), QStringLiteral("interrupted"));
            const QString reason = milestones.last().value(QStringLiteral("reason")).toString();
            QVERIFY2(reason.startsWith(QStringLiteral("The microphone stopped delivering audio: ")),
                     qPrintable(reason));
            const QList<QVariantMap> sealed = log.ofType(QStringLiteral("segment_sealed"));
            QCOMPARE(indexesOf(sealed).first(), 0);
            QVERIFY2(medianLevel(samplesOf(sealed.first()), micTone) > 0.2, "the audio before the loss");
            return;
        }

        QString why;
        QVERIFY2(sound->startAgain(&why), qPrintable(why));
        QVERIFY(log.waitFor(QStringLiteral("capture_resumed"), 30000));
        const int sealedAtResume = int(log.ofType(QStringLiteral("segment_sealed")).size());
        QVERIFY(QTest::qWaitFor(
            [&] { return log.ofType(QStringLiteral("segment_sealed")).size() >= sealedAtResume + 1; },
            30000));
        callHost(messenger, recorder, QStringLiteral("stopRecording"));
        QVERIFY(log.waitFor(QStringLiteral("stopped"), 10000));

        const QList<QVariantMap> milestones = log.milestones();
        const QStringList types = typesOf(milestones);
        QCOMPARE(types.filter(QStringLiteral("capture_")),
                 (QStringList{QStringLiteral("capture_suspended"), QStringLiteral("capture_resumed")}));
        QVERIFY2(!types.contains(QStringLiteral("interrupted")), qPrintable(types.join(u',')));
        QCOMPARE(types.last(), QStringLiteral("stopped"));
        const QVariantMap resumed = log.ofType(QStringLiteral("capture_resumed")).first();
        QCOMPARE(resumed.value(QStringLiteral("reason")).toString(), QStringLiteral("sound_server"));
        QVERIFY2(resumed.value(QStringLiteral("gapMs")).toLongLong() > 0,
                 qPrintable(resumed.value(QStringLiteral("gapMs")).toString()));

        // One run of segment numbers across the gap, and audio on both sides of it.
        const QList<QVariantMap> sealed = log.ofType(QStringLiteral("segment_sealed"));
        QList<qint64> expected;
        for (qsizetype i = 0; i < sealed.size(); ++i)
            expected.append(i);
        QCOMPARE(indexesOf(sealed), expected);
        const QList<QVariantMap> after = sealedAfter(log, QStringLiteral("capture_resumed"));
        QVERIFY(!after.isEmpty());
        QVERIFY2(medianLevel(samplesOf(sealed.first()), micTone) > 0.2, "the audio before the gap");
        QVERIFY2(medianLevel(samplesOf(after.first()), micTone) > 0.2, "the audio after the gap");
    }

    // A server that hangs (stopped where it stands) while the real program records from it: a stop right
    // away, a stop once the recorder has taken the silence for a gap (its clock holds), or a logout. The
    // stop finishes within the two seconds a stop may take, with what was captured up to the hang sealed;
    // the status (and so the window, on the same event loop) keeps answering; the program ends in order on
    // SIGTERM within its deadline. Each bound adds what an answer from a recorder that is well takes here
    // (the command's own start-up), measured first.
    void aHungServerFreezesNothing_data() {
        QTest::addColumn<Kind>("server");
        QTest::addColumn<Ending>("ending");
        for (const Kind kind : {Kind::PulseAudio, Kind::PipeWire}) {
            const QString name = PrivateSoundServer::nameOf(kind);
            QTest::newRow(qPrintable(name + QStringLiteral(", stopped at once")))
                << kind << Ending::stopAtOnce;
            QTest::newRow(qPrintable(name + QStringLiteral(", stopped in the gap")))
                << kind << Ending::stopInTheGap;
            QTest::newRow(qPrintable(name + QStringLiteral(", logout"))) << kind << Ending::logout;
        }
    }

    void aHungServerFreezesNothing() {
        QFETCH(Kind, server);
        QFETCH(Ending, ending);
        const auto sound = startPrivateSoundServer(server, true);
        if (!sound)
            return;
        // Whatever fails below, the daemons go on, so that they can be ended.
        const auto wake = qScopeGuard([&] { sound->setHung(false); });
        DevServiceFixture service;
        RecorderHome home(service);
        home.environment().remove(QStringLiteral("QUILLMARCH_MIC_SOURCE"));
        // In the sanitizer tree the program leaves textures of its window to the exit, which the leak
        // checker would turn into the exit status this test reads; the host's own leaks are checked by the
        // tests that run it in their process.
        const QString sanitizer = home.environment().value(QStringLiteral("ASAN_OPTIONS"));
        if (!sanitizer.isEmpty())
            home.environment().insert(QStringLiteral("ASAN_OPTIONS"),
                                      sanitizer + QStringLiteral(":detect_leaks=0"));
        QVERIFY(home.writeSession(service.token()));
        QVERIFY(home.startRecorder());
        QTRY_VERIFY_WITH_TIMEOUT(
            statusOf(home).value_or(Json::object()).value("campaignId", Json()).is_string(), 60'000);
        QElapsedTimer clock;
        qint64 answerMs = 0;
        for (int i = 0; i < 2; ++i) {
            clock.start();
            QVERIFY(statusOf(home));
            answerMs = std::max(answerMs, clock.elapsed());
        }

        const RecorderHome::Run started = home.runRecorder({QStringLiteral("--start")});
        QVERIFY2(started.exitCode == 0, started.standardError.constData());
        QElapsedTimer recorded;
        recorded.start();
        // Half a second into the second segment: the first one is sealed, and the second holds audio.
        QVERIFY(QTest::qWaitFor(
            [&] {
                const std::optional<Json> now = statusOf(home);
                return now && now->value("durationMs", qint64(0)) >= 2500;
            },
            30'000));
        QCOMPARE(segmentFilesBelow(home.path()).size(), 2);
        sound->setHung(true);
        const qint64 recordedMs = recorded.elapsed();

        if (ending == Ending::stopInTheGap) {
            // The clock holds once the silence is taken for a gap; the status answers all the while.
            qint64 shown = -1;
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             const std::optional<Json> now = statusOf(home, 10'000);
                             if (!now)
                                 return false;
                             const qint64 before = shown;
                             shown = now->value("durationMs", qint64(-1));
                             return shown > 0 && shown == before &&
                                    recordingStatusOf(*now) == QLatin1String("RECORDING");
                         },
                         30'000),
                     "the clock did not hold");
        }

        if (ending != Ending::logout) {
            clock.start();
            const RecorderHome::Run stopped = home.runRecorder({QStringLiteral("--stop")}, 60'000);
            const qint64 stopMs = clock.elapsed();
            QVERIFY2(stopped.exitCode == 0, stopped.standardError.constData());
            QVERIFY2(stopMs <= 2000 + answerMs,
                     qPrintable(
                         QStringLiteral("the stop took %1 ms (an answer %2 ms)").arg(stopMs).arg(answerMs)));

            clock.start();
            const std::optional<Json> after = statusOf(home, 60'000);
            const qint64 statusMs = clock.elapsed();
            QVERIFY(after);
            QVERIFY2(
                statusMs <= 1000 + answerMs,
                qPrintable(
                    QStringLiteral("the status took %1 ms (an answer %2 ms)").arg(statusMs).arg(answerMs)));
            QCOMPARE(recordingStatusOf(*after), QStringLiteral("STOPPED"));
        }

        QProcess *recorder = home.recorder();
        clock.start();
        QCOMPARE(::kill(pid_t(recorder->processId()), SIGTERM), 0);
        QVERIFY(recorder->waitForFinished(60'000));
        const qint64 exitMs = clock.elapsed();
        const QByteArray output = home.recorderOutput();
        QVERIFY2(recorder->exitStatus() == QProcess::NormalExit && recorder->exitCode() == 0,
                 output.constData());
        QVERIFY2(output.contains("received SIGTERM") && !output.contains("did not finish in time"),
                 output.constData());
        // The orderly exit's own deadline is five seconds.
        QVERIFY2(
            exitMs <= 5000 + answerMs,
            qPrintable(QStringLiteral("the exit took %1 ms (an answer %2 ms)").arg(exitMs).arg(answerMs)));

        // Everything captured up to the hang is in sealed files (finished, with no fragment left), the tone
        // in them up to their end.
        std::vector<float> all;
        for (const QString &file : segmentFilesBelow(home.path())) {
            QVERIFY2(!topLevelBoxes(file).contains(QStringLiteral("moof")), qPrintable(file));
            const std::vector<float> samples = decodedSamples(file);
            QVERIFY2(!samples.empty(), qPrintable(file));
            all.insert(all.end(), samples.begin(), samples.end());
        }
        QVERIFY2(medianLevel(all, micTone) > 0.2, qPrintable(QString::number(medianLevel(all, micTone))));
        const std::size_t tail = samplesPerSecond / 10;
        QVERIFY(all.size() > tail);
        const double atTheEnd = toneAmplitude(all, micTone, all.size() - tail, tail);
        QVERIFY2(atTheEnd > 0.2, qPrintable(QString::number(atTheEnd)));
        // Less what the source held when the server stopped.
        const double decodedMs = 1000.0 * double(all.size()) / double(samplesPerSecond);
        QVERIFY2(decodedMs >= double(recordedMs) - 1000.0,
                 qPrintable(QStringLiteral("%1 ms sealed of %2 ms recorded").arg(decodedMs).arg(recordedMs)));
    }

    // With an application, the tap follows the server's restart: the application that plays again on the
    // new server is recorded again, and one that does not come back is reported lost.
    void reattachesTheApplicationAfterARestart_data() {
        QTest::addColumn<Kind>("server");
        QTest::addColumn<bool>("appReturns");
        QTest::newRow("PulseAudio, the application plays again") << Kind::PulseAudio << true;
        QTest::newRow("PulseAudio, the application is gone") << Kind::PulseAudio << false;
    }

    void reattachesTheApplicationAfterARestart() {
        QFETCH(Kind, server);
        QFETCH(bool, appReturns);
        const auto sound = startPrivateSoundServer(server, true);
        if (!sound)
            return;
        qputenv("QUILLMARCH_RECONNECT_LIMIT_SECONDS", "30");
        const auto restoreLimit = qScopeGuard([] { qunsetenv("QUILLMARCH_RECONNECT_LIMIT_SECONDS"); });
        TemporaryDataHome home;
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        // A claimed process id keeps the application's source id when a new process plays for it.
        constexpr qint64 claimed = 626262;
        const QString chat = QStringLiteral("Tavern Chat");
        sound->startApp(chat, {chatTone}, {}, claimed);
        QCOMPARE(sound->streamsOf(claimed, 1).size(), 1);
        EventLog log(messenger, events);
        callHost(messenger, recorder, QStringLiteral("startRecording"),
                 startArguments(QStringLiteral("rec-app-away"), appMode, appSourceId(claimed, chat)));
        QVERIFY(
            QTest::qWaitFor([&] { return log.ofType(QStringLiteral("segment_sealed")).size() >= 1; }, 30000));
        sound->stopDaemons();
        QVERIFY(log.waitFor(QStringLiteral("capture_suspended"), 15000));
        // Without a microphone the recorder cannot reconnect yet: the application is back first, or not.
        QString why;
        QVERIFY2(sound->startAgain(&why, false), qPrintable(why));
        if (appReturns) {
            sound->startApp(chat, {chatTone}, {}, claimed);
            QCOMPARE(sound->streamsOf(claimed, 1).size(), 1);
        }
        QVERIFY(sound->addMicrophone(micLevel));
        QVERIFY(log.waitFor(QStringLiteral("capture_resumed"), 30000));
        if (!appReturns) {
            QVERIFY2(log.waitFor(QStringLiteral("source_lost"), 15000),
                     qPrintable(typesOf(log.milestones()).join(u',')));
        } else {
            const int sealedAtResume = int(log.ofType(QStringLiteral("segment_sealed")).size());
            QVERIFY(QTest::qWaitFor(
                [&] { return log.ofType(QStringLiteral("segment_sealed")).size() >= sealedAtResume + 1; },
                30000));
        }
        callHost(messenger, recorder, QStringLiteral("stopRecording"));
        QVERIFY(log.waitFor(QStringLiteral("stopped"), 10000));
        const QStringList types = typesOf(log.milestones());
        QVERIFY2(!types.contains(QStringLiteral("interrupted")), qPrintable(types.join(u',')));
        QCOMPARE(types.contains(QStringLiteral("source_lost")), !appReturns);
        const QList<QVariantMap> sealed = log.ofType(QStringLiteral("segment_sealed"));
        QVERIFY2(medianLevel(samplesOf(sealed.first()), chatTone) > 0.2, "the application before the gap");
        if (appReturns) {
            const QList<QVariantMap> after = sealedAfter(log, QStringLiteral("capture_resumed"));
            QVERIFY(!after.isEmpty());
            QVERIFY2(medianLevel(samplesOf(after.first()), chatTone) > 0.2, "the application after the gap");
        }
    }
};

QTEST_GUILESS_MAIN(LinuxSoundServersTest)
#include "test_linux_sound_servers.moc"
