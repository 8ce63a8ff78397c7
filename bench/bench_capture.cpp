// Records a speech-like signal through the Linux host (the real capture pipeline, 10-second segments,
// sealing with digests) and reports the host's CPU use as a percentage of one core, next to bare
// gst-launch-1.0 pipelines doing the same work from the same input, started alongside:
//
//   1. microphone only: the host, a bare pipeline with the host's encoder and segmenting, and a bare
//      pipeline with the encoder the host used before (avenc_aac, default coder), all at once;
//   2. microphone plus application audio: the host against a private PulseAudio daemon in which a fake
//      application plays the same speech (skipped, with the reason, when no daemon can be started), then
//      the same against a private PipeWire with its PulseAudio server.
//
//   3. wake-ups: the real recorder with its window minimised, recording its test tone, against a bare
//      `audiotestsrc is-live=true ! voaacenc ! mp4mux` pipeline started alongside (wakeup_comparison.h).
//
//   bench_capture [seconds] [--wakeups-only]      (60 by default, for each of the three parts)
//
// Last line: cpu_percent=<mic only> realtime=<recorded seconds per wall second> app_cpu_percent=<mic + app>
// encoder_ratio=<mic-only host / pipeline with the earlier encoder> host_ratio=<mic-only host / pipeline
// with the same encoder> pipewire_cpu_ratio=<mic + app on PipeWire / on PulseAudio> wakeups_ratio=<context
// switches a second of the recorder with its window minimised / of the bare pipeline>. Targets: cpu_percent
// <= 3, realtime between 0.98 and 1.02, encoder_ratio <= 0.6, host_ratio <= 1.1, app_cpu_percent <= 1.5 x
// cpu_percent, pipewire_cpu_ratio <= 1.2, wakeups_ratio <= 1.2.

#include "hosts/private_sound_server.h"
#include "linux_host/gst_support.h"
#include "linux_host/recorder_channel.h"
#include "platform/host_messenger.h"
#include "process_usage.h"
#include "support/wav_file.h"
#include "wakeup_comparison.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtEndian>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>

using namespace quillmarch;
using namespace quillmarch::linux_host;
using namespace quillmarch::testing;

namespace {

constexpr int rate = 48000;
constexpr char segmentNanoseconds[] = "10000000000";

// Voiced syllables on a gliding pitch with shifting vowel formants, consonant noise between them and
// pauses between phrases: an encoder works on it much as on speech, without a speech synthesiser.
void writeSpeechLikeWav(const QString &path, double seconds) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const qint64 frames = qint64(seconds * rate);
    QByteArray samples(frames * 2, '\0');
    const double formants[][3] = {
        {730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}, {530, 1840, 2480}, {570, 840, 2410}};
    qint64 i = 0;
    double phase = 0.0;
    while (i < frames) {
        const int syllables = 4 + int(unit(random) * 6);
        for (int s = 0; s < syllables && i < frames; ++s) {
            const double *formant = formants[int(unit(random) * 5) % 5];
            const qint64 voiced = qint64((0.12 + 0.15 * unit(random)) * rate);
            const double pitchFrom = 100 + 90 * unit(random);
            const double pitchTo = 100 + 90 * unit(random);
            for (qint64 n = 0; n < voiced && i < frames; ++n, ++i) {
                const double t = double(n) / double(voiced);
                const double pitch = pitchFrom + (pitchTo - pitchFrom) * t;
                phase += 2.0 * M_PI * pitch / rate;
                double value = 0.0;
                for (int k = 1; k * pitch < 4000.0; ++k) {
                    double gain = 0.0;
                    for (const double f : {formant[0], formant[1], formant[2]})
                        gain += 1.0 / (1.0 + std::pow((k * pitch - f) / 120.0, 2.0));
                    value += gain * std::sin(k * phase) / k;
                }
                value *= 0.25 * std::sin(M_PI * t);
                qToLittleEndian<qint16>(qint16(std::lround(std::clamp(value, -1.0, 1.0) * 32000.0)),
                                        samples.data() + i * 2);
            }
            const qint64 consonant = qint64((0.03 + 0.05 * unit(random)) * rate);
            for (qint64 n = 0; n < consonant && i < frames; ++n, ++i)
                qToLittleEndian<qint16>(qint16((unit(random) - 0.5) * 3000.0), samples.data() + i * 2);
        }
        i += qint64((0.25 + 0.4 * unit(random)) * rate);
    }
    writeWav(path, samples, rate, 1);
}

// A bare pipeline: the WAV paced in real time, 48 kHz mono, the given encoder, 10-second segments
// written like the host writes them (fragments while open, every write straight to the kernel).
QStringList barePipeline(const QString &wav, const QString &pattern, const QStringList &encoder) {
    QStringList arguments{QStringLiteral("-q"),
                          QStringLiteral("splitmuxsink"),
                          QStringLiteral("name=segments"),
                          QStringLiteral("muxer=mp4mux"),
                          QStringLiteral("muxer::fragment-duration=1000"),
                          QStringLiteral("muxer::fragment-mode=first-moov-then-finalise"),
                          QStringLiteral("sink=filesink"),
                          QStringLiteral("sink::buffer-mode=unbuffered"),
                          QStringLiteral("max-size-time=%1").arg(QLatin1String(segmentNanoseconds)),
                          QStringLiteral("location=") + pattern,
                          QStringLiteral("filesrc"),
                          QStringLiteral("location=") + wav,
                          QStringLiteral("!"),
                          QStringLiteral("wavparse"),
                          QStringLiteral("!"),
                          QStringLiteral("clocksync"),
                          QStringLiteral("!"),
                          QStringLiteral("audioconvert"),
                          QStringLiteral("!"),
                          QStringLiteral("audioresample"),
                          QStringLiteral("!"),
                          QStringLiteral("audio/x-raw,rate=48000,channels=1"),
                          QStringLiteral("!")};
    arguments << encoder << QStringLiteral("!") << QStringLiteral("segments.audio_0");
    return arguments;
}

// A child pipeline whose CPU time is taken over the same span as the host's.
class Reference {
public:
    Reference(const QString &launcher, const QStringList &arguments) { m_process.start(launcher, arguments); }
    ~Reference() {
        m_process.kill();
        m_process.waitForFinished();
    }
    void markStart() {
        m_clock.start();
        m_startCpu = bench::processCpuSeconds(m_process.processId());
    }
    void markEnd() {
        const auto endCpu = bench::processCpuSeconds(m_process.processId());
        if (m_startCpu && endCpu && m_clock.isValid())
            m_percent = 100.0 * (*endCpu - *m_startCpu) / (double(m_clock.nsecsElapsed()) / 1e9);
    }
    std::optional<double> percent() const { return m_percent; }

private:
    QProcess m_process;
    QElapsedTimer m_clock;
    std::optional<double> m_startCpu;
    std::optional<double> m_percent;
};

struct Result {
    double cpuSeconds = 0;
    // The span over which the CPU time was taken: from the start call until the final events are out.
    double measuredSeconds = 0;
    // From the moment capture was running to the stop call.
    double captureSeconds = 0;
    double recordedSeconds = 0;
    int segments = 0;
    int sourceLost = 0;
    bool stopped = false;
    double percent() const { return measuredSeconds > 0 ? 100.0 * cpuSeconds / measuredSeconds : 0.0; }
};

QCoro::Task<void> record(HostMessenger &messenger, QVariantMap arguments, int seconds, Result &result,
                         std::function<void()> onCapturing) {
    const MethodChannel channel(messenger, QString::fromLatin1(recorderChannelName));
    const QString start = QStringLiteral("startRecording");
    const QString stop = QStringLiteral("stopRecording");
    QTimer span;
    span.setSingleShot(true);
    span.setTimerType(Qt::PreciseTimer);

    const double cpuBefore = bench::cpuSeconds(RUSAGE_SELF);
    QElapsedTimer measured;
    measured.start();
    co_await channel.invoke(start, arguments);
    QElapsedTimer capture;
    capture.start();
    onCapturing();
    span.start(std::chrono::seconds(seconds));
    co_await span;
    co_await channel.invoke(stop);
    result.captureSeconds = double(capture.nsecsElapsed()) / 1e9;
    // The CPU used until the final events are out is the host's too.
    QTimer poll;
    poll.setInterval(std::chrono::milliseconds(10));
    poll.start();
    while (!result.stopped)
        co_await poll;
    result.cpuSeconds = bench::cpuSeconds(RUSAGE_SELF) - cpuBefore;
    result.measuredSeconds = double(measured.nsecsElapsed()) / 1e9;
}

// Records once through a fresh host; false when the recording failed.
bool runHost(QCoreApplication &app, QVariantMap arguments, int seconds, Result &result,
             std::function<void()> onCapturing) {
    HostMessenger messenger;
    RecorderChannel recorder(messenger);
    QObject::connect(messenger.eventSink(QString::fromLatin1(recorderEventChannelName)),
                     &EventSink::eventSent, &app, [&result](const QVariant &event) {
                         const QVariantMap map = event.toMap();
                         const QString type = map.value(QStringLiteral("type")).toString();
                         if (type == QLatin1String("segment_sealed")) {
                             result.recordedSeconds +=
                                 map.value(QStringLiteral("durationMs")).toDouble() / 1000.0;
                             ++result.segments;
                         }
                         if (type == QLatin1String("source_lost"))
                             ++result.sourceLost;
                         if (type == QLatin1String("stopped"))
                             result.stopped = true;
                     });
    bool failed = false;
    auto running = [&]() -> QCoro::Task<void> {
        try {
            co_await record(messenger, arguments, seconds, result, onCapturing);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "bench_capture: %s\n", error.what());
            failed = true;
        }
        QCoreApplication::quit();
    }();
    app.exec();
    return !failed;
}

QString optionalFigure(std::optional<double> value) {
    return value ? QString::number(*value, 'f', 2) : QStringLiteral("n/a");
}

void printWakeups(const bench::WakeupFigures &wakeups) {
    std::printf("recorder, window minimised, test tone: %.1f context switches a second, cpu_percent=%.2f; "
                "bare gst-launch-1.0 alongside: %.1f, cpu_percent=%.2f; cpu_ratio=%.2f\n",
                wakeups.recorderSwitchesPerSecond, wakeups.recorderCpuPercent, wakeups.bareSwitchesPerSecond,
                wakeups.bareCpuPercent, wakeups.cpuRatio());
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    const bool wakeupsOnly = arguments.contains(QStringLiteral("--wakeups-only"));
    int seconds = 60;
    for (const QString &argument : arguments) {
        if (!argument.startsWith(QLatin1String("--")))
            seconds = argument.toInt();
    }
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: bench_capture [seconds] [--wakeups-only]\n");
        return 64;
    }
    if (wakeupsOnly) {
        QString why;
        const std::optional<bench::WakeupFigures> wakeups = bench::compareWakeups(seconds, &why);
        if (!wakeups) {
            std::fprintf(stderr, "bench_capture: %s\n", qPrintable(why));
            return 1;
        }
        printWakeups(*wakeups);
        std::printf("wakeups_ratio=%.2f\n", wakeups->ratio());
        return 0;
    }
    // Everything the host writes goes to a folder of its own, never into the real home.
    QTemporaryDir dataHome;
    qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
    qputenv("QUILLMARCH_SEGMENT_SECONDS", "10");
    const QString speech = dataHome.filePath(QStringLiteral("speech.wav"));
    writeSpeechLikeWav(speech, seconds + 15.0);
    qputenv("QUILLMARCH_MIC_SOURCE", (QStringLiteral("file:") + speech).toUtf8());
    // Loaded once when the host is registered at start-up, not per recording.
    ensureGStreamer();

    // First the microphone alone, with both bare pipelines running alongside.
    const QString launcher = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
    std::unique_ptr<Reference> sameEncoder;
    std::unique_ptr<Reference> earlierEncoder;
    if (!launcher.isEmpty()) {
        sameEncoder = std::make_unique<Reference>(
            launcher, barePipeline(speech, dataHome.filePath(QStringLiteral("same-%05d.m4a")),
                                   {QStringLiteral("voaacenc"), QStringLiteral("bitrate=96000")}));
        earlierEncoder = std::make_unique<Reference>(
            launcher, barePipeline(speech, dataHome.filePath(QStringLiteral("earlier-%05d.m4a")),
                                   {QStringLiteral("avenc_aac"), QStringLiteral("bitrate=96000")}));
    }
    Result micOnly;
    const QVariantMap micArguments{{QStringLiteral("recordingId"), QStringLiteral("bench-mic")},
                                   {QStringLiteral("captureMode"), QStringLiteral("MIC_ONLY")}};
    const bool micRecorded = runHost(app, micArguments, seconds, micOnly, [&] {
        // The pipelines have started meanwhile; their start-up is not part of the comparison.
        if (sameEncoder) {
            sameEncoder->markStart();
            earlierEncoder->markStart();
        }
    });
    if (sameEncoder) {
        sameEncoder->markEnd();
        earlierEncoder->markEnd();
    }
    if (!micRecorded)
        return 1;
    const double realtime = micOnly.recordedSeconds / micOnly.captureSeconds;
    std::printf("host, microphone only: %.2f s of audio in %d segments for %.2f s of capture; %.2f s of CPU "
                "over %.2f s: cpu_percent=%.2f\n",
                micOnly.recordedSeconds, micOnly.segments, micOnly.captureSeconds, micOnly.cpuSeconds,
                micOnly.measuredSeconds, micOnly.percent());
    const std::optional<double> samePercent = sameEncoder ? sameEncoder->percent() : std::nullopt;
    const std::optional<double> earlierPercent = earlierEncoder ? earlierEncoder->percent() : std::nullopt;
    std::printf("bare gst-launch-1.0, same source, voaacenc and segmenting: cpu_percent=%s\n",
                qPrintable(optionalFigure(samePercent)));
    std::printf("bare gst-launch-1.0, same source and segmenting, avenc_aac default coder: cpu_percent=%s\n",
                qPrintable(optionalFigure(earlierPercent)));
    sameEncoder.reset();
    earlierEncoder.reset();

    // Then the microphone plus a fake application playing the same speech into a private sound server:
    // PulseAudio, then PipeWire with its PulseAudio server.
    const auto withApplication = [&](PrivateSoundServer::Kind kind) -> std::optional<double> {
        const QString serverName = PrivateSoundServer::nameOf(kind);
        PrivateSoundServer server(kind);
        QString why;
        if (!server.start(&why)) {
            std::printf("host, microphone + application on %s: skipped: %s\n", qPrintable(serverName),
                        qPrintable(why));
            return std::nullopt;
        }
        std::optional<double> percent;
        QProcess chat;
        chat.start(launcher,
                   {QStringLiteral("-q"), QStringLiteral("filesrc"), QStringLiteral("location=") + speech,
                    QStringLiteral("!"), QStringLiteral("wavparse"), QStringLiteral("!"),
                    QStringLiteral("audioconvert"), QStringLiteral("!"), QStringLiteral("pulsesink"),
                    QStringLiteral("client-name=Bench Chat")});
        if (server.streamsOf(chat.processId(), 1).isEmpty()) {
            std::printf("host, microphone + application on %s: skipped: the fake application did not play\n",
                        qPrintable(serverName));
        } else {
            Result withApp;
            const QVariantMap appArguments{
                {QStringLiteral("recordingId"), QStringLiteral("bench-app-%1").arg(serverName.toLower())},
                {QStringLiteral("captureMode"), QStringLiteral("MIC_PLUS_APP_AUDIO")},
                {QStringLiteral("sourceId"), appSourceId(chat.processId(), QStringLiteral("Bench Chat"))}};
            if (runHost(app, appArguments, seconds, withApp, [] {})) {
                percent = withApp.percent();
                std::printf("host, microphone + application on %s: %.2f s of audio in %d segments; %.2f s of "
                            "CPU over %.2f s: cpu_percent=%.2f (source_lost %d times)\n",
                            qPrintable(serverName), withApp.recordedSeconds, withApp.segments,
                            withApp.cpuSeconds, withApp.measuredSeconds, *percent, withApp.sourceLost);
            }
        }
        chat.kill();
        chat.waitForFinished();
        return percent;
    };
    const std::optional<double> appPercent = withApplication(PrivateSoundServer::Kind::PulseAudio);
    const std::optional<double> pipeWirePercent = withApplication(PrivateSoundServer::Kind::PipeWire);
    std::optional<double> pipeWireRatio;
    if (appPercent && pipeWirePercent && *appPercent > 0)
        pipeWireRatio = *pipeWirePercent / *appPercent;

    QString whyNoWakeups;
    const std::optional<bench::WakeupFigures> wakeups = bench::compareWakeups(seconds, &whyNoWakeups);
    if (wakeups) {
        printWakeups(*wakeups);
    } else {
        std::printf("wake-ups: skipped: %s\n", qPrintable(whyNoWakeups));
    }

    const auto ratio = [&](std::optional<double> reference) -> std::optional<double> {
        if (!reference || *reference <= 0)
            return std::nullopt;
        return micOnly.percent() / *reference;
    };
    std::printf("cpu_percent=%.2f realtime=%.3f app_cpu_percent=%s encoder_ratio=%s host_ratio=%s "
                "pipewire_cpu_ratio=%s wakeups_ratio=%s\n",
                micOnly.percent(), realtime, qPrintable(optionalFigure(appPercent)),
                qPrintable(optionalFigure(ratio(earlierPercent))),
                qPrintable(optionalFigure(ratio(samePercent))), qPrintable(optionalFigure(pipeWireRatio)),
                qPrintable(optionalFigure(wakeups ? std::optional(wakeups->ratio()) : std::nullopt)));
    return 0;
}
