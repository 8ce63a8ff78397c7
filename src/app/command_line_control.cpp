#include "app/command_line_control.h"

#include "controllers/recorder_controller.h"
#include "models/recording_status.h"
#include "platform/json.h"

#include <QPointer>

#include <algorithm>

namespace quillmarch {

namespace {

// The controller's own words where it has them, so the window and the command line say the same.
const QString kBusy = QStringLiteral("The recorder is busy; try again in a moment.");
const QString kNotSignedIn = QStringLiteral("Sign in and choose a campaign before recording.");
const QString kAlreadyActive = QStringLiteral("Finish the current recording before you start another one.");
const QString kNothingRecording = QStringLiteral("Nothing is being recorded.");
const QString kAlreadyPaused = QStringLiteral("The recording is already paused.");
const QString kNotPaused = QStringLiteral("The recording is not paused.");
const QString kFinished = QStringLiteral("The recording is finished; upload or discard it in the window.");
const QString kCannotStop = QStringLiteral("The recording cannot be stopped now.");

bool isPausedStatus(RecordingStatus status) {
    return status == RecordingStatus::paused || status == RecordingStatus::interrupted;
}

CommandLineControl::Answer refused(const QString &reason) {
    return {.carriedOut = false, .text = reason};
}

} // namespace

const QStringList &CommandLineControl::commandNames() {
    static const QStringList names{QStringLiteral("pause"),        QStringLiteral("resume"),
                                   QStringLiteral("toggle-pause"), QStringLiteral("stop"),
                                   QStringLiteral("start"),        QStringLiteral("status")};
    return names;
}

QCoro::Task<CommandLineControl::Answer> CommandLineControl::run(QString command) {
    if (command == QLatin1String("status"))
        co_return Answer{.carriedOut = true, .text = statusJson()};
    if (command == QLatin1String("start"))
        co_return co_await start();
    if (command == QLatin1String("pause"))
        co_return co_await pause();
    if (command == QLatin1String("resume"))
        co_return co_await resume();
    if (command == QLatin1String("toggle-pause"))
        co_return co_await togglePause();
    if (command == QLatin1String("stop"))
        co_return co_await stop();
    co_return refused(QStringLiteral("Unknown command: ") + command);
}

QCoro::Task<CommandLineControl::Answer> CommandLineControl::start() {
    if (m_controller.isBusy())
        co_return refused(kBusy);
    if (!m_controller.session() || !m_controller.selectedCampaign())
        co_return refused(kNotSignedIn);
    if (m_controller.activeRecording())
        co_return refused(kAlreadyActive);
    co_return co_await outcomeOf(m_controller.startRecording(CaptureMode::micOnly));
}

QCoro::Task<CommandLineControl::Answer> CommandLineControl::pause() {
    const auto &active = m_controller.activeRecording();
    if (!active)
        co_return refused(kNothingRecording);
    if (isPausedStatus(active->status))
        co_return refused(kAlreadyPaused);
    if (active->status != RecordingStatus::recording)
        co_return refused(kFinished);
    if (m_controller.isBusy())
        co_return refused(kBusy);
    co_return co_await outcomeOf(m_controller.pauseRecordingAsync());
}

QCoro::Task<CommandLineControl::Answer> CommandLineControl::resume() {
    const auto &active = m_controller.activeRecording();
    if (!active)
        co_return refused(kNothingRecording);
    if (active->status == RecordingStatus::recording)
        co_return refused(kNotPaused);
    if (!isPausedStatus(active->status))
        co_return refused(kFinished);
    if (m_controller.isBusy())
        co_return refused(kBusy);
    co_return co_await outcomeOf(m_controller.resumeRecordingAsync());
}

QCoro::Task<CommandLineControl::Answer> CommandLineControl::togglePause() {
    const auto &active = m_controller.activeRecording();
    if (active && isPausedStatus(active->status))
        co_return co_await resume();
    co_return co_await pause();
}

QCoro::Task<CommandLineControl::Answer> CommandLineControl::stop() {
    const auto &active = m_controller.activeRecording();
    if (!active)
        co_return refused(kNothingRecording);
    if (active->status == RecordingStatus::stopped)
        co_return refused(kFinished);
    // The dashboard's "Done" is not offered for these either.
    if (active->status == RecordingStatus::uploadQueued)
        co_return refused(kCannotStop);
    if (m_controller.isBusy())
        co_return refused(kBusy);
    co_return co_await outcomeOf(m_controller.stopRecordingAsync());
}

QCoro::Task<CommandLineControl::Answer> CommandLineControl::outcomeOf(SharedTask command) {
    QPointer<RecorderController> controller(&m_controller);
    co_await command;
    if (!controller)
        co_return refused(kBusy);
    // The controller's commands report a failure through errorMessage.
    if (const auto &error = m_controller.errorMessage(); error && !error->isEmpty())
        co_return refused(*error);
    co_return Answer{.carriedOut = true, .text = {}};
}

QString CommandLineControl::statusJson() const {
    Json status;
    status["signedIn"] = m_controller.session().has_value();
    const auto &campaign = m_controller.selectedCampaign();
    status["campaignId"] = campaign ? Json(toStdString(campaign->id)) : Json(nullptr);
    status["campaignName"] = campaign ? Json(toStdString(campaign->name)) : Json(nullptr);
    const auto &active = m_controller.activeRecording();
    status["recordingId"] = active ? Json(toStdString(active->id)) : Json(nullptr);
    status["recordingStatus"] =
        active ? Json(toStdString(recordingStatusToDatabase(active->status))) : Json(nullptr);
    status["durationMs"] = m_controller.activeRecordingDurationMs();
    status["inputLevel"] = m_controller.inputLevel();
    const auto &recent = m_controller.recentRecordings();
    status["waitingForUpload"] =
        std::count_if(recent.cbegin(), recent.cend(),
                      [](const RecordingManifest &row) { return isUploadPendingStatus(row.status); });
    return QString::fromUtf8(dumpCompact(status));
}

} // namespace quillmarch
