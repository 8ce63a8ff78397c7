#pragma once

#include "controllers/availability.h"
#include "controllers/browser_sign_in.h"
#include "controllers/chapter_read_backoff.h"
#include "controllers/life_guard.h"
#include "controllers/pending_browser_sign_in.h"
#include "controllers/recording_item.h"
#include "controllers/recording_list_model.h"
#include "models/auth_session.h"
#include "models/campaign_summary.h"
#include "models/capture_mode.h"
#include "models/desktop_update_state.h"
#include "models/recorder_runtime_event.h"
#include "models/recorder_source.h"
#include "models/recording_manifest.h"
#include "models/update_channel.h"
#include "models/view_enums.h"
#include "platform/instant.h"
#include "platform/shared_task.h"
#include "services/microphone_choice_store.h"
#include "services/native_recorder_bridge.h"
#include "services/quillmarch_api_client.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>

namespace quillmarch {

class AppBridge;
class Clock;
class DesktopUpdateService;
class NativeRecorderBridge;
class RecordingDatabase;
class SecureSessionStore;
class TelemetryService;
class UploadQueueService;

// What the composition root hands the controller. The controller owns none of it; the root keeps every
// service alive for the life of the process.
struct RecorderControllerServices {
    AppBridge &appBridge;
    NativeRecorderBridge &recorderBridge;
    RecordingDatabase &database;
    SecureSessionStore &sessionStore;
    TelemetryService &telemetry;
    UploadQueueService &uploadQueue;
    // Campaigns and the chapters being processed are read through it.
    QuillmarchApiClient &apiClient;
    // Every instant the controller takes comes from here.
    const Clock &clock;
    QString appVersion;
    QString platform;
    // Scheme and host of the service's web app, no trailing slash.
    QString webAppBaseUrl = browser_sign_in::configuredWebAppBaseUrl();
    // Desktop updates; a controller without it offers none.
    DesktopUpdateService *updateService = nullptr;
};

// The one holder of the application's state and the driver of every workflow: start-up, recording,
// browser sign-in and incoming links, uploads with recovery and the following of remote processing (desktop
// updates plug in beside them).
//
// Views read its properties and call its commands; they never change its state themselves. Every state
// change ends with notifyListeners(), which emits changed(). Every command runs through runCommand() and
// reports its failure through errorMessage; none throws. The views call the invokables, which return
// nothing; C++ callers and tests that wait for a command use its form that returns a SharedTask (the
// same name where the arguments differ, the name with "Async" otherwise).
class RecorderController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The recorder controller is made by the composition root.")

    // Properties are grouped by what changes them together, each group with its own NOTIFY signal, so that
    // a level or clock change re-evaluates only the bindings that show it. changed() is emitted as well,
    // after the group signals, with every notification.
    Q_PROPERTY(bool isSignedIn READ isSignedIn NOTIFY sessionChanged)
    Q_PROPERTY(QString signedInEmail READ signedInEmail NOTIFY sessionChanged)
    // The sign-in page's address while a sign-in waits to be finished by hand because no browser could be
    // opened; empty otherwise.
    Q_PROPERTY(QString signInLink READ signInLink NOTIFY sessionChanged)
    // Lists of campaignSummary and recorderSource values.
    Q_PROPERTY(QVariantList campaigns READ campaignsForView NOTIFY campaignsChanged)
    Q_PROPERTY(
        quillmarch::CampaignSummary selectedCampaign READ selectedCampaignForView NOTIFY campaignsChanged)
    Q_PROPERTY(bool hasSelectedCampaign READ hasSelectedCampaign NOTIFY campaignsChanged)
    Q_PROPERTY(QString pendingCampaignId READ pendingCampaignIdForView NOTIFY campaignsChanged)
    Q_PROPERTY(QVariantList appAudioSources READ appAudioSourcesForView NOTIFY appAudioSourcesChanged)
    Q_PROPERTY(quillmarch::RecorderSource selectedAppAudioSource READ selectedAppAudioSourceForView NOTIFY
                   appAudioSourcesChanged)
    Q_PROPERTY(bool hasSelectedAppAudioSource READ hasSelectedAppAudioSource NOTIFY appAudioSourcesChanged)
    // Why nothing can be recorded at all, in the host's words, while the application list is empty for that
    // reason (no sound server, no disk space, ...); empty otherwise. The app-audio panel shows it in place of
    // "no application is playing", which would send the person looking for the wrong fault.
    Q_PROPERTY(
        QString appAudioUnavailableReason READ appAudioUnavailableReasonForView NOTIFY appAudioSourcesChanged)
    // The microphone the next recording takes: the gear menu's line ("Microphone: <description>"), the
    // devices to choose from (maps with "id", "label" and "chosen"; the system default first, its id empty),
    // and the chosen id (empty for the system default).
    Q_PROPERTY(QString microphoneLabel READ microphoneLabel NOTIFY microphonesChanged)
    Q_PROPERTY(QVariantList inputDevices READ inputDevicesForView NOTIFY microphonesChanged)
    Q_PROPERTY(QString chosenMicrophoneId READ chosenMicrophoneIdForView NOTIFY microphonesChanged)
    // The mode the next recording starts in; changed only by selectCaptureMode.
    Q_PROPERTY(
        quillmarch::CaptureModeForView::Value captureMode READ captureModeForView NOTIFY captureModeChanged)
    // The recent recordings, newest first; the model reports its own changes row by row.
    Q_PROPERTY(quillmarch::RecordingListModel *recentRecordings READ recentRecordingsModel CONSTANT)
    Q_PROPERTY(
        quillmarch::RecordingItem activeRecording READ activeRecordingForView NOTIFY activeRecordingChanged)
    Q_PROPERTY(bool hasActiveRecording READ hasActiveRecording NOTIFY activeRecordingChanged)
    // Milliseconds and bytes reach QML as double: its type system (Qt 6.4) has no 64-bit integer to
    // check against, and a JavaScript number holds these counts exactly.
    Q_PROPERTY(double activeRecordingDurationMs READ activeRecordingDurationMsForView NOTIFY clockChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY busyChanged)
    Q_PROPERTY(double inputLevel READ inputLevel NOTIFY inputLevelChanged)
    Q_PROPERTY(double freeBytes READ freeBytesForView NOTIFY storageChanged)
    Q_PROPERTY(bool hasFreeBytes READ hasFreeBytes NOTIFY storageChanged)
    Q_PROPERTY(QString storageWarning READ storageWarningForView NOTIFY storageChanged)
    Q_PROPERTY(QString noticeMessage READ noticeMessageForView NOTIFY messagesChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageForView NOTIFY messagesChanged)
    // Something about the recording under way the person should act on (a silent or muted microphone);
    // cleared when a recording starts or ends.
    Q_PROPERTY(QString warningMessage READ warningMessageForView NOTIFY messagesChanged)
    Q_PROPERTY(bool canInstallUpdateNow READ canInstallUpdateNow NOTIFY updatesChanged)
    Q_PROPERTY(quillmarch::DesktopUpdateState updateState READ updateState NOTIFY updatesChanged)
    // What each user command may do now (the view's enabled:), and why not: the text the command line
    // prints, empty when the command runs. The commands ask the same predicates (whyNotRecord, ...).
    Q_PROPERTY(bool canRecord READ canRecord NOTIFY availabilityChanged)
    Q_PROPERTY(QString recordRefusal READ recordRefusalText NOTIFY availabilityChanged)
    Q_PROPERTY(bool canPause READ canPause NOTIFY availabilityChanged)
    Q_PROPERTY(QString pauseRefusal READ pauseRefusalText NOTIFY availabilityChanged)
    Q_PROPERTY(bool canResume READ canResume NOTIFY availabilityChanged)
    Q_PROPERTY(QString resumeRefusal READ resumeRefusalText NOTIFY availabilityChanged)
    Q_PROPERTY(bool canStop READ canStop NOTIFY availabilityChanged)
    Q_PROPERTY(QString stopRefusal READ stopRefusalText NOTIFY availabilityChanged)
    Q_PROPERTY(bool canUpload READ canUpload NOTIFY availabilityChanged)
    Q_PROPERTY(QString uploadRefusal READ uploadRefusalText NOTIFY availabilityChanged)
    Q_PROPERTY(bool canDiscard READ canDiscard NOTIFY availabilityChanged)
    Q_PROPERTY(QString discardRefusal READ discardRefusalText NOTIFY availabilityChanged)
    Q_PROPERTY(QString platform READ platform CONSTANT)
    Q_PROPERTY(QString appVersion READ appVersion CONSTANT)
    Q_PROPERTY(QString webAppBaseUrl READ webAppBaseUrl CONSTANT)

public:
    explicit RecorderController(RecorderControllerServices services, QObject *parent = nullptr);
    ~RecorderController() override;

    // ---- State (C++ view) ----
    const std::optional<AuthSession> &session() const { return m_session; }
    const QList<CampaignSummary> &campaigns() const { return m_campaigns; }
    const std::optional<CampaignSummary> &selectedCampaign() const { return m_selectedCampaign; }
    const QList<RecorderSource> &appAudioSources() const { return m_appAudioSources; }
    const std::optional<RecorderSource> &selectedAppAudioSource() const { return m_selectedAppAudioSource; }
    const QList<InputDevice> &inputDevices() const { return m_inputDevices; }
    const std::optional<MicrophoneChoice> &microphoneChoice() const { return m_microphoneChoice; }
    const std::optional<QString> &appAudioUnavailableReason() const { return m_appAudioUnavailableReason; }
    const QList<RecordingManifest> &recentRecordings() const { return m_recentRecordings; }
    const std::optional<RecordingManifest> &activeRecording() const { return m_activeRecording; }
    const std::optional<QString> &pendingCampaignId() const { return m_pendingCampaignId; }
    const std::optional<Instant> &runningSince() const { return m_runningSince; }
    bool isBusy() const { return m_isBusy; }
    double inputLevel() const { return m_inputLevel; }
    const std::optional<qint64> &freeBytes() const { return m_freeBytes; }
    const std::optional<QString> &storageWarning() const { return m_storageWarning; }
    const std::optional<QString> &noticeMessage() const { return m_noticeMessage; }
    QString signInLink() const { return m_signInLink.value_or(QString()); }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }
    const std::optional<QString> &warningMessage() const { return m_warningMessage; }
    QString platform() const { return m_platform; }
    QString appVersion() const { return m_appVersion; }
    QString webAppBaseUrl() const { return m_webAppBaseUrl; }
    bool isDisposed() const { return m_disposed; }

    // False while the active recording is recording, paused or interrupted, or while any recent
    // recording is preparing its upload or uploading: installing an update then would lose work.
    bool canInstallUpdateNow() const;
    // The update service's current state (the initial state when there is no update service).
    DesktopUpdateState updateState() const;

    // ---- Availability ----
    // Why each user command would not run now; none when it runs. The views' enabled states, the command
    // line and the commands themselves all ask these, so they cannot disagree.
    std::optional<CommandRefusal> whyNotRecord(CaptureMode mode) const;
    std::optional<CommandRefusal> whyNotPause() const;
    std::optional<CommandRefusal> whyNotResume() const;
    std::optional<CommandRefusal> whyNotStop() const;
    std::optional<CommandRefusal> whyNotUpload() const;
    std::optional<CommandRefusal> whyNotDiscard() const;
    // The views' enabled states: no refusal, or one that leaves the control offered.
    bool canRecord() const { return isOffered(whyNotRecord(m_captureMode)); }
    bool canPause() const { return isOffered(whyNotPause()); }
    bool canResume() const { return isOffered(whyNotResume()); }
    bool canStop() const { return isOffered(whyNotStop()); }
    bool canUpload() const { return isOffered(whyNotUpload()); }
    bool canDiscard() const { return isOffered(whyNotDiscard()); }
    CaptureMode captureMode() const { return m_captureMode; }

    // ---- Start-up and housekeeping ----
    // The start-up sequence. Errors that start-up can live with (an expired session, an unreachable
    // service, a missing recorder) end up in errorMessage; any other failure is thrown, with isBusy left
    // true, for the composition root to show.
    QCoro::Task<void> bootstrap();
    // Pushes the install guard to the update service, then emits changed(). Does nothing once disposed.
    void notifyListeners();
    // Stops the timers and subscriptions and lets go of the listeners. Safe after a failed bootstrap and
    // when called twice.
    void dispose();
    // Ends the work of the session in order when the process is asked to end: a recording still capturing
    // is stopped through stopRecording (so the audio captured so far is sealed and stored) and, as nobody
    // is left to choose, queued for upload the way start-up recovery queues one; runtime events already
    // received are handled. Never throws.
    QCoro::Task<void> finishBeforeExit();

    // Whether the window can be seen (shown and not minimised). Only the window reads the clock's tick and
    // the input level, so while it cannot be seen the tick stops and the host sends no level readings; both
    // come back at once when it is shown again. Until told, the window counts as shown.
    void setWindowShown(bool shown);
    bool isWindowShown() const { return m_windowShown; }

    void selectCampaign(const CampaignSummary &campaign);
    void selectAppAudioSource(const RecorderSource &source);
    // Chooses the mode of the next recording. Choosing "Mic + App Audio", also again, reads the list of
    // applications afresh.
    void selectCaptureMode(CaptureMode mode);
    Q_INVOKABLE void selectCaptureMode(quillmarch::CaptureModeForView::Value mode);
    // The same for the views, by id: an id that is not in the current list does nothing.
    Q_INVOKABLE void selectCampaign(const QString &campaignId);
    Q_INVOKABLE void selectAppAudioSource(const QString &sourceId);
    Q_INVOKABLE void refreshAppAudioSources() { refreshAppAudioSourcesAsync(); }
    // Reads the remembered microphone (once) and the host's input devices afresh.
    Q_INVOKABLE void refreshInputDevices() { refreshInputDevicesAsync(); }
    // Remembers the device for the next recordings; an empty id is the system default. An id that is not
    // in the current list does nothing.
    Q_INVOKABLE void chooseMicrophone(const QString &deviceId) { chooseMicrophoneAsync(deviceId); }
    SharedTask refreshInputDevicesAsync();
    SharedTask chooseMicrophoneAsync(QString deviceId);
    Q_INVOKABLE void restartApp() { restartAppAsync(); }
    Q_INVOKABLE void openScreenRecordingSettings() { openScreenRecordingSettingsAsync(); }
    Q_INVOKABLE void openDiagnosticsFolder() { openDiagnosticsFolderAsync(); }
    SharedTask refreshAppAudioSourcesAsync();
    SharedTask restartAppAsync();
    SharedTask openScreenRecordingSettingsAsync();
    SharedTask openDiagnosticsFolderAsync();

    // ---- Recording session ----
    Q_INVOKABLE void startRecording(quillmarch::CaptureModeForView::Value mode);
    Q_INVOKABLE void pauseRecording() { pauseRecordingAsync(); }
    Q_INVOKABLE void resumeRecording() { resumeRecordingAsync(); }
    Q_INVOKABLE void stopRecording() { stopRecordingAsync(); }
    // Lets go of the active recording and deletes it.
    Q_INVOKABLE void discardStoppedRecording() { discardStoppedRecordingAsync(); }
    // Deletes a recording that is not active, by id; an id that is not in the recent list does nothing.
    Q_INVOKABLE void deleteRecording(const QString &recordingId);
    SharedTask startRecording(CaptureMode mode);
    SharedTask pauseRecordingAsync();
    SharedTask resumeRecordingAsync();
    SharedTask stopRecordingAsync();
    SharedTask discardStoppedRecordingAsync();
    // Deletes a recording that is not active: its segment files, its assembled file, the segment folder
    // when that is left empty, and its rows.
    SharedTask deleteRecording(RecordingManifest manifest);
    // Sealed time exactly, plus the unsealed tail while the given manifest is the active one recording.
    qint64 durationMsForManifest(const RecordingManifest &manifest) const;
    qint64 activeRecordingDurationMs() const;

    // ---- Uploads ----
    // Hands the stopped active recording to the upload queue and lets go of it; the upload goes on in the
    // background and reports when it ends.
    Q_INVOKABLE void uploadStoppedRecording() { uploadStoppedRecordingAsync(); }
    SharedTask uploadStoppedRecordingAsync();
    // Uploads a saved recording again, in the background. Nothing new starts while an upload of it is
    // under way, or once it no longer waits for upload (uploaded or removed since it was shown). By id, an
    // id that is not in the recent list does nothing.
    Q_INVOKABLE void retryUpload(const QString &recordingId);
    SharedTask retryUpload(RecordingManifest manifest);
    // Opens the recording's chapter page of the web app in the browser.
    Q_INVOKABLE void openChapter(const QString &recordingId);
    SharedTask openChapter(RecordingManifest manifest);

    // How far the audio of a recording being uploaded has gone out. Views hear of changes at most a few
    // times a second.
    struct UploadProgress {
        qint64 bytesSent = 0;
        qint64 bytesTotal = 0;
        friend bool operator==(const UploadProgress &, const UploadProgress &) = default;
    };
    std::optional<UploadProgress> uploadProgress(const QString &recordingId) const;

    // The work of the two background timers, run by them every 30 and 20 seconds; callable at any time.
    // The tick hands the recordings waiting for upload to the queue; the poll reads the chapters still
    // being processed, and now and then those already complete, and stores what changed. A chapter whose
    // reads fail is read less often, as long as the service asks, and its failure is told once. Neither lets
    // an error escape, and neither starts a second pass while its last one runs: a call then answers the pass
    // under way.
    SharedTask tickQueuedUploads();
    SharedTask pollRemoteProcessingState();
    // How often the poll runs; a chapter still processing is read at every pass unless its reads have been
    // failing (ChapterReadBackoff).
    static constexpr std::chrono::seconds kProcessingPollPeriod{20};
    // How long a complete chapter waits for its next read: after it completed, then between reads. One that
    // completed before start-up is read once soon after.
    static constexpr std::chrono::hours kFirstCompleteRecheck{1};
    static constexpr std::chrono::hours kCompleteRecheck{24};
    // Complete chapters read by one pass at most, the most recently changed first; the others due wait for
    // the next pass. Keeps the requests a minute bounded whatever the history (start-up's reads of a
    // thousand finished recordings spread over hours instead of arriving at once).
    static constexpr int kCompleteReadsPerPass = 2;
    // Ends when every upload started in the background so far has ended.
    QCoro::Task<void> waitForBackgroundUploads();

    // ---- Browser sign-in ----
    Q_INVOKABLE void beginBrowserSignIn() { beginBrowserSignInAsync(); }
    // Forgets the stored session; a failure to clear it changes nothing else.
    Q_INVOKABLE void signOut() { signOutAsync(); }
    SharedTask beginBrowserSignInAsync();
    SharedTask signOutAsync();

    // ---- Desktop updates (the updates dialog) ----
    // A check the user asked for; installing waits while canInstallUpdateNow is false.
    Q_INVOKABLE void checkForUpdates() { checkForUpdatesAsync(); }
    // Refused with a notice while a recording or an upload must not be interrupted.
    Q_INVOKABLE void installDeferredUpdate() { installDeferredUpdateAsync(); }
    Q_INVOKABLE void setUpdateChannel(quillmarch::UpdateChannelForView::Value channel);
    // Opens the channel's App Installer track in the browser, for a guided switch on Windows.
    Q_INVOKABLE void openWindowsUpdateTrack(quillmarch::UpdateChannelForView::Value channel);
    SharedTask checkForUpdatesAsync();
    SharedTask installDeferredUpdateAsync();
    SharedTask setUpdateChannel(UpdateChannel channel);
    SharedTask openWindowsUpdateTrack(UpdateChannel channel);

    // Test hook: ends once the runtime events received so far and the commands started so far (and those
    // they lead to) have ended. Background uploads are waitForBackgroundUploads()'s business.
    QCoro::Task<void> settled();
    // Test hook: an upload's throttled progress notification is still to go out.
    bool progressNotificationPending() const { return m_progressNotifyTimer.isActive(); }

    // The user-facing text for an error: an HTTP status failure as "Quillmarch API request failed with
    // HTTP {code}.", another HTTP failure as its own message when it has one, anything else as its text.
    static QString describeError(const std::exception &error);
    static QString describeError(const std::exception_ptr &error);

    // How an upload started in the background (upload button, retry) ended.
    enum class BackgroundUploadOutcome { finished, failed, waitingForNetwork };
    Q_ENUM(BackgroundUploadOutcome)

Q_SIGNALS:
    // Every notification: the listeners' signal.
    void changed();
    // An upload started in the background has ended; `message` is the notice or error the window shows for
    // it. Lets the desktop tell a user who is looking elsewhere.
    void backgroundUploadEnded(quillmarch::RecorderController::BackgroundUploadOutcome outcome,
                               const QString &message);
    // The property groups, emitted only when a value of the group changed.
    void sessionChanged();
    void campaignsChanged();
    void appAudioSourcesChanged();
    void activeRecordingChanged();
    void clockChanged();
    void busyChanged();
    void inputLevelChanged();
    void storageChanged();
    void messagesChanged();
    void updatesChanged();
    void captureModeChanged();
    void availabilityChanged();
    void microphonesChanged();

private:
    // Every member coroutine takes one as its first statement and awaits through it, so that an await
    // that finds the controller destroyed or disposed ends the coroutine (OwnerLost); the tasks that begin
    // work (commands, start-up, the background passes, the runtime events) end quietly on it.
    using Guard = LifeGuard<RecorderController>;

    // Properties as QML reads them.
    bool isSignedIn() const { return m_session.has_value(); }
    QString signedInEmail() const { return m_session ? m_session->email : QString(); }
    QVariantList campaignsForView() const;
    CampaignSummary selectedCampaignForView() const { return m_selectedCampaign.value_or(CampaignSummary()); }
    bool hasSelectedCampaign() const { return m_selectedCampaign.has_value(); }
    QVariantList appAudioSourcesForView() const;
    RecorderSource selectedAppAudioSourceForView() const {
        return m_selectedAppAudioSource.value_or(RecorderSource());
    }
    bool hasSelectedAppAudioSource() const { return m_selectedAppAudioSource.has_value(); }
    QString microphoneLabel() const;
    QVariantList inputDevicesForView() const;
    QString chosenMicrophoneIdForView() const {
        return m_microphoneChoice ? m_microphoneChoice->id : QString();
    }
    QString appAudioUnavailableReasonForView() const {
        return m_appAudioUnavailableReason.value_or(QString());
    }
    RecordingListModel *recentRecordingsModel() { return &m_recordingsModel; }
    RecordingItem activeRecordingForView() const {
        return RecordingItem{m_activeRecording.value_or(RecordingManifest())};
    }
    bool hasActiveRecording() const { return m_activeRecording.has_value(); }
    QString pendingCampaignIdForView() const { return m_pendingCampaignId.value_or(QString()); }
    double freeBytesForView() const { return static_cast<double>(m_freeBytes.value_or(0)); }
    double activeRecordingDurationMsForView() const {
        return static_cast<double>(activeRecordingDurationMs());
    }
    bool hasFreeBytes() const { return m_freeBytes.has_value(); }
    QString storageWarningForView() const { return m_storageWarning.value_or(QString()); }
    QString noticeMessageForView() const { return m_noticeMessage.value_or(QString()); }
    QString errorMessageForView() const { return m_errorMessage.value_or(QString()); }
    QString warningMessageForView() const { return m_warningMessage.value_or(QString()); }
    CaptureModeForView::Value captureModeForView() const { return forView(m_captureMode); }
    static bool isOffered(const std::optional<CommandRefusal> &refusal) {
        return !refusal || refusal->offered;
    }
    static QString textOf(const std::optional<CommandRefusal> &refusal) {
        return refusal ? refusal->text : QString();
    }
    QString recordRefusalText() const { return textOf(whyNotRecord(m_captureMode)); }
    QString pauseRefusalText() const { return textOf(whyNotPause()); }
    QString resumeRefusalText() const { return textOf(whyNotResume()); }
    QString stopRefusalText() const { return textOf(whyNotStop()); }
    QString uploadRefusalText() const { return textOf(whyNotUpload()); }
    QString discardRefusalText() const { return textOf(whyNotDiscard()); }

    // What the views were last told, group by group; a notification emits the signals of the groups that
    // differ from it.
    struct ShownState {
        std::optional<AuthSession> session;
        std::optional<QString> signInLink;
        QList<CampaignSummary> campaigns;
        std::optional<CampaignSummary> selectedCampaign;
        std::optional<QString> pendingCampaignId;
        QList<RecorderSource> appAudioSources;
        std::optional<RecorderSource> selectedAppAudioSource;
        std::optional<QString> appAudioUnavailableReason;
        QList<InputDevice> inputDevices;
        std::optional<MicrophoneChoice> microphoneChoice;
        std::optional<RecordingManifest> activeRecording;
        std::optional<Instant> runningSince;
        bool isBusy = false;
        double inputLevel = 0;
        std::optional<qint64> freeBytes;
        std::optional<QString> storageWarning;
        std::optional<QString> noticeMessage;
        std::optional<QString> errorMessage;
        std::optional<QString> warningMessage;
        bool canInstallUpdateNow = true;
        DesktopUpdateState updateState;
        CaptureMode captureMode = CaptureMode::micOnly;
        // The refusals of record (in the chosen mode), pause, resume, stop, upload and discard.
        std::array<std::optional<CommandRefusal>, 6> refusals;
    };
    std::array<std::optional<CommandRefusal>, 6> currentRefusals() const;
    // Emits the signals of the groups that changed since the last notification and brings the recordings
    // model up to date.
    void publishViewChanges();

    // A view passed a number that is no key of the enumeration (a misspelt key reads as undefined, then
    // 0): an error in the calling QML, never a command run with a default.
    void refuseUnknownValue(const QString &what);

    // A failure as the user sees it: errorMessage worded by describeError, then a notification.
    void reportFailure(const std::exception_ptr &failure);
    // A command refused before it began: the text in errorMessage, then a notification.
    void refuse(const QString &error);
    // A user command its predicate refused: reported as refuse() does when the refusal says so; nothing
    // runs. Returns the command's (finished) task.
    SharedTask refuseCommand(const CommandRefusal &refusal);
    // The stop itself, without asking whether the user may stop now (the orderly exit stops whatever runs).
    SharedTask runStopRecording();

    // ---- Commands ----
    // What a command clears before its step runs; one that clears something notifies at once.
    enum class Clears { nothing, error, errorAndNotice };
    struct CommandStyle {
        // isBusy holds while the step runs.
        bool busy = false;
        Clears clears = Clears::error;
        // errorMessage shows a failure's own text instead of describeError's wording.
        bool plainFailureText = false;
        // Success shows nothing: no notification at the end unless the command failed or was busy.
        bool quietOnSuccess = false;
    };
    using CommandStep = std::function<QCoro::Task<void>()>;
    // Every command: busy and cleared as its style says → the step → a failure into errorMessage → not busy
    // → notify. The step takes its own guard; once the controller is lost the command ends without a word.
    // The command is remembered until it ends, for settled().
    SharedTask runCommand(CommandStyle style, CommandStep step);
    // runCommand's coroutine.
    SharedTask commandCoroutine(CommandStyle style, CommandStep step);
    // The bodies of bootstrap(), settled(), waitForBackgroundUploads() and finishBeforeExit(), which end
    // quietly when the controller is lost.
    QCoro::Task<void> bootstrapStep();
    QCoro::Task<void> settledStep();
    QCoro::Task<void> waitForBackgroundUploadsStep();
    QCoro::Task<void> finishBeforeExitStep();

    // The commands' steps. Each throws what the command reports.
    QCoro::Task<void> listAppAudioSourcesStep();
    // The microphone (recorder_controller_microphone.cpp).
    QCoro::Task<void> readMicrophoneChoiceOnce();
    QCoro::Task<void> listInputDevicesStep();
    QCoro::Task<void> chooseMicrophoneStep(QString deviceId);
    // The device the next recording is to take, none for the system default. A remembered device the host
    // no longer lists gives none, and the notice that says so in `fallbackNotice`.
    QCoro::Task<std::optional<QString>> microphoneForRecording(std::optional<QString> *fallbackNotice);
    // The device the system default stands for now, when the host said.
    std::optional<InputDevice> defaultInputDevice() const;
    QCoro::Task<void> openDiagnosticsFolderStep();
    QCoro::Task<void> startRecordingStep(CaptureMode mode, CampaignSummary campaign,
                                         std::optional<RecorderSource> source);
    QCoro::Task<void> pauseRecordingStep(RecordingManifest remembered);
    QCoro::Task<void> resumeRecordingStep(RecordingManifest remembered);
    QCoro::Task<void> stopRecordingStep(RecordingManifest remembered);
    QCoro::Task<void> removeRecording(RecordingManifest manifest);
    QCoro::Task<void> queueStoppedRecording(AuthSession session, RecordingManifest stopped);
    QCoro::Task<void> startBackgroundUpload(AuthSession session, RecordingManifest manifest);
    QCoro::Task<void> openSignInPage(QString address);
    QCoro::Task<void> completeBrowserSignIn(AuthSession session, std::optional<QString> campaignId);
    QCoro::Task<void> forgetSession();
    QCoro::Task<void> checkForUpdatesStep();
    QCoro::Task<void> installDeferredUpdateStep();
    QCoro::Task<void> setUpdateChannelStep(UpdateChannel channel);
    QCoro::Task<void> openExternalUrlStep(QString url, std::optional<QString> notice);

    // Start-up.
    QCoro::Task<void> refreshRecorderSetup();
    void subscribeToIncomingLinks();
    void subscribeToRuntimeEvents();
    void setUpTimers();
    void startBackgroundTimers();

    // Runtime events, one after another.
    void enqueueRuntimeEvent(const RecorderRuntimeEvent &event);
    SharedTask handleRuntimeEventAfter(SharedTask previous, RecorderRuntimeEvent event);
    QCoro::Task<void> handleRuntimeEventInTurn(SharedTask previous, RecorderRuntimeEvent event);
    QCoro::Task<void> handleRuntimeEvent(RecorderRuntimeEvent event);
    QCoro::Task<void> handleSegmentSealed(RecorderRuntimeEvent event);
    QCoro::Task<void> handleInterrupted(RecorderRuntimeEvent event);
    QCoro::Task<void> handleSourceLost();
    void handleCaptureSuspended();
    QCoro::Task<void> handleCaptureResumed(RecorderRuntimeEvent event);
    // Shows a warning about the microphone; the same text again is shown again (a new toast).
    void warnAboutMicrophone(const QString &text);
    void startElapsedTimer();
    void stopElapsedTimer();
    // The recorded time since the last sealed segment while the clock runs (0 while it does not).
    qint64 runningTailMs() const;

    // Sign-in and links.
    QUrl buildBrowserAuthUrl() const;
    SharedTask handleIncomingLink(QUrl link);
    SharedTask handleAuthCallback(QUrl link);
    void handleLaunchLink(const QUrl &link);
    QCoro::Task<void> loadAuthenticatedState(AuthSession session);
    // Forgets a session the service refused; the caller sets the message.
    QCoro::Task<void> dropRejectedSession();

    // Reads every recording again into recentRecordings (throws what the read throws).
    QCoro::Task<void> reloadRecentRecordings();
    // A new recent list, which the views get at the next notification.
    void setRecentRecordings(QList<RecordingManifest> recordings);
    // One recording just saved: it goes to the top of the recent list (the most recently changed) and its
    // row of the model changes at once; no other row is looked at.
    void replaceRecentRecording(const RecordingManifest &recording);
    // Whenever none is active, the newest recording still stopped (waiting for its upload-or-discard
    // choice) becomes the active recording.
    void activateWaitingRecording();

    // Uploads, recovery and remote processing (recorder_controller_uploads.cpp).
    // What the host made of the audio capture left unsealed: the segments it finalised (stored), or why it
    // could not. `stopped` when the host stopped because the app is exiting: the recording stays as it is
    // and the next start tries again.
    struct RecoveredTail {
        QList<RecordingSegment> segments;
        std::optional<QString> failure;
        bool stopped = false;
    };
    // Works over start-up's one read of every recording and answers the list as it is stored afterwards.
    QCoro::Task<QList<RecordingManifest>> recoverInterruptedRecordings(QList<RecordingManifest> all);
    // Has the host finalise what capture left unsealed after the last sealed segment, and stores it.
    QCoro::Task<RecoveredTail> recoverUnsealedTail(QString recordingId, QList<RecordingSegment> sealed);
    // Hands what waits for upload and is not under way to the queue; true when there was any, so a pass
    // ran and its outcome is in the messages.
    QCoro::Task<bool> resumeQueuedUploads();
    // The tick's and start-up's pass, in the background: notifies when a pass ran; start-up's also shows
    // its failure.
    SharedTask queuePass(bool showFailure);
    SharedTask pollPass();
    // The bodies of the passes and of the background upload, which end quietly when the controller is lost.
    QCoro::Task<void> queuePassStep(bool showFailure);
    QCoro::Task<void> pollPassStep();
    QCoro::Task<void> backgroundUploadStep(AuthSession session, RecordingManifest manifest);
    bool isCompleteChapterDue(const RecordingManifest &recording, Instant now) const;
    SharedTask uploadRecordingInBackground(AuthSession session, RecordingManifest manifest);
    void rememberBackgroundUpload(SharedTask upload);
    void watchUploadQueue();
    void noteUploadProgress(const QString &recordingId, qint64 bytesSent, qint64 bytesTotal);
    void noteProcessingChanged(const QString &recordingId, bool processing);

    // Desktop updates (recorder_controller_updates.cpp).
    QCoro::Task<void> bootstrapUpdateService();
    void pushInstallGuard();
    void disposeUpdateService();

    AppBridge &m_appBridge;
    NativeRecorderBridge &m_recorderBridge;
    RecordingDatabase &m_database;
    SecureSessionStore &m_sessionStore;
    TelemetryService &m_telemetry;
    UploadQueueService &m_uploadQueue;
    DesktopUpdateService *const m_updateService;
    const Clock &m_clock;
    QuillmarchApiClient &m_apiClient;
    const QString m_platform;
    const QString m_appVersion;
    const QString m_webAppBaseUrl;

    QMetaObject::Connection m_recorderEventsSubscription;
    QMetaObject::Connection m_incomingLinksSubscription;
    QMetaObject::Connection m_updateServiceListener;
    // Tail of the serial queue of runtime-event handling; starts out done.
    SharedTask m_runtimeEventChain;
    // Completed by the native "stopped" event while a stop waits for it.
    std::optional<Completer> m_stopCompleter;
    // The timers are set up once by the constructor, then started and stopped, never made again; their
    // object names let a test find them among the controller's children.
    // The running clock's tick while a recording is capturing.
    QTimer m_elapsedTimer{this};
    // The background work, from the end of start-up on.
    QTimer m_uploadTickTimer{this};
    QTimer m_processingPollTimer{this};
    // Gathers upload progress into at most a few notifications a second.
    QTimer m_progressNotifyTimer{this};
    QMetaObject::Connection m_uploadProgressSubscription;
    QMetaObject::Connection m_uploadProcessingSubscription;
    // Commands started and not known to have ended (for settled()).
    QList<SharedTask> m_commandsInFlight;
    // Uploads started in the background and not known to have ended.
    QList<SharedTask> m_backgroundUploads;
    // Recordings whose deletion has begun and not yet ended: a poll must not write them back.
    QSet<QString> m_recordingsBeingDeleted;
    // The queue pass and the poll pass under way; done when none is.
    SharedTask m_queuePass;
    SharedTask m_pollPass;
    // When each complete recording's chapter is read next; one not listed yet is due an hour after its last
    // change.
    QHash<QString, Instant> m_completeChapterChecks;
    // When a chapter whose reads fail is read again, and which failure was told.
    ChapterReadBackoff m_chapterReadBackoff{kProcessingPollPeriod};
    bool m_disposed = false;

    std::optional<Instant> m_runningSince;
    // While the host holds capture (its sound server gone, or the machine asleep): the recorded time not
    // yet in a sealed segment, frozen when the hold began, so that the clock neither runs on through the
    // gap nor drops back until the held segment's seal arrives.
    std::optional<qint64> m_heldTailMs;
    std::optional<QString> m_pendingCampaignId;
    PendingBrowserSignIn m_pendingBrowserSignIn;
    std::optional<QString> m_signInLink;
    std::optional<AuthSession> m_session;
    QList<CampaignSummary> m_campaigns;
    QList<RecorderSource> m_appAudioSources;
    std::optional<CampaignSummary> m_selectedCampaign;
    std::optional<RecorderSource> m_selectedAppAudioSource;
    std::optional<QString> m_appAudioUnavailableReason;
    MicrophoneChoiceStore m_microphoneStore;
    QList<InputDevice> m_inputDevices;
    std::optional<MicrophoneChoice> m_microphoneChoice;
    bool m_microphoneChoiceRead = false;
    QList<RecordingManifest> m_recentRecordings;
    std::optional<RecordingManifest> m_activeRecording;
    bool m_isBusy = false;
    CaptureMode m_captureMode = CaptureMode::micOnly;
    double m_inputLevel = 0;
    std::optional<qint64> m_freeBytes;
    std::optional<QString> m_storageWarning;
    std::optional<QString> m_noticeMessage;
    std::optional<QString> m_errorMessage;
    std::optional<QString> m_warningMessage;
    QHash<QString, UploadProgress> m_uploadProgress;

    RecordingListModel m_recordingsModel;
    ShownState m_shown;
    // The recent list was replaced since the model last took it whole.
    bool m_recentRecordingsReplaced = false;
    // Recent recordings preparing their upload or uploading, kept with the list so that a notification
    // (ten a second while recording) never walks it.
    qsizetype m_recentUploadsUnderWay = 0;
    // Set by the running clock's tick, so that the next notification re-evaluates the clock.
    bool m_clockTicked = false;
    bool m_windowShown = true;
};

} // namespace quillmarch
