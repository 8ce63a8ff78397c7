// What the dashboard costs while a recording runs: the real recorder (build/bin/quillmarch-recorder, on the
// real Linux host) with its window shown, next to the same composition root recording the same input with
// no window at all (this program run as its own child), both at once and signed in to one stand-in service
// (build/bin/quillmarch-dev-service), each with a home of its own.
//
//   bench_dashboard [seconds] [--offscreen] [--test-tone]      (30 seconds by default)
//
// The input is a WAV file played in real time (QUILLMARCH_MIC_SOURCE=file:...): a tone whose loudness
// glides to a new level every 50 ms, so that the level meter moves at every reading, as with a voice.
// With --test-tone both record the host's test tone instead, whose level never changes: the meter then
// stands still and only the clock moves.
//
// The window is shown on a private Xvfb server when Xvfb is installed (Qt's xcb platform, as on a
// desktop without a graphics card), otherwise, or with --offscreen, on Qt's offscreen platform. CPU time
// is taken from /proc over the same span for both, once both record; peak RSS is each process's
// high-water mark at the end. Last line: ui_cpu_percent=<dashboard minus headless, % of one core>
// rss_mib=<dashboard peak>. Targets: ui_cpu_percent <= 2, rss_mib < 200.

#include "app/quillmarch_recorder_app.h"
#include "controllers/recorder_controller.h"
#include "linux_host/linux_host.h"
#include "platform/clock.h"
#include "platform/host_messenger.h"
#include "platform/http_file_upload.h"
#include "platform/json.h"
#include "process_usage.h"
#include "recorder_processes.h"
#include "support/dev_service_fixture.h"
#include "support/wav_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>

using namespace quillmarch;
using namespace quillmarch::testing;
using namespace quillmarch::bench;
using namespace std::chrono_literals;

namespace {

constexpr char headlessArgument[] = "--headless-recorder";

// ---- The child: the recorder's composition root with no window ----

// Records the selected campaign's microphone (the test tone) until terminated. Prints "recording" once
// it records, then every second "levels <n>": how many times the input level has changed so far.
int runHeadlessRecorder(int argc, char *argv[]) {
    HttpFileUpload::initializeLibrary();
    QGuiApplication application(argc, argv);
    HostMessenger host;
    linux_host::LinuxHost nativeHost(host, application.arguments());
    nativeHost.registerAppChannel();
    nativeHost.registerRecorderChannel();
    SystemClock clock;
    QuillmarchRecorderApp root({.host = host, .clock = clock, .makeKeychainStore = {}});

    int levelChanges = 0;
    bool started = false;
    bool announced = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &application, [&] {
        RecorderController *controller = root.controller();
        if (!controller)
            return;
        if (!started && controller->selectedCampaign() && !controller->isBusy()) {
            started = true;
            QObject::connect(controller, &RecorderController::inputLevelChanged, &application,
                             [&levelChanges] { ++levelChanges; });
            controller->startRecording(CaptureMode::micOnly);
        }
        const auto &active = controller->activeRecording();
        if (!announced && active && active->status == RecordingStatus::recording) {
            announced = true;
            std::printf("recording\n");
            std::fflush(stdout);
            poll.setInterval(1s);
        }
        if (announced) {
            std::printf("levels %d\n", levelChanges);
            std::fflush(stdout);
        }
    });
    poll.start(50ms);
    root.start();
    return application.exec();
}

// ---- The parent ----

// The process's peak resident set (VmHWM), in MiB; 0 when it cannot be read.
double peakRssMib(qint64 pid) {
    const qint64 kib = bench::statusKib(QString::number(pid), "VmHWM");
    return kib > 0 ? double(kib) / 1024.0 : 0.0;
}

// A 440 Hz tone, 48 kHz mono, whose loudness glides towards a new random level every 50 ms.
void writeMovingToneWav(const QString &path, int seconds) {
    constexpr int rate = 48000;
    std::mt19937 random(11);
    std::uniform_real_distribution<double> loudness(0.02, 0.9);
    const qint64 frames = qint64(seconds) * rate;
    QByteArray samples(frames * 2, '\0');
    double gain = 0.3;
    double target = gain;
    for (qint64 i = 0; i < frames; ++i) {
        if (i % (rate / 20) == 0)
            target = loudness(random);
        gain += (target - gain) * 0.001;
        qToLittleEndian<qint16>(
            qint16(std::lround(32000.0 * gain * std::sin(2.0 * M_PI * 440.0 * double(i) / rate))),
            samples.data() + i * 2);
    }
    if (!writeWav(path, samples, rate, 1))
        fail(QStringLiteral("cannot write ") + path);
}

struct Figures {
    double cpuPercent = 0;
    double peakMib = 0;
};

} // namespace

int main(int argc, char *argv[]) {
    if (argc > 1 && qstrcmp(argv[1], headlessArgument) == 0)
        return runHeadlessRecorder(argc, argv);

    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments().mid(1);
    const bool forceOffscreen = arguments.contains(QStringLiteral("--offscreen"));
    const bool testTone = arguments.contains(QStringLiteral("--test-tone"));
    int seconds = 30;
    for (const QString &argument : arguments) {
        if (!argument.startsWith(QLatin1String("--")))
            seconds = argument.toInt();
    }
    if (seconds <= 0)
        fail(QStringLiteral("usage: bench_dashboard [seconds] [--offscreen] [--test-tone]"));

    const QString binaries = QCoreApplication::applicationDirPath();
    const QString recorder = QDir(binaries).filePath(QStringLiteral("quillmarch-recorder"));

    // The display: a private Xvfb, or the offscreen platform.
    std::unique_ptr<PrivateDisplay> xvfb;
    QString display;
    if (!forceOffscreen) {
        xvfb = std::make_unique<PrivateDisplay>();
        display = xvfb->display();
    }
    const QString platform = display.isEmpty() ? QStringLiteral("offscreen") : QStringLiteral("xcb");

    // Long enough for both start-ups and the measured span; the file's end would silence the input.
    QTemporaryDir scratch;
    const QString wav = scratch.filePath(QStringLiteral("moving-tone.wav"));
    if (!testTone)
        writeMovingToneWav(wav, seconds + 120);
    const QString microphone = testTone ? QStringLiteral("test-tone") : QStringLiteral("file:") + wav;

    DevServiceFixture service;
    RecorderHome dashboardHome(service, microphone, platform, display);
    RecorderHome headlessHome(service, microphone, QStringLiteral("offscreen"), {});

    QProcessEnvironment dashboardEnvironment = dashboardHome.environment();
    // Qt names the scene graph back end and renderer it chose on standard error.
    dashboardEnvironment.insert(QStringLiteral("QSG_INFO"), QStringLiteral("1"));
    // Its output goes to a file: this process reads nothing while it measures, and a full pipe would stall
    // the recorder.
    const QString dashboardLog = dashboardHome.path(QStringLiteral("recorder.log"));
    Child dashboard(recorder, {}, dashboardEnvironment, dashboardLog);
    Child headless(QCoreApplication::applicationFilePath(), {QLatin1String(headlessArgument)},
                   headlessHome.environment());

    // The dashboard's recorder records once it is signed in with a campaign selected.
    if (!waitUntil(
            [&] {
                return dashboard.running() &&
                       !statusField(control(recorder, dashboardEnvironment, QStringLiteral("--status")),
                                    "campaignId")
                            .isEmpty();
            },
            60s))
        fail(QStringLiteral("the recorder with the window did not start signed in with a campaign"));
    control(recorder, dashboardEnvironment, QStringLiteral("--start"));
    if (!waitUntil(
            [&] {
                return statusField(control(recorder, dashboardEnvironment, QStringLiteral("--status")),
                                   "recordingStatus") == QLatin1String("RECORDING");
            },
            30s))
        fail(QStringLiteral("the recorder with the window did not start recording"));

    QByteArray headlessOutput;
    auto lastLevelCount = [&] {
        headlessOutput += headless.process().readAllStandardOutput();
        const QList<QByteArray> lines = headlessOutput.trimmed().split('\n');
        for (qsizetype i = lines.size() - 1; i >= 0; --i) {
            if (lines.at(i).startsWith("levels "))
                return lines.at(i).mid(7).toInt();
        }
        return -1;
    };
    if (!waitUntil(
            [&] {
                headless.process().waitForReadyRead(100);
                return lastLevelCount() >= 0;
            },
            60s))
        fail(QStringLiteral("the recorder without a window did not start recording: ") +
             QString::fromUtf8(headless.process().readAllStandardError()));

    // Past the start's animations, then the measured span.
    QThread::sleep(2);
    const int levelsBefore = lastLevelCount();
    QElapsedTimer span;
    span.start();
    const auto dashboardBefore = bench::processCpuSeconds(dashboard.pid());
    const auto headlessBefore = bench::processCpuSeconds(headless.pid());
    QThread::sleep(seconds);
    const auto dashboardAfter = bench::processCpuSeconds(dashboard.pid());
    const auto headlessAfter = bench::processCpuSeconds(headless.pid());
    const double elapsed = double(span.nsecsElapsed()) / 1e9;
    headless.process().waitForReadyRead(1500);
    const int levelsAfter = lastLevelCount();
    if (!dashboardBefore || !dashboardAfter || !headlessBefore || !headlessAfter)
        fail(QStringLiteral("a recorder ended during the measurement"));

    const Figures shown{100.0 * (*dashboardAfter - *dashboardBefore) / elapsed, peakRssMib(dashboard.pid())};
    const Figures hidden{100.0 * (*headlessAfter - *headlessBefore) / elapsed, peakRssMib(headless.pid())};
    const bool stillRecording =
        statusField(control(recorder, dashboardEnvironment, QStringLiteral("--status")), "recordingStatus") ==
        QLatin1String("RECORDING");

    QString renderer;
    QFile log(dashboardLog);
    log.open(QIODevice::ReadOnly);
    for (const QByteArray &line : log.readAll().split('\n')) {
        if (line.contains("GL_RENDERER") || line.contains("backend") || line.contains("software"))
            renderer += QString::fromUtf8(line.trimmed()) + QStringLiteral("; ");
    }

    std::printf("input: %s\n", testTone ? "test tone" : "tone of moving loudness");
    std::printf("platform: %s%s\n", qUtf8Printable(platform),
                display.isEmpty() ? "" : qUtf8Printable(QStringLiteral(" (Xvfb %1)").arg(display)));
    if (!renderer.isEmpty())
        std::printf("scene graph: %s\n", qUtf8Printable(renderer));
    std::printf("measured: %.1f s, input level changed %.1f times a second, still recording: %s\n", elapsed,
                double(levelsAfter - levelsBefore) / elapsed, stillRecording ? "yes" : "no");
    std::printf("dashboard shown:   cpu_percent=%.2f peak_rss_mib=%.1f\n", shown.cpuPercent, shown.peakMib);
    std::printf("no window:         cpu_percent=%.2f peak_rss_mib=%.1f\n", hidden.cpuPercent, hidden.peakMib);
    std::printf("ui_cpu_percent=%.2f rss_mib=%.1f\n", shown.cpuPercent - hidden.cpuPercent, shown.peakMib);
    std::fflush(stdout);
    return stillRecording ? 0 : 1;
}
