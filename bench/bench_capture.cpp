// Records a test tone through the Linux host (the real capture pipeline, 10-second segments, sealing with
// digests) and reports the host's CPU use as a percentage of one core, next to the same encoding done by a
// bare gst-launch-1.0 pipeline running alongside as the reference.
//
//   bench_capture [seconds]      (60 by default)
//
// Last line: cpu_percent=<n> realtime=<recorded seconds per wall second>. Targets: cpu_percent <= 3,
// realtime between 0.98 and 1.02.

#include "linux_host/gst_support.h"
#include "linux_host/recorder_channel.h"
#include "platform/host_messenger.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

using namespace quillmarch;
using namespace quillmarch::linux_host;

namespace {

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

QVariantMap startArguments() {
    return {{QStringLiteral("recordingId"), QStringLiteral("bench-capture")},
            {QStringLiteral("captureMode"), QStringLiteral("MIC_ONLY")}};
}

struct Result {
    double cpuSeconds = 0;
    // The span over which the CPU time was taken: from the start call until the final events are out.
    double measuredSeconds = 0;
    // From the moment capture was running to the stop call.
    double captureSeconds = 0;
    double recordedSeconds = 0;
    int segments = 0;
    bool stopped = false;
};

QCoro::Task<void> record(HostMessenger &messenger, int seconds, Result &result) {
    const MethodChannel channel(messenger, QString::fromLatin1(recorderChannelName));
    const QString start = QStringLiteral("startRecording");
    const QString stop = QStringLiteral("stopRecording");
    const QVariantMap arguments = startArguments();
    QTimer span;
    span.setSingleShot(true);
    span.setTimerType(Qt::PreciseTimer);

    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    QElapsedTimer measured;
    measured.start();
    co_await channel.invoke(start, arguments);
    QElapsedTimer capture;
    capture.start();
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
    result.cpuSeconds = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    result.measuredSeconds = double(measured.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 60;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: bench_capture [seconds]\n");
        return 64;
    }
    // Everything the host writes goes to a folder of its own, never into the real home.
    QTemporaryDir dataHome;
    qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
    qputenv("QUILLMARCH_MIC_SOURCE", "test-tone");
    qputenv("QUILLMARCH_SEGMENT_SECONDS", "10");

    // The reference: the same source, rate, encoder and segmenting, without the host around it.
    QProcess reference;
    const QString launcher = QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0"));
    if (!launcher.isEmpty()) {
        const QString pattern = dataHome.filePath(QStringLiteral("reference-%05d.m4a"));
        // 100 ms buffers like the host's test tone; the muxer's defaults (no fragments while open).
        reference.start(launcher,
                        {QStringLiteral("-q"), QStringLiteral("splitmuxsink"),
                         QStringLiteral("name=segments"), QStringLiteral("max-size-time=10000000000"),
                         QStringLiteral("location=") + pattern, QStringLiteral("audiotestsrc"),
                         QStringLiteral("is-live=true"), QStringLiteral("samplesperbuffer=4800"),
                         QStringLiteral("volume=0.1"), QStringLiteral("num-buffers=%1").arg(seconds * 10),
                         QStringLiteral("!"), QStringLiteral("audio/x-raw,rate=48000,channels=1"),
                         QStringLiteral("!"), QStringLiteral("audioconvert"), QStringLiteral("!"),
                         QStringLiteral("avenc_aac"), QStringLiteral("bitrate=96000"), QStringLiteral("!"),
                         QStringLiteral("segments.audio_0")});
    }

    // Loaded once when the host is registered at start-up, not per recording.
    ensureGStreamer();
    HostMessenger messenger;
    RecorderChannel recorder(messenger);
    Result result;
    QObject::connect(messenger.eventSink(QString::fromLatin1(recorderEventChannelName)),
                     &EventSink::eventSent, &app, [&result](const QVariant &event) {
                         const QVariantMap map = event.toMap();
                         if (map.value(QStringLiteral("type")) == QLatin1String("segment_sealed")) {
                             result.recordedSeconds +=
                                 map.value(QStringLiteral("durationMs")).toDouble() / 1000.0;
                             ++result.segments;
                         }
                         if (map.value(QStringLiteral("type")) == QLatin1String("stopped"))
                             result.stopped = true;
                     });
    bool failed = false;
    auto running = [&]() -> QCoro::Task<void> {
        try {
            co_await record(messenger, seconds, result);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "bench_capture: %s\n", error.what());
            failed = true;
        }
        QCoreApplication::quit();
    }();
    app.exec();
    if (failed)
        return 1;

    const double hostPercent = 100.0 * result.cpuSeconds / result.measuredSeconds;
    const double realtime = result.recordedSeconds / result.captureSeconds;
    std::printf("host: %.2f s of audio in %d segments for %.2f s of capture; %.2f s of CPU over %.2f s\n",
                result.recordedSeconds, result.segments, result.captureSeconds, result.cpuSeconds,
                result.measuredSeconds);
    // waitForFinished answers false for a process that has already finished, so ask its state instead.
    if (reference.state() != QProcess::NotRunning)
        reference.waitForFinished(30000);
    if (!launcher.isEmpty() && reference.state() == QProcess::NotRunning &&
        reference.exitStatus() == QProcess::NormalExit && reference.exitCode() == 0) {
        const double referencePercent = 100.0 * cpuSeconds(RUSAGE_CHILDREN) / double(seconds);
        std::printf("reference gst-launch-1.0 pipeline (same tone, encoder and segments, started alongside): "
                    "cpu_percent=%.2f\n",
                    referencePercent);
        if (referencePercent > 0)
            std::printf("host/reference cpu ratio=%.2f\n", hostPercent / referencePercent);
    }
    std::printf("cpu_percent=%.2f realtime=%.3f\n", hostPercent, realtime);
    return 0;
}
