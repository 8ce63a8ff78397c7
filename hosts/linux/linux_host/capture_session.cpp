#include "linux_host/capture_session.h"

#include "linux_host/app_audio_tap.h"
#include "linux_host/capture_pipeline.h"
#include "linux_host/host_settings.h"
#include "linux_host/microphone_mute_watch.h"
#include "linux_host/microphone_source.h"
#include "linux_host/next_emission.h"
#include "linux_host/pulse_client.h"
#include "linux_host/recorder_events.h"
#include "linux_host/storage_status.h"
#include "platform/background.h"
#include "platform/console.h"
#include "platform/detach.h"
#include "platform/errors.h"
#include "platform/host_messenger.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QPointer>

#include <algorithm>

namespace quillmarch::linux_host {

// A note on the coroutines here: g++ 12 destroys a closure temporary twice when it is created inside a
// co_await expression, so every task that takes a lambda is made in a statement of its own first.

namespace {

using namespace std::chrono_literals;

// Long enough for a slow machine to open a sound server stream.
constexpr auto startTimeout = 5000ms;
// The muxer normally finishes a segment in a few milliseconds; past this the run is cut off so that the
// final events still go out within the two seconds a stop allows.
constexpr auto finishTimeout = 1400ms;
// A live source passes the end of the stream on with its next packet (50 ms); one that has not after this
// waits on a sound server that hangs, and the stream is ended just behind it instead.
constexpr auto sourceEndTimeout = 300ms;
// A run cut off: what its threads still report in this time counts (a segment the muxer just opened).
constexpr auto threadsEndTimeout = 200ms;
// A server microphone that delivers nothing for this long has a sound server that hangs: the recording
// goes into a gap as for a server that went away, rather than recording nothing.
constexpr auto stallLimit = 3000ms;
constexpr auto appSilenceLimit = 1000ms;
// Reconnect attempts after a loss: the first soon (a restarted server is usually back within a second),
// then ever further apart, so that a server that stays away is not hammered.
constexpr std::chrono::milliseconds firstRetryDelay = 250ms;
constexpr std::chrono::milliseconds longestRetryDelay = 4000ms;
// A run that delivered this long after a reconnect counts as a recovery: its next loss starts a fresh
// reconnect limit. One that fails sooner (a device that opens and breaks again) runs on the first limit.
constexpr std::chrono::milliseconds steadyRun = 5000ms;

const QString soundServerReason = QStringLiteral("sound_server");
const QString deviceReason = QStringLiteral("device");
const QString sleepReason = QStringLiteral("sleep");
const QString stalledServer = QStringLiteral("the sound server stopped answering");

PlatformError notRecording() {
    return PlatformError(QStringLiteral("NOT_RECORDING"), QStringLiteral("No recording is in progress."));
}

PlatformError busy() {
    return PlatformError(QStringLiteral("RECORDER_BUSY"),
                         QStringLiteral("The recorder is still changing state; try again in a moment."));
}

Instant wallClockNow() {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Why a server microphone stopped: its device is gone from a server that answers, or the server itself.
// Blocks for a moment.
QString lossReason(const QString &deviceName) {
    try {
        PulseClient client;
        const std::vector<SourceEntry> sources = client.sources();
        const bool listed = std::any_of(sources.begin(), sources.end(),
                                        [&](const SourceEntry &source) { return source.name == deviceName; });
        return deviceName.isEmpty() || listed ? soundServerReason : deviceReason;
    } catch (const PlatformError &) {
        return soundServerReason;
    }
}

// The device to record after a loss: the one recorded before when it is back, else the default input
// as it is now. Blocks for a moment; throws PlatformError while there is neither.
MicrophoneDevice deviceAfterLoss(const QString &deviceName) {
    if (!deviceName.isEmpty()) {
        try {
            return MicrophoneDevice::find(deviceName);
        } catch (const PlatformError &error) {
            if (error.code() == QLatin1String("SOUND_SERVER_UNAVAILABLE"))
                throw;
        }
    }
    return MicrophoneDevice::findDefault();
}

} // namespace

CaptureSession::CaptureSession(EventSink *events, QObject *parent)
    : QObject(parent)
    , m_events(events)
    , m_sealer(events) {
    m_appSilence.setSingleShot(true);
    m_appSilence.setInterval(appSilenceLimit);
    connect(&m_appSilence, &QTimer::timeout, this, &CaptureSession::onAppSilent);
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this,
            [this] { detach(reconnect(), QStringLiteral("Reconnecting the microphone")); });
    m_stallWatch.setSingleShot(true);
    m_stallWatch.setInterval(stallLimit);
    connect(&m_stallWatch, &QTimer::timeout, this, &CaptureSession::onSourceStalled);
}

CaptureSession::~CaptureSession() {
    if (m_run) {
        disconnect(m_run, nullptr, this, nullptr);
        m_run->abort();
        delete m_run;
    }
}

QCoro::Task<void> CaptureSession::start(QString recordingId, std::optional<QString> appSourceId,
                                        QString microphoneId) {
    if (m_state != State::Idle)
        throw PlatformError(QStringLiteral("ALREADY_RECORDING"),
                            QStringLiteral("A recording is already in progress."));
    const QString directory = recordingDirectory(recordingId);
    m_state = State::Starting;
    m_stopRequested = false;
    m_nextIndex = 0;
    m_appSourceId = std::move(appSourceId);
    m_appLost = false;
    m_segmentLength = segmentLengthFromEnvironment();
    m_reconnectLimit = reconnectLimitFromEnvironment();
    m_reconnectDeadline.reset();
    m_pausedInGap = false;
    endGap();
    m_silence = SilenceWatch(silenceLimitFromEnvironment());
    QString soundServerDevice;
    QPointer self(this);
    try {
        auto measuring = runOffEventLoop([] { return measureStorage(); });
        const StorageStatus storage = co_await std::move(measuring);
        if (storage.refusal)
            throw PlatformError(QStringLiteral("DISK_FULL"), *storage.refusal);
        m_directory = directory;
        const QDir directory(m_directory);
        if (!directory.entryList({QStringLiteral("segment-*.m4a")}, QDir::Files).isEmpty()) {
            throw PlatformError(QStringLiteral("RECORDING_EXISTS"),
                                QStringLiteral("Recording %1 already has audio on disk.").arg(recordingId));
        }
        if (!QDir().mkpath(m_directory)) {
            throw PlatformError(QStringLiteral("STORAGE_UNAVAILABLE"),
                                QStringLiteral("The folder %1 cannot be created.").arg(m_directory));
        }
        const MicrophoneSetting setting = MicrophoneSetting::fromEnvironment();
        std::optional<MicrophoneDevice> device;
        // The chosen input, or the default one as it is now; never an output's monitor.
        if (setting.kind == MicrophoneSetting::Kind::SoundServer) {
            auto finding = runOffEventLoop([microphoneId] { return MicrophoneDevice::find(microphoneId); });
            device = co_await std::move(finding);
            soundServerDevice = device->name;
        }
        m_microphone = std::make_unique<MicrophoneSource>(setting, std::move(device));
        co_await openRun();
    } catch (...) {
        if (self) {
            m_microphone.reset();
            m_appSourceId.reset();
            if (!m_directory.isEmpty())
                QDir().rmdir(m_directory);
            m_state = State::Idle;
            if (m_stopRequested) {
                m_stopRequested = false;
                m_sealer.send(stoppedEvent());
            }
        }
        throw;
    }
    if (!self)
        co_return;
    m_state = State::Recording;
    if (!soundServerDevice.isEmpty())
        followMute(soundServerDevice);
    afterTransition();
}

QCoro::Task<void> CaptureSession::pause() {
    QPointer self(this);
    switch (m_state) {
    case State::Paused:
        co_return;
    case State::Pausing: {
        auto paused = waitFor([this] { return m_state != State::Pausing; }, std::chrono::milliseconds(-1));
        co_await std::move(paused);
        co_return;
    }
    case State::Suspending: {
        // What the lost run captured is being sealed; the pause then holds the gap.
        auto sealed = waitFor([this] { return m_state != State::Suspending; }, std::chrono::milliseconds(-1));
        co_await std::move(sealed);
        if (!self)
            co_return;
        if (m_state == State::Suspended || m_state == State::Recording) {
            auto pausing = pause();
            co_await std::move(pausing);
        }
        co_return;
    }
    case State::Suspended:
        // Nothing is captured in a gap: the pause only stops the reconnecting; a resume reconnects.
        endGap();
        m_reconnectDeadline.reset();
        m_pausedInGap = true;
        m_state = State::Paused;
        Q_EMIT runChanged();
        afterTransition();
        co_return;
    case State::Recording:
        break;
    case State::Starting:
    case State::Resuming:
    case State::Reconnecting:
        throw busy();
    case State::Idle:
    case State::Ending:
        throw notRecording();
    }
    m_state = State::Pausing;
    co_await closeRun();
    if (!self)
        co_return;
    co_await m_sealer.drained();
    if (!self)
        co_return;
    m_state = State::Paused;
    Q_EMIT runChanged();
    afterTransition();
}

QCoro::Task<void> CaptureSession::resume() {
    QPointer self(this);
    switch (m_state) {
    case State::Recording:
    case State::Suspending:
    case State::Reconnecting:
        co_return;
    case State::Suspended:
        // Still recording as far as the person is concerned: try the server again now (not while asleep).
        scheduleReconnect(0ms);
        co_return;
    case State::Resuming: {
        auto resumed = waitFor([this] { return m_state != State::Resuming; }, std::chrono::milliseconds(-1));
        co_await std::move(resumed);
        co_return;
    }
    case State::Paused:
        break;
    case State::Starting:
    case State::Pausing:
        throw busy();
    case State::Idle:
    case State::Ending:
        throw notRecording();
    }
    m_state = State::Resuming;
    try {
        // Paused in a gap: the device recorded before may be gone, so it is looked for as a reconnect would.
        if (m_pausedInGap)
            co_await reopenOnCurrentDevice();
        else
            co_await openRun();
        if (!self)
            co_return;
        m_pausedInGap = false;
    } catch (...) {
        if (self) {
            m_state = State::Paused;
            Q_EMIT runChanged();
            afterTransition();
        }
        throw;
    }
    if (!self)
        co_return;
    m_state = State::Recording;
    Q_EMIT runChanged();
    afterTransition();
}

void CaptureSession::stop() {
    switch (m_state) {
    case State::Idle:
        // Nothing to end; the caller waits for "stopped" all the same.
        QMetaObject::invokeMethod(
            this, [this] { m_sealer.send(stoppedEvent()); }, Qt::QueuedConnection);
        return;
    case State::Reconnecting:
        // The reconnect may be waiting on a server that hangs (two seconds for each question, five for a
        // stream to open): the stop does not wait for it, and what it still gets back is dropped.
        ++m_attempt;
        [[fallthrough]];
    case State::Recording:
    case State::Paused:
    case State::Suspended:
        endGap();
        m_state = State::Ending;
        detach(endRecording(std::nullopt), QStringLiteral("Ending the recording"));
        return;
    case State::Starting:
    case State::Pausing:
    case State::Resuming:
    case State::Ending:
    case State::Suspending:
        // Taken up when the current step is done (afterTransition / endRecording).
        m_stopRequested = true;
        return;
    }
}

// A stop that arrived during a start, pause or resume, or a run that failed while the state was changing.
void CaptureSession::afterTransition() {
    if (m_stopRequested &&
        (m_state == State::Recording || m_state == State::Paused || m_state == State::Suspended)) {
        m_stopRequested = false;
        endGap();
        m_state = State::Ending;
        detach(endRecording(std::nullopt), QStringLiteral("Ending the recording"));
        return;
    }
    checkRun();
}

// A run that fails or runs dry while recording ends the recording: what was captured is sealed first.
void CaptureSession::checkRun() {
    if (m_state != State::Recording)
        return;
    std::optional<QString> reason;
    if (m_runStatus.failure && m_runStatus.failureInSource)
        reason = QStringLiteral("The microphone stopped delivering audio: ") + *m_runStatus.failure;
    else if (m_runStatus.failure)
        reason = QStringLiteral("Recording failed: ") + *m_runStatus.failure;
    else if (m_runStatus.finished && m_runStatus.ranDry)
        reason = QStringLiteral("The microphone input ended.");
    if (!reason)
        return;
    // A server microphone that stops has lost its server or its device, both of which come back: the
    // recording waits for them instead of ending.
    const bool inSource = !m_runStatus.failure || m_runStatus.failureInSource;
    if (inSource && m_microphone && m_microphone->isFromSoundServer()) {
        m_state = State::Suspending;
        // A server that hangs would not answer the question whether it is the server or the device.
        const std::optional<QString> known =
            m_runStatus.stalled ? std::optional(soundServerReason) : std::nullopt;
        detach(holdCapture(known, *reason), QStringLiteral("Holding the recording for its microphone"));
        return;
    }
    m_state = State::Ending;
    detach(endRecording(reason), QStringLiteral("Ending the interrupted recording"));
}

QCoro::Task<void> CaptureSession::endRecording(std::optional<QString> interruption) {
    QPointer self(this);
    co_await closeRun();
    if (!self)
        co_return;
    co_await m_sealer.drained();
    if (!self)
        co_return;
    const bool alsoStopped = !interruption || m_stopRequested;
    m_state = State::Idle;
    m_stopRequested = false;
    m_microphone.reset();
    m_appSourceId.reset();
    m_appSilence.stop();
    endGap();
    stopFollowingMute();
    if (interruption) {
        m_sealer.send(interruptedEvent(*interruption));
    }
    if (alsoStopped)
        m_sealer.send(stoppedEvent());
    Q_EMIT runChanged();
}

QCoro::Task<void> CaptureSession::openRun() {
    QPointer self(this);
    const quint64 attempt = m_attempt;
    std::shared_ptr<AppAudioTap> appAudio;
    if (m_appSourceId) {
        auto connecting =
            runOffEventLoop([id = *m_appSourceId] { return std::make_shared<AppAudioTap>(id); });
        appAudio = co_await std::move(connecting);
        if (!self || attempt != m_attempt)
            co_return;
    }
    m_runStatus = {};
    auto *run = new CapturePipeline(*m_microphone,
                                    {m_directory, m_nextIndex, m_segmentLength, std::move(appAudio)}, this);
    m_run = run;
    run->setMeterShown(m_meterShown);
    connect(run, &CapturePipeline::appPlayingChanged, this, &CaptureSession::onAppPlayingChanged);
    connect(run, &CapturePipeline::started, this, [this] {
        m_runStatus.started = true;
        Q_EMIT runChanged();
    });
    connect(run, &CapturePipeline::levelMeasured, this, &CaptureSession::sendLevel);
    connect(run, &CapturePipeline::microphoneLevelMeasured, this, &CaptureSession::onMicrophoneLevel);
    connect(run, &CapturePipeline::segmentOpened, this,
            [this](const OpenSegment &segment) { m_nextIndex = std::max(m_nextIndex, segment.index + 1); });
    connect(run, &CapturePipeline::segmentClosed, this, [this](const ClosedSegment &segment) {
        m_nextIndex = std::max(m_nextIndex, segment.index + 1);
        m_sealer.seal({segment.index, segment.path, segment.durationMs, segment.closedAt});
    });
    connect(run, &CapturePipeline::failed, this, [this](const QString &message, bool inSource) {
        m_runStatus.failure = message;
        m_runStatus.failureInSource = inSource;
        Q_EMIT runChanged();
        checkRun();
    });
    connect(run, &CapturePipeline::finished, this, [this](bool requested) {
        m_runStatus.finished = true;
        m_runStatus.ranDry = !requested;
        Q_EMIT runChanged();
        checkRun();
    });
    connect(run, &CapturePipeline::threadsEnded, this, [this] {
        m_runStatus.threadsEnded = true;
        Q_EMIT runChanged();
    });

    try {
        run->start();
    } catch (...) {
        discardRun();
        throw;
    }
    auto settled = waitFor(
        [this] { return m_runStatus.started || m_runStatus.failure || m_runStatus.finished; }, startTimeout);
    co_await std::move(settled);
    if (!self || attempt != m_attempt)
        co_return;
    if (!m_runStatus.started || m_runStatus.failure) {
        const QString reason = m_runStatus.failure.value_or(QStringLiteral("it did not start in time"));
        discardRun();
        throw PlatformError(QStringLiteral("MICROPHONE_UNAVAILABLE"),
                            QStringLiteral("The microphone could not be opened: ") + reason);
    }
    m_runClock.start();
    if (m_microphone->isFromSoundServer())
        m_stallWatch.start();
}

QCoro::Task<void> CaptureSession::closeRun() {
    if (!m_run)
        co_return;
    QPointer self(this);
    QPointer<CapturePipeline> run = m_run;
    const auto ended = [this] {
        return m_runStatus.finished || (m_runStatus.failure && !m_runStatus.failureInSource);
    };
    if (!ended()) {
        QDeadlineTimer deadline(finishTimeout);
        if (!m_runStatus.failure) {
            m_run->finish();
            auto atSource = waitFor(ended, sourceEndTimeout);
            co_await std::move(atSource);
            if (!self || !run)
                co_return;
        }
        // A broken source, or one whose sound server hangs, cannot pass the end of stream on; it is
        // injected just behind it instead.
        if (!ended()) {
            m_run->finishBehindSource();
            auto behind = waitFor(ended, std::chrono::milliseconds(deadline.remainingTime()));
            co_await std::move(behind);
            if (!self || !run)
                co_return;
        }
    }
    if (!m_runStatus.finished) {
        m_run->abort();
        auto stopping = waitFor([this] { return m_runStatus.threadsEnded; }, threadsEndTimeout);
        co_await std::move(stopping);
        if (!self || !run)
            co_return;
    }
    discardRun();
}

// Has the run's threads stopped, takes what they reported, and seals a segment left open (cut off, or
// written up to a failure) as far as it can be read.
void CaptureSession::discardRun() {
    if (!m_run)
        return;
    m_stallWatch.stop();
    CapturePipeline *run = m_run;
    run->abort();
    const std::optional<OpenSegment> open = run->openSegment();
    disconnect(run, nullptr, this, nullptr);
    m_run = nullptr;
    run->deleteLater();
    if (open)
        m_sealer.seal({open->index, open->path, std::nullopt, wallClockNow()});
}

QCoro::Task<bool> CaptureSession::waitFor(std::function<bool()> done, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout.count() < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(timeout));
    QPointer self(this);
    while (!done()) {
        if (deadline.hasExpired())
            co_return false;
        const qint64 remaining = deadline.remainingTime();
        co_await NextEmission(this, &CaptureSession::runChanged,
                              std::chrono::milliseconds(remaining < 0 ? -1 : remaining));
        if (!self)
            co_return false;
    }
    co_return true;
}

void CaptureSession::onAppPlayingChanged(bool playing) {
    if (playing) {
        m_appSilence.stop();
        m_appLost = false;
    } else if (!m_appLost && !m_appSilence.isActive()) {
        m_appSilence.start();
    }
}

// Told once per loss; a pause in between does not count as the application coming back.
void CaptureSession::onAppSilent() {
    if (m_appLost ||
        (m_state != State::Recording && m_state != State::Resuming && m_state != State::Reconnecting))
        return;
    m_appLost = true;
    m_sealer.send(sourceLostEvent());
}

QCoro::Task<void> CaptureSession::suspendForSleep() {
    QPointer self(this);
    for (;;) {
        switch (m_state) {
        case State::Idle:
        case State::Paused:
        case State::Ending:
            co_return;
        case State::Suspended:
            // Already in a gap: the sleep only holds the reconnecting until the wake.
            m_heldForSleep = true;
            m_retry.stop();
            co_return;
        case State::Recording: {
            m_heldForSleep = true;
            m_state = State::Suspending;
            auto holding = holdCapture(sleepReason, QString());
            co_await std::move(holding);
            co_return;
        }
        case State::Starting:
        case State::Pausing:
        case State::Resuming:
        case State::Suspending:
        case State::Reconnecting: {
            const State was = m_state;
            auto settled = waitFor([this, was] { return m_state != was; }, std::chrono::milliseconds(-1));
            co_await std::move(settled);
            if (!self)
                co_return;
            break;
        }
        }
    }
}

void CaptureSession::resumeAfterSleep() {
    if (!m_heldForSleep)
        return;
    m_heldForSleep = false;
    // The limit counts from the wake: the time asleep is nobody's failure.
    m_reconnectDeadline = QDeadlineTimer(m_reconnectLimit);
    m_retryDelay = firstRetryDelay;
    scheduleReconnect(0ms);
}

// Seals what the lost run captured and enters the gap. reason is found out here when not given; lossText
// is what the recording ends with should the reconnect limit pass.
QCoro::Task<void> CaptureSession::holdCapture(std::optional<QString> reason, QString lossText) {
    QPointer self(this);
    m_gapClock.start();
    m_lossText = std::move(lossText);
    if (!m_reconnectDeadline || (m_runClock.isValid() && m_runClock.elapsed() >= steadyRun.count()))
        m_reconnectDeadline = QDeadlineTimer(m_reconnectLimit);
    m_retryDelay = firstRetryDelay;
    if (!reason) {
        auto classifying =
            runOffEventLoop([device = m_microphone->deviceName()] { return lossReason(device); });
        reason = co_await std::move(classifying);
        if (!self)
            co_return;
    }
    m_gapReason = *reason;
    m_sealer.send(captureSuspendedEvent(m_gapReason));
    co_await closeRun();
    if (!self)
        co_return;
    m_appSilence.stop();
    co_await m_sealer.drained();
    if (!self)
        co_return;
    if (settleInGap())
        scheduleReconnect(firstRetryDelay);
}

// Enters the gap, or goes back to it after a failed reconnect; false when a stop that came meanwhile ends
// the recording instead.
bool CaptureSession::settleInGap() {
    m_state = State::Suspended;
    Q_EMIT runChanged();
    if (!m_stopRequested)
        return true;
    afterTransition();
    return false;
}

void CaptureSession::scheduleReconnect(std::chrono::milliseconds delay) {
    if (m_state != State::Suspended || m_heldForSleep)
        return;
    m_retry.start(delay);
}

// The device recorded before, or the default input when it is gone, then a run on it.
QCoro::Task<void> CaptureSession::reopenOnCurrentDevice() {
    QPointer self(this);
    const quint64 attempt = m_attempt;
    if (m_microphone->isFromSoundServer()) {
        auto finding = runOffEventLoop([name = m_microphone->deviceName()] { return deviceAfterLoss(name); });
        MicrophoneDevice device = co_await std::move(finding);
        if (!self || attempt != m_attempt)
            co_return;
        m_microphone->useDevice(std::move(device));
    }
    co_await openRun();
    // The watch's connection went with a server that restarted, and the device may be another one now.
    if (self && attempt == m_attempt && m_microphone && m_microphone->isFromSoundServer())
        followMute(m_microphone->deviceName());
}

QCoro::Task<void> CaptureSession::reconnect() {
    if (m_state != State::Suspended || m_heldForSleep)
        co_return;
    QPointer self(this);
    const quint64 attempt = m_attempt;
    m_state = State::Reconnecting;
    Q_EMIT runChanged();
    QString failure;
    try {
        auto opening = reopenOnCurrentDevice();
        co_await std::move(opening);
    } catch (const PlatformError &error) {
        failure = error.message();
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    // Abandoned by a stop: the recording has ended (or ends) without it.
    if (!self || attempt != m_attempt)
        co_return;
    if (failure.isEmpty()) {
        m_state = State::Recording;
        m_sealer.send(captureResumedEvent(m_gapReason, m_gapClock.elapsed()));
        endGap();
        Q_EMIT runChanged();
        afterTransition();
        co_return;
    }
    if (!settleInGap() || m_heldForSleep)
        co_return;
    if (!m_reconnectDeadline || m_reconnectDeadline->hasExpired()) {
        const QString text = m_lossText.isEmpty() ? failure : m_lossText;
        endGap();
        m_state = State::Ending;
        detach(endRecording(text),
               QStringLiteral("Ending the recording its microphone did not come back to"));
        co_return;
    }
    m_retryDelay = std::min(m_retryDelay * 2, longestRetryDelay);
    const auto remaining = std::chrono::milliseconds(m_reconnectDeadline->remainingTime());
    scheduleReconnect(std::min(m_retryDelay, remaining));
}

// Leaves the gap (reconnected, paused, stopped or given up): nothing more is tried.
void CaptureSession::endGap() {
    m_retry.stop();
    m_heldForSleep = false;
    m_gapReason.clear();
    m_lossText.clear();
}

// The run's microphone delivered nothing for the stall limit (its readings come with its audio): its sound
// server hangs. Taken as the server's loss, so that the recording goes into a gap.
void CaptureSession::onSourceStalled() {
    if (m_state != State::Recording || !m_run || m_runStatus.finished || m_runStatus.failure)
        return;
    m_runStatus.failure = stalledServer;
    m_runStatus.failureInSource = true;
    m_runStatus.stalled = true;
    Q_EMIT runChanged();
    checkRun();
}

// Only the audio of running capture counts: paused time is in no segment, and silence in it is no fault.
void CaptureSession::onMicrophoneLevel(double decibels, qint64 duration) {
    if (m_stallWatch.isActive())
        m_stallWatch.start();
    if (m_state == State::Recording && m_silence.feed(decibels, std::chrono::nanoseconds(duration)))
        m_events->send(microphoneSilentEvent());
}

void CaptureSession::followMute(const QString &sourceName) {
    stopFollowingMute();
    detach(watchMute(sourceName, m_muteWatchTicket), QStringLiteral("Watching the microphone's mute switch"));
}

void CaptureSession::stopFollowingMute() {
    m_muteWatch.reset();
    ++m_muteWatchTicket;
}

// A recording goes on without the watch when the server will not give it a second connection: the silence
// watch still tells of a muted microphone, a minute later.
QCoro::Task<void> CaptureSession::watchMute(QString sourceName, quint64 ticket) {
    QPointer self(this);
    std::shared_ptr<MicrophoneMuteWatch> watch;
    try {
        auto connecting =
            runOffEventLoop([sourceName] { return std::make_shared<MicrophoneMuteWatch>(sourceName); });
        watch = co_await std::move(connecting);
    } catch (const std::exception &error) {
        printConsoleLine(QStringLiteral("Linux host: the microphone's mute switch cannot be followed: ") +
                         QString::fromUtf8(error.what()));
        co_return;
    }
    if (!self || ticket != m_muteWatchTicket || m_state == State::Idle || m_state == State::Ending)
        co_return;
    m_muteWatch = watch;
    // Called on the sound server client's thread; the watch is stopped (and its thread joined) before
    // this object goes, and Qt drops a queued call whose object has gone.
    watch->start([this, ticket] {
        QMetaObject::invokeMethod(
            this,
            [this, ticket] {
                if (ticket == m_muteWatchTicket && m_state != State::Idle && m_state != State::Ending)
                    m_events->send(microphoneMutedEvent());
            },
            Qt::QueuedConnection);
    });
}

void CaptureSession::setMeterShown(bool shown) {
    m_meterShown = shown;
    if (m_run)
        m_run->setMeterShown(shown);
}

void CaptureSession::sendLevel(double level) {
    if (m_state == State::Recording)
        m_events->send(levelChangedEvent(level));
}

} // namespace quillmarch::linux_host
