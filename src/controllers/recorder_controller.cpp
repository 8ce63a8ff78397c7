#include "controllers/recorder_controller.h"

#include "controllers/failures.h"
#include "controllers/view_values.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "services/app_bridge.h"
#include "services/native_recorder_bridge.h"
#include "services/recording_database.h"
#include "services/secure_session_store.h"
#include "services/telemetry_service.h"
#include "services/upload_queue_service.h"

#include <QJSEngine>

#include <algorithm>
#include <chrono>
#include <utility>

namespace quillmarch {

using namespace std::chrono_literals;

RecorderController::RecorderController(RecorderControllerServices services, QObject *parent)
    : QObject(parent)
    , m_appBridge(services.appBridge)
    , m_recorderBridge(services.recorderBridge)
    , m_database(services.database)
    , m_sessionStore(services.sessionStore)
    , m_telemetry(services.telemetry)
    , m_uploadQueue(services.uploadQueue)
    , m_updateService(services.updateService)
    , m_clock(services.clock)
    , m_apiClient(services.apiClient)
    , m_platform(std::move(services.platform))
    , m_appVersion(std::move(services.appVersion))
    , m_webAppBaseUrl(std::move(services.webAppBaseUrl))
    , m_recordingsModel(this) {
    m_shown.updateState = updateState();
    setUpTimers();
    watchUploadQueue();
    // The database leaves a damaged row out of its lists and prints what it found; the person hears of
    // each such row once, here.
    m_database.setUnreadableRecordingHandler([guard = Guard(this), this](const UnreadableRecording &row) {
        if (guard.lost())
            return;
        m_noticeMessage = QStringLiteral("A saved recording (%1) could not be read because its %2 is "
                                         "damaged. It is left untouched in the local database and not "
                                         "listed.")
                              .arg(row.recordingId, row.column);
        notifyListeners();
    });
}

RecorderController::~RecorderController() {
    dispose();
}

bool RecorderController::canInstallUpdateNow() const {
    if (m_activeRecording) {
        const RecordingStatus status = m_activeRecording->status;
        if (status == RecordingStatus::recording || status == RecordingStatus::paused ||
            status == RecordingStatus::interrupted)
            return false;
    }
    return m_recentUploadsUnderWay == 0;
}

void RecorderController::notifyListeners() {
    if (m_disposed)
        return;
    pushInstallGuard();
    publishViewChanges();
    Q_EMIT changed();
}

namespace {

// Stores `now` as the value last shown and tells whether it differs from it.
template <typename T>
bool replaceShown(T &shown, const T &now) {
    if (shown == now)
        return false;
    shown = now;
    return true;
}

// Sources are equal by id alone; a renamed source must still reach the views.
bool sameSources(const QList<RecorderSource> &a, const QList<RecorderSource> &b) {
    return std::equal(a.cbegin(), a.cend(), b.cbegin(), b.cend(),
                      [](const RecorderSource &x, const RecorderSource &y) {
                          return x.id == y.id && x.displayName == y.displayName;
                      });
}

} // namespace

void RecorderController::publishViewChanges() {
    bool session = replaceShown(m_shown.session, m_session);
    session |= replaceShown(m_shown.signInLink, m_signInLink);
    if (session)
        Q_EMIT sessionChanged();

    bool campaigns = replaceShown(m_shown.campaigns, m_campaigns);
    campaigns |= replaceShown(m_shown.selectedCampaign, m_selectedCampaign);
    campaigns |= replaceShown(m_shown.pendingCampaignId, m_pendingCampaignId);
    if (campaigns)
        Q_EMIT campaignsChanged();

    const bool sameSelection =
        m_shown.selectedAppAudioSource.has_value() == m_selectedAppAudioSource.has_value() &&
        (!m_selectedAppAudioSource ||
         sameSources({*m_shown.selectedAppAudioSource}, {*m_selectedAppAudioSource}));
    const bool sameReason = m_shown.appAudioUnavailableReason == m_appAudioUnavailableReason;
    if (!sameSources(m_shown.appAudioSources, m_appAudioSources) || !sameSelection || !sameReason) {
        m_shown.appAudioSources = m_appAudioSources;
        m_shown.selectedAppAudioSource = m_selectedAppAudioSource;
        m_shown.appAudioUnavailableReason = m_appAudioUnavailableReason;
        Q_EMIT appAudioSourcesChanged();
    }

    const bool active = replaceShown(m_shown.activeRecording, m_activeRecording);
    const bool clock =
        replaceShown(m_shown.runningSince, m_runningSince) || std::exchange(m_clockTicked, false);
    if (active)
        Q_EMIT activeRecordingChanged();
    if (active || clock)
        Q_EMIT clockChanged();

    if (replaceShown(m_shown.isBusy, m_isBusy))
        Q_EMIT busyChanged();
    if (replaceShown(m_shown.inputLevel, m_inputLevel))
        Q_EMIT inputLevelChanged();

    bool storage = replaceShown(m_shown.freeBytes, m_freeBytes);
    storage |= replaceShown(m_shown.storageWarning, m_storageWarning);
    if (storage)
        Q_EMIT storageChanged();

    bool messages = replaceShown(m_shown.noticeMessage, m_noticeMessage);
    messages |= replaceShown(m_shown.errorMessage, m_errorMessage);
    messages |= replaceShown(m_shown.warningMessage, m_warningMessage);
    if (messages)
        Q_EMIT messagesChanged();

    bool updates = replaceShown(m_shown.canInstallUpdateNow, canInstallUpdateNow());
    updates |= replaceShown(m_shown.updateState, updateState());
    if (updates)
        Q_EMIT updatesChanged();

    bool microphones = replaceShown(m_shown.inputDevices, m_inputDevices);
    microphones |= replaceShown(m_shown.microphoneChoice, m_microphoneChoice);
    if (microphones)
        Q_EMIT microphonesChanged();

    if (replaceShown(m_shown.captureMode, m_captureMode))
        Q_EMIT captureModeChanged();
    if (replaceShown(m_shown.refusals, currentRefusals()))
        Q_EMIT availabilityChanged();

    // Only a list read again is compared row by row; a level reading or a clock tick costs nothing here
    // however long the history.
    if (std::exchange(m_recentRecordingsReplaced, false))
        m_recordingsModel.setRecordings(m_recentRecordings);
    m_recordingsModel.setActiveRecordingId(m_activeRecording ? std::optional<QString>(m_activeRecording->id)
                                                             : std::nullopt);
    for (auto it = m_uploadProgress.cbegin(); it != m_uploadProgress.cend(); ++it)
        m_recordingsModel.setUploadProgress(it.key(), it->bytesSent, it->bytesTotal);
}

QCoro::Task<void> RecorderController::bootstrap() {
    return endingQuietlyWhenLost(bootstrapStep());
}

QCoro::Task<void> RecorderController::bootstrapStep() {
    const Guard guard(this);
    m_isBusy = true;
    notifyListeners();

    // Every recording is read once, queued on the database's worker behind its opening, while the window
    // loads and the update service and the stored session are read here: with a long history the read is
    // start-up's longest step. Recovery works over that list and answers it as stored after.
    QCoro::Task<void> opening = m_database.open();
    QCoro::Task<QList<RecordingManifest>> readingRecordings = m_database.getRecentRecordings();
    co_await guard(std::move(opening));
    co_await guard(bootstrapUpdateService());

    std::optional<AuthSession> stored = co_await guard(m_sessionStore.read());
    m_session = std::move(stored);
    if (m_session)
        m_telemetry.setUser(m_session->userId, m_session->email);

    QList<RecordingManifest> all = co_await guard(std::move(readingRecordings));
    all = co_await guard(recoverInterruptedRecordings(std::move(all)));
    setRecentRecordings(std::move(all));
    activateWaitingRecording();

    if (m_session) {
        // The service's answer decides whether the stored session still holds; start-up goes on either way.
        std::exception_ptr failure;
        try {
            co_await guard(loadAuthenticatedState(*m_session));
            // Uploads left from an earlier run go on in the background, as a pressed upload does: a
            // six-hour session on a slow uplink must not hold the window on its loading screen.
            m_queuePass = queuePass(true);
            rememberBackgroundUpload(m_queuePass);
            co_await guard(m_telemetry.track(TelemetryEvent::recoveryRestored));
        } catch (...) {
            failure = caughtFailure();
        }
        if (failure) {
            if (isRejectedSession(failure)) {
                co_await guard(dropRejectedSession());
                m_errorMessage =
                    QStringLiteral("Your Quillmarch session expired. Sign in again in the browser.");
            } else {
                m_errorMessage = errorTextOf(failure);
            }
        }
    }

    co_await guard(refreshRecorderSetup());
    subscribeToIncomingLinks();
    subscribeToRuntimeEvents();

    const std::optional<QUrl> link = co_await guard(m_appBridge.consumePendingIncomingLink());
    if (link)
        co_await guard(handleIncomingLink(*link));

    startBackgroundTimers();
    m_isBusy = false;
    notifyListeners();
}

QCoro::Task<void> RecorderController::dropRejectedSession() {
    const Guard guard(this);
    co_await guard(m_sessionStore.clear());
    m_telemetry.clearUser();
    m_session.reset();
    m_campaigns.clear();
    m_selectedCampaign.reset();
}

void RecorderController::subscribeToIncomingLinks() {
    if (m_incomingLinksSubscription)
        return;
    // Link errors get no handler of ours: a malformed link is the host's fault and changes nothing here.
    m_incomingLinksSubscription = connect(&m_appBridge, &AppBridge::incomingLink, this,
                                          [this](const QUrl &link) { handleIncomingLink(link); });
}

void RecorderController::subscribeToRuntimeEvents() {
    if (m_recorderEventsSubscription)
        return;
    m_recorderEventsSubscription =
        connect(&m_recorderBridge, &NativeRecorderBridge::runtimeEvent, this,
                [this](const RecorderRuntimeEvent &event) { enqueueRuntimeEvent(event); });
}

void RecorderController::enqueueRuntimeEvent(const RecorderRuntimeEvent &event) {
    m_runtimeEventChain = handleRuntimeEventAfter(m_runtimeEventChain, event);
}

SharedTask RecorderController::handleRuntimeEventAfter(SharedTask previous, RecorderRuntimeEvent event) {
    co_await endingQuietlyWhenLost(handleRuntimeEventInTurn(std::move(previous), std::move(event)));
}

QCoro::Task<void> RecorderController::handleRuntimeEventInTurn(SharedTask previous,
                                                               RecorderRuntimeEvent event) {
    const Guard guard(this);
    // Every link catches its own failure, so awaiting the previous one never throws and a failed event
    // never holds up the ones behind it.
    co_await guard(previous);
    try {
        co_await guard(handleRuntimeEvent(std::move(event)));
    } catch (...) {
        // Taken first: a lost controller must not even be named as the receiver of the call.
        const std::exception_ptr failure = caughtFailure();
        reportFailure(failure);
    }
}

void RecorderController::refuseUnknownValue(const QString &what) {
    const QString text = QStringLiteral("Unknown %1: a misspelt enumeration key?").arg(what);
    if (QJSEngine *engine = qjsEngine(this))
        engine->throwError(QJSValue::TypeError, text);
    else
        qWarning("%s", qUtf8Printable(text));
}

void RecorderController::reportFailure(const std::exception_ptr &failure) {
    m_errorMessage = describeError(failure);
    notifyListeners();
}

void RecorderController::setUpTimers() {
    m_elapsedTimer.setObjectName(QStringLiteral("elapsedTimer"));
    m_elapsedTimer.setInterval(1s);
    connect(&m_elapsedTimer, &QTimer::timeout, this, [this] {
        m_clockTicked = true;
        notifyListeners();
    });

    m_uploadTickTimer.setObjectName(QStringLiteral("uploadTickTimer"));
    m_uploadTickTimer.setInterval(30s);
    connect(&m_uploadTickTimer, &QTimer::timeout, this, &RecorderController::tickQueuedUploads);

    m_processingPollTimer.setObjectName(QStringLiteral("processingPollTimer"));
    m_processingPollTimer.setInterval(kProcessingPollPeriod);
    connect(&m_processingPollTimer, &QTimer::timeout, this, &RecorderController::pollRemoteProcessingState);
}

void RecorderController::startBackgroundTimers() {
    if (m_disposed)
        return;
    m_uploadTickTimer.start();
    m_processingPollTimer.start();
}

QCoro::Task<void> RecorderController::refreshRecorderSetup() {
    const Guard guard(this);
    try {
        QList<RecorderSource> sources = co_await guard(m_recorderBridge.listAppAudioSources());
        m_appAudioSources = std::move(sources);
        if (m_selectedAppAudioSource && !m_appAudioSources.contains(*m_selectedAppAudioSource))
            m_selectedAppAudioSource.reset();
        if (!m_selectedAppAudioSource && !m_appAudioSources.isEmpty())
            m_selectedAppAudioSource = m_appAudioSources.first();

        const QVariantMap status = co_await guard(m_recorderBridge.getStorageStatus());
        const RecorderStorageStatus storage = readRecorderStorageStatus(status);
        m_freeBytes = storage.freeBytes;
        m_storageWarning = storage.warning;
    } catch (const OwnerLost &) {
        throw;
    } catch (...) {
        // A missing or misbehaving recorder shows as no sources, never as an error.
        m_appAudioSources.clear();
    }
}

SharedTask RecorderController::refreshAppAudioSourcesAsync() {
    // A missing or misbehaving recorder shows as no sources, never as an error.
    return runCommand({.clears = Clears::nothing}, [this] { return listAppAudioSourcesStep(); });
}

QCoro::Task<void> RecorderController::listAppAudioSourcesStep() {
    const Guard guard(this);
    std::optional<QList<RecorderSource>> listed;
    try {
        listed = co_await guard(m_recorderBridge.listAppAudioSources());
    } catch (const OwnerLost &) {
        throw;
    } catch (...) {
    }
    // An empty list may mean that nothing can be recorded at all (the host lists nothing without a sound
    // server); the preflight of the microphone alone says whether, and why, in the person's words.
    std::optional<QString> unavailable;
    if (!listed || listed->isEmpty()) {
        try {
            const QVariantMap answer =
                co_await guard(m_recorderBridge.runPreflight(CaptureMode::micOnly, std::nullopt));
            const RecorderPreflight preflight = readRecorderPreflight(answer);
            if (!preflight.ready)
                unavailable = preflight.reason;
        } catch (const OwnerLost &) {
            throw;
        } catch (...) {
        }
    }
    m_appAudioUnavailableReason = unavailable;
    if (!listed) {
        m_appAudioSources.clear();
        co_return;
    }
    m_appAudioSources = *listed;
    if (m_selectedAppAudioSource) {
        const qsizetype index = m_appAudioSources.indexOf(*m_selectedAppAudioSource);
        m_selectedAppAudioSource =
            index < 0 ? std::nullopt : std::optional<RecorderSource>(m_appAudioSources.at(index));
    }
    if (!m_selectedAppAudioSource && !m_appAudioSources.isEmpty())
        m_selectedAppAudioSource = m_appAudioSources.first();
}

void RecorderController::selectCampaign(const CampaignSummary &campaign) {
    m_selectedCampaign = campaign;
    notifyListeners();
}

void RecorderController::selectAppAudioSource(const RecorderSource &source) {
    m_selectedAppAudioSource = source;
    notifyListeners();
}

void RecorderController::selectCampaign(const QString &campaignId) {
    const auto found =
        std::find_if(m_campaigns.cbegin(), m_campaigns.cend(),
                     [&](const CampaignSummary &campaign) { return campaign.id == campaignId; });
    if (found != m_campaigns.cend())
        selectCampaign(*found);
}

void RecorderController::selectAppAudioSource(const QString &sourceId) {
    const auto found = std::find_if(m_appAudioSources.cbegin(), m_appAudioSources.cend(),
                                    [&](const RecorderSource &source) { return source.id == sourceId; });
    if (found != m_appAudioSources.cend())
        selectAppAudioSource(*found);
}

SharedTask RecorderController::restartAppAsync() {
    return runCommand({.clears = Clears::nothing, .quietOnSuccess = true},
                      [this] { return m_appBridge.restartApp(); });
}

SharedTask RecorderController::openScreenRecordingSettingsAsync() {
    return runCommand({.clears = Clears::nothing}, [this] {
        return openExternalUrlStep(
            QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"),
            std::nullopt);
    });
}

SharedTask RecorderController::openDiagnosticsFolderAsync() {
    return runCommand({.clears = Clears::nothing}, [this] { return openDiagnosticsFolderStep(); });
}

QCoro::Task<void> RecorderController::openDiagnosticsFolderStep() {
    const Guard guard(this);
    const QString path = co_await guard(m_telemetry.diagnosticsDirectoryPath());
    const QString folder = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
    co_await guard(
        openExternalUrlStep(QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded), std::nullopt));
}

QCoro::Task<void> RecorderController::openExternalUrlStep(QString url, std::optional<QString> notice) {
    const Guard guard(this);
    co_await guard(m_appBridge.openExternalUrl(url));
    if (notice)
        m_noticeMessage = notice;
}

// ---- Commands ----

QCoro::Task<void> RecorderController::reloadRecentRecordings() {
    const Guard guard(this);
    QList<RecordingManifest> recent = co_await guard(m_database.getRecentRecordings());
    setRecentRecordings(std::move(recent));
    activateWaitingRecording();
}

void RecorderController::activateWaitingRecording() {
    // A recording finished before the app closed still waits for the person's choice to upload or discard
    // it, and only the centre stage offers that choice: whenever none is active, the newest one still
    // stopped becomes the active recording, so after an upload or a discard the next one gets its turn.
    if (m_activeRecording)
        return;
    const auto waitingForChoice = std::find_if(m_recentRecordings.cbegin(), m_recentRecordings.cend(),
                                               [this](const RecordingManifest &recording) {
                                                   // One being discarded is still listed until its row is
                                                   // gone; it must not come back.
                                                   return recording.status == RecordingStatus::stopped &&
                                                          !m_recordingsBeingDeleted.contains(recording.id) &&
                                                          !m_uploadQueue.isProcessing(recording.id);
                                               });
    if (waitingForChoice != m_recentRecordings.cend())
        m_activeRecording = *waitingForChoice;
}

namespace {

bool isUploadUnderWay(RecordingStatus status) {
    return status == RecordingStatus::preparingUpload || status == RecordingStatus::uploading;
}

} // namespace

void RecorderController::setRecentRecordings(QList<RecordingManifest> recordings) {
    m_recentRecordings = std::move(recordings);
    m_recentUploadsUnderWay =
        std::count_if(m_recentRecordings.cbegin(), m_recentRecordings.cend(),
                      [](const RecordingManifest &recording) { return isUploadUnderWay(recording.status); });
    m_recentRecordingsReplaced = true;
}

void RecorderController::replaceRecentRecording(const RecordingManifest &recording) {
    // The recording changed last, so it is first in the stored order; it was near the top already in the
    // cases that call this (the active recording, a chapter just read), so the search ends early.
    const auto found = std::find_if(m_recentRecordings.begin(), m_recentRecordings.end(),
                                    [&](const RecordingManifest &row) { return row.id == recording.id; });
    if (found != m_recentRecordings.end()) {
        m_recentUploadsUnderWay -= isUploadUnderWay(found->status) ? 1 : 0;
        m_recentRecordings.move(found - m_recentRecordings.begin(), 0);
        m_recentRecordings.first() = recording;
    } else {
        m_recentRecordings.prepend(recording);
    }
    m_recentUploadsUnderWay += isUploadUnderWay(recording.status) ? 1 : 0;
    // A whole list still waiting for the next notification is applied then, with this row in it.
    if (!m_recentRecordingsReplaced)
        m_recordingsModel.replaceRecording(recording);
}

SharedTask RecorderController::runCommand(CommandStyle style, CommandStep step) {
    SharedTask command = commandCoroutine(style, std::move(step));
    m_commandsInFlight.removeIf([](const SharedTask &earlier) { return earlier.isDone(); });
    if (!command.isDone())
        m_commandsInFlight.append(command);
    return command;
}

SharedTask RecorderController::commandCoroutine(CommandStyle style, CommandStep step) {
    const Guard guard(this);
    if (style.busy)
        m_isBusy = true;
    if (style.clears != Clears::nothing)
        m_errorMessage.reset();
    if (style.clears == Clears::errorAndNotice)
        m_noticeMessage.reset();
    if (style.busy || style.clears != Clears::nothing)
        notifyListeners();

    std::exception_ptr failure;
    try {
        co_await guard(step());
    } catch (const OwnerLost &) {
        // A step ended by its guarded await: the controller is gone, and so is everyone to tell.
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        m_errorMessage = style.plainFailureText ? errorTextOf(failure) : describeError(failure);
    if (style.busy)
        m_isBusy = false;
    if (failure || style.busy || !style.quietOnSuccess)
        notifyListeners();
}

void RecorderController::refuse(const QString &error) {
    m_errorMessage = error;
    notifyListeners();
}

QCoro::Task<void> RecorderController::settled() {
    return endingQuietlyWhenLost(settledStep());
}

QCoro::Task<void> RecorderController::settledStep() {
    const Guard guard(this);
    for (;;) {
        QList<SharedTask> pending = m_commandsInFlight;
        pending.append(m_runtimeEventChain);
        pending.removeIf([](const SharedTask &task) { return task.isDone(); });
        if (pending.isEmpty())
            co_return;
        for (const SharedTask &task : std::as_const(pending)) {
            co_await guard(task.waitFor(std::chrono::hours(24)));
        }
    }
}

QString RecorderController::describeError(const std::exception &error) {
    if (const auto *http = dynamic_cast<const HttpRequestError *>(&error)) {
        if (http->statusCode())
            return QStringLiteral("Quillmarch API request failed with HTTP %1.").arg(*http->statusCode());
        if (!http->message().isEmpty())
            return http->message();
    }
    return QString::fromUtf8(error.what());
}

QString RecorderController::describeError(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &caught) {
        return describeError(caught);
    } catch (...) {
        return errorTextOf(error);
    }
}

void RecorderController::dispose() {
    if (m_disposed)
        return;
    for (QTimer *timer :
         {&m_elapsedTimer, &m_uploadTickTimer, &m_processingPollTimer, &m_progressNotifyTimer})
        timer->stop();
    disconnect(m_uploadProgressSubscription);
    disconnect(m_uploadProcessingSubscription);
    disconnect(m_incomingLinksSubscription);
    disconnect(m_recorderEventsSubscription);
    disposeUpdateService();
    m_disposed = true;
    disconnect(this, &RecorderController::changed, nullptr, nullptr);
}

// ---- Properties as QML reads them ----

QVariantList RecorderController::campaignsForView() const {
    return gadgetsForView(m_campaigns);
}

QVariantList RecorderController::appAudioSourcesForView() const {
    return gadgetsForView(m_appAudioSources);
}

} // namespace quillmarch
