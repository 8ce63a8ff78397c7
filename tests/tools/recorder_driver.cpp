// The recorder as a person runs it, minus the window: the real composition root on the real Linux host,
// driven by a fixed script instead of clicks, so that tests can kill it anywhere and start it again.
//
//   quillmarch-recorder-driver record <seconds>
//       Starts up (recovering and resuming what an earlier run left), records the first campaign from the
//       microphone for the given seconds, stops, uploads, and exits 0 once the upload has ended well.
//   quillmarch-recorder-driver resume
//       Starts up only, which recovers and uploads whatever waits, and exits 0 when nothing waits any more.
//
// It prints one JSON line per step: "ready", "recording" (with the id), "sealed" (each segment the host
// seals: id, index, sha256), "stopped", "done" (every recording with its status and chapter), or "failed"
// (with a message; exit status 1). With QUILLMARCH_DRIVER_WITNESS set, each sealed segment file is also
// hard-linked into <witness>/<recording id>/, so a test still has it after the upload removed it.
// The environment is the app's own (XDG folders, QUILLMARCH_WEB_APP_URL, QUILLMARCH_MIC_SOURCE, ...).

#include "app/quillmarch_recorder_app.h"
#include "controllers/recorder_controller.h"
#include "linux_host/linux_host.h"
#include "models/recording_status.h"
#include "platform/app_paths.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/data_folder_lock.h"
#include "platform/descriptor_limit.h"
#include "platform/host_messenger.h"
#include "platform/json.h"
#include "services/host_channels.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <functional>

using namespace quillmarch;
using namespace std::chrono_literals;

namespace {

void say(const Json &line) {
    printConsoleLine(QString::fromUtf8(dumpCompact(line)));
}

[[noreturn]] void fail(const QString &message) {
    say(Json{{"event", "failed"}, {"message", toStdString(message)}});
    std::fflush(stdout);
    std::_Exit(1);
}

// The upload queue's own list, and the upload under way.
bool isWaitingForUpload(RecordingStatus status) {
    return isUploadPendingStatus(status) || status == RecordingStatus::uploading;
}

// Checks `done` every 50 ms; `then` runs once it holds. Gives up with a failure after `limit`.
void whenTrue(std::function<bool()> done, std::function<void()> then, std::chrono::milliseconds limit,
              const QString &what) {
    auto *timer = new QTimer(qApp);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    QObject::connect(timer, &QTimer::timeout, qApp, [timer, done, then, deadline, what] {
        if (done()) {
            timer->deleteLater();
            timer->stop();
            then();
        } else if (std::chrono::steady_clock::now() > deadline) {
            fail(QStringLiteral("timed out waiting for ") + what);
        }
    });
    timer->start(50);
}

void witness(const QVariantMap &event) {
    if (event.value(QStringLiteral("type")).toString() != QLatin1String("segment_sealed"))
        return;
    const QString path = event.value(QStringLiteral("path")).toString();
    const QString recordingId = QFileInfo(path).dir().dirName();
    say(Json{{"event", "sealed"},
             {"recordingId", toStdString(recordingId)},
             {"index", event.value(QStringLiteral("index")).toLongLong()},
             {"durationMs", event.value(QStringLiteral("durationMs")).toLongLong()},
             {"sha256", toStdString(event.value(QStringLiteral("sha256")).toString())},
             {"sealedAt", toStdString(event.value(QStringLiteral("sealedAt")).toString())}});
    const QString folder = qEnvironmentVariable("QUILLMARCH_DRIVER_WITNESS");
    if (folder.isEmpty())
        return;
    const QString target = QDir(folder).filePath(recordingId + QLatin1Char('/') + QFileInfo(path).fileName());
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile::remove(target);
    if (::link(QFile::encodeName(path).constData(), QFile::encodeName(target).constData()) != 0)
        fail(QStringLiteral("cannot keep a link to ") + path);
}

void reportDone(const RecorderController &controller) {
    Json recordings = Json::array();
    for (const RecordingManifest &recording : controller.recentRecordings()) {
        recordings.push_back(Json{{"id", toStdString(recording.id)},
                                  {"status", toStdString(recordingStatusToDatabase(recording.status))},
                                  {"chapterId", toStdString(recording.chapterId.value_or(QString()))}});
    }
    say(Json{{"event", "done"}, {"recordings", recordings}});
    QCoreApplication::exit(0);
}

// Nothing waits for upload any more; a recording that failed to upload ends the run as a failure.
void finishWhenUploaded(RecorderController &controller, const QString &recordingId) {
    whenTrue(
        [&controller, recordingId] {
            for (const RecordingManifest &recording : controller.recentRecordings()) {
                if (recording.status == RecordingStatus::failedRecoverable ||
                    recording.status == RecordingStatus::waitingForNetwork)
                    fail(QStringLiteral("upload of %1 failed: %2")
                             .arg(recording.id, recording.failureMessage.value_or(QString())));
                if (isWaitingForUpload(recording.status))
                    return false;
                if (recording.id == recordingId && !recording.chapterId)
                    return false;
            }
            return true;
        },
        [&controller] { reportDone(controller); }, 120s, QStringLiteral("the upload"));
}

void record(RecorderController &controller, std::chrono::milliseconds length) {
    if (!controller.selectedCampaign())
        fail(QStringLiteral("no campaign is selected: ") + controller.errorMessage().value_or(QString()));
    controller.startRecording(CaptureMode::micOnly);
    whenTrue(
        [&controller] {
            if (controller.errorMessage() && !controller.isBusy())
                fail(QStringLiteral("recording did not start: ") + *controller.errorMessage());
            return controller.activeRecording() &&
                   controller.activeRecording()->status == RecordingStatus::recording;
        },
        [&controller, length] {
            const QString id = controller.activeRecording()->id;
            say(Json{{"event", "recording"}, {"recordingId", toStdString(id)}});
            QTimer::singleShot(length, qApp, [&controller, id] {
                controller.stopRecording();
                whenTrue(
                    [&controller] {
                        return !controller.isBusy() && controller.activeRecording() &&
                               controller.activeRecording()->status == RecordingStatus::stopped;
                    },
                    [&controller, id] {
                        say(Json{{"event", "stopped"}, {"recordingId", toStdString(id)}});
                        controller.uploadStoppedRecording();
                        finishWhenUploaded(controller, id);
                    },
                    20s, QStringLiteral("the stop"));
            });
        },
        20s, QStringLiteral("the recording to start"));
}

} // namespace

int main(int argc, char *argv[]) {
    QGuiApplication::setOrganizationName(QStringLiteral("Quillmarch"));
    QGuiApplication::setApplicationName(QStringLiteral("Quillmarch Recorder"));
    // As the recorder's own entry point does.
    raiseDescriptorLimit();
    QGuiApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    const QString command = arguments.value(1);
    const bool recording = command == QLatin1String("record") && arguments.size() == 3;
    if (!recording && !(command == QLatin1String("resume") && arguments.size() == 2)) {
        printConsoleLine(QStringLiteral("usage: quillmarch-recorder-driver record <seconds> | resume"));
        return 64;
    }
    const auto length = std::chrono::milliseconds(qint64(arguments.value(2).toDouble() * 1000));

    // As the app does: a killed run must never leave the folder locked for the next one.
    DataFolderLock dataFolderLock(applicationSupportPath(QStringLiteral("quillmarch_recorder.lock")));
    if (const auto result = dataFolderLock.acquire(5s); result != DataFolderLock::Result::acquired)
        fail(result == DataFolderLock::Result::heldElsewhere
                 ? QStringLiteral("the data folder is locked by another process")
                 : dataFolderLock.problem());

    HostMessenger host;
    linux_host::LinuxHost nativeHost(host, arguments);
    nativeHost.registerAppChannel();
    nativeHost.registerRecorderChannel();
    QObject::connect(host.eventSink(QString(hostchannels::nativeRecorderEvents)), &EventSink::eventSent,
                     &application, [](const QVariant &event) { witness(event.toMap()); });

    SystemClock clock;
    QuillmarchRecorderApp root({.host = host, .clock = clock, .makeKeychainStore = {}});
    QObject::connect(&root, &QuillmarchRecorderApp::homeChanged, &application, [&root, recording, length] {
        if (root.home() == QuillmarchRecorderApp::Home::StartupFailure)
            fail(QStringLiteral("start-up failed: ") + root.bootstrapError());
        RecorderController *controller = root.controller();
        if (!controller)
            return;
        say(Json{{"event", "ready"}});
        if (recording)
            record(*controller, length);
        else
            finishWhenUploaded(*controller, {});
    });
    root.start();
    return application.exec();
}
