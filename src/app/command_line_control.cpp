/*
 * Turns a command word into a call on the recorder controller, and the result into an Answer.
 * Commands that change the recording first ask the controller why they may not run, and only
 * without a refusal start the work and hand its task to outcomeOf. That waits for the task and
 * then reads the failure, if there is one, from the controller. The status command takes neither
 * step and answers at once with JSON.
 */
#include "app/command_line_control.h"

#include "controllers/recorder_controller.h"
#include "models/recording_status.h"
#include "platform/json.h"

#include <QPointer>

#include <algorithm>

namespace quillmarch {

namespace {

CommandLineControl::Answer refused(const QString &reason) {
    return {.carriedOut = false, .text = reason};
}

// The window's own words: the controller's refusal, whether or not the window would show it.
CommandLineControl::Answer refused(const CommandRefusal &refusal) {
    return refused(refusal.text);
}

} // namespace

// This list and the comparisons in run are separate, so a new command has to be added to both.
const QStringList &CommandLineControl::commandNames() {
    static const QStringList names{QStringLiteral("pause"),        QStringLiteral("resume"),
                                   QStringLiteral("toggle-pause"), QStringLiteral("stop"),
                                   QStringLiteral("start"),        QStringLiteral("status")};
    return names;
}

// The command is taken by value, so the coroutine keeps its own copy across the awaits. Names must
// match exactly: "Pause" is answered as unknown.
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
    // Check and start name the same capture mode, and nothing is awaited between them, so the
    // refusal is decided on the state the start meets.
    if (const auto refusal = m_controller.whyNotRecord(CaptureMode::micOnly))
        co_return refused(*refusal);
    co_return co_await outcomeOf(m_controller.startRecording(CaptureMode::micOnly));
}

QCoro::Task<CommandLineControl::Answer> CommandLineControl::pause() {
    if (const auto refusal = m_controller.whyNotPause())
        co_return refused(*refusal);
    co_return co_await outcomeOf(m_controller.pauseRecordingAsync());
}

QCoro::Task<CommandLineControl::Answer> CommandLineControl::resume() {
    if (const auto refusal = m_controller.whyNotResume())
        co_return refused(*refusal);
    co_return co_await outcomeOf(m_controller.resumeRecordingAsync());
}

QCoro::Task<CommandLineControl::Answer> CommandLineControl::togglePause() {
    // Which of the two the toggle means follows the recording's state; whether it may run is the
    // controller's answer, as for the commands themselves.
    const auto &active = m_controller.activeRecording();
    // An interrupted recording is resumed like a paused one. Without an active recording the
    // toggle goes to pause, so a refusal then comes from whyNotPause.
    if (active &&
        (active->status == RecordingStatus::paused || active->status == RecordingStatus::interrupted))
        co_return co_await resume();
    co_return co_await pause();
}

QCoro::Task<CommandLineControl::Answer> CommandLineControl::stop() {
    if (const auto refusal = m_controller.whyNotStop())
        co_return refused(*refusal);
    co_return co_await outcomeOf(m_controller.stopRecordingAsync());
}

QCoro::Task<CommandLineControl::Answer> CommandLineControl::outcomeOf(SharedTask command) {
    // The controller may be destroyed during the wait. The pointer is then null, and m_controller
    // must not be read any more.
    QPointer<RecorderController> controller(&m_controller);
    co_await command;
    if (!controller)
        co_return refused(QStringLiteral("The recorder closed before the command ended."));
    // The controller's commands report a failure through errorMessage.
    if (const auto &error = m_controller.errorMessage(); error && !error->isEmpty())
        co_return refused(*error);
    // The text stays empty on success; only status is carried out and has something to say.
    co_return Answer{.carriedOut = true, .text = {}};
}

// Nothing is awaited here, so all values belong to the same moment. Every key is written each
// time, with null for a missing campaign or recording, so a reader can count on the same set of
// keys.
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
    // Counts only among the controller's recent recordings: three rows of which two are pending
    // give 2, and a recording outside that list does not add to it.
    status["waitingForUpload"] =
        std::count_if(recent.cbegin(), recent.cend(),
                      [](const RecordingManifest &row) { return isUploadPendingStatus(row.status); });
    return QString::fromUtf8(dumpCompact(status));
}

} // namespace quillmarch
