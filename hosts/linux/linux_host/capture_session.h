#pragma once

#include "linux_host/segment_sealer.h"
#include "linux_host/silence_watch.h"

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quillmarch {
class EventSink;
}

namespace quillmarch::linux_host {

class CapturePipeline;
class MicrophoneMuteWatch;
class MicrophoneSource;

// The one recording the host captures at a time: start, pause, resume, stop, and the end of capture on
// its own when the microphone fails or runs dry. Each stretch between a start or resume and the next pause
// or end is one CapturePipeline; segment numbers run on across them, and paused time is in no segment.
// Events go to the recorder's event channel: "level_changed" while recording, "segment_sealed" per file,
// then "interrupted" and/or "stopped" once the last segment's event is out. With an application source the
// microphone is mixed with that application's audio; when the application's last stream ends,
// "source_lost" goes out and the microphone records on, and the application joins again when it plays.
// When the sound server goes away or the microphone's device disappears, the recording is held rather
// than ended: what was captured is sealed, "capture_suspended" goes out, and the session reconnects with
// growing pauses, continuing in the next segment ("capture_resumed" with the gap's length). A server that
// hangs (its microphone delivers nothing for a few seconds) is held the same way. Only a server or device
// still missing after the reconnect limit ends the recording as "interrupted".
// Nothing here waits on the sound server on the event loop: the pipeline changes state on threads of its
// own, the server's client gives up on a server that does not answer, and a stop ends the stream behind a
// source that does not pass the end on. A sleep of the
// machine is held the same way, by suspendForSleep() and resumeAfterSleep().
// "microphone_silent" goes out once per stretch in which the microphone alone (before any mixing) stays
// silent past the limit while recording, and "microphone_muted" whenever the sound server's microphone is
// muted during the recording (at its start too).
class CaptureSession : public QObject {
    Q_OBJECT

public:
    explicit CaptureSession(EventSink *events, QObject *parent = nullptr);
    ~CaptureSession() override;

    // True from a start until the recording's final event ("stopped" or "interrupted") has been sent.
    bool isActive() const { return m_state != State::Idle; }
    // True while the recording runs: capturing, or in a gap waiting for its sound server or device to come
    // back (the machine must stay awake for the reconnect; an idle laptop would otherwise sleep the moment
    // a restart let its hold go). Neither paused, nor starting, nor ending.
    bool isCapturing() const {
        return m_state == State::Recording || m_state == State::Suspending || m_state == State::Suspended ||
               m_state == State::Reconnecting;
    }
    // The folder of the recording being captured; meaningful only while active.
    QString directory() const { return m_directory; }

    // Completes once the microphone delivers; throws PlatformError when a recording is already under way,
    // the id is not a plain identifier, or the microphone (or, with an application source, the sound
    // server) cannot be opened.
    // microphoneId names the sound server's source to record; empty records the default input.
    QCoro::Task<void> start(QString recordingId, std::optional<QString> appSourceId = std::nullopt,
                            QString microphoneId = {});
    // Completes once the segment cut by the pause has been sent as "segment_sealed".
    QCoro::Task<void> pause();
    QCoro::Task<void> resume();
    // Returns at once; the last "segment_sealed" and then "stopped" follow.
    void stop();

    // Seals the open segment (fsynced, its "segment_sealed" sent) and holds capture until resumeAfterSleep();
    // sends "capture_suspended" with reason "sleep". Completes at once when not recording.
    QCoro::Task<void> suspendForSleep();
    // Continues a recording held by suspendForSleep() in a new segment ("capture_resumed", reason "sleep",
    // gapMs); does nothing otherwise.
    void resumeAfterSleep();

    // Whether anyone can see the level meter: while nobody can, no "level_changed" goes out, and the silence
    // watch takes the microphone's level a second at a time. Holds across runs and recordings.
    void setMeterShown(bool shown);

Q_SIGNALS:
    void runChanged();

private:
    // Suspending: sealing what a lost run captured; Suspended: in a gap, waiting to reconnect;
    // Reconnecting: opening a run to end the gap. The recording counts as recording through all three.
    enum class State {
        Idle,
        Starting,
        Recording,
        Pausing,
        Paused,
        Resuming,
        Ending,
        Suspending,
        Suspended,
        Reconnecting
    };

    struct RunStatus {
        bool started = false;
        bool finished = false;
        bool ranDry = false;
        std::optional<QString> failure;
        bool failureInSource = false;
        // The failure is a microphone that stopped delivering: its sound server hangs.
        bool stalled = false;
        // After the run was cut off: its streaming threads have all ended.
        bool threadsEnded = false;
    };

    QCoro::Task<void> openRun();
    QCoro::Task<void> closeRun();
    void discardRun();
    QCoro::Task<void> endRecording(std::optional<QString> interruption);
    void checkRun();
    void afterTransition();
    QCoro::Task<bool> waitFor(std::function<bool()> done, std::chrono::milliseconds timeout);
    void sendLevel(double level);
    void onAppPlayingChanged(bool playing);
    void onAppSilent();
    QCoro::Task<void> holdCapture(std::optional<QString> reason, QString lossText);
    QCoro::Task<void> reconnect();
    QCoro::Task<void> reopenOnCurrentDevice();
    void scheduleReconnect(std::chrono::milliseconds delay);
    void endGap();
    void onMicrophoneLevel(double decibels, qint64 duration);
    void onSourceStalled();
    bool settleInGap();
    void followMute(const QString &sourceName);
    void stopFollowingMute();
    QCoro::Task<void> watchMute(QString sourceName, quint64 ticket);

    EventSink *m_events;
    SegmentSealer m_sealer;
    State m_state = State::Idle;
    bool m_stopRequested = false;
    std::unique_ptr<MicrophoneSource> m_microphone;
    std::optional<QString> m_appSourceId;
    // An application without a stream for this long is lost: an application that closes a stream and
    // opens the next one (a device probe, a switch of output) is not.
    QTimer m_appSilence;
    bool m_appLost = false;
    SilenceWatch m_silence;
    std::shared_ptr<MicrophoneMuteWatch> m_muteWatch;
    // Moves on whenever a watch is let go (a reconnect, the end of the recording): a watch that connects,
    // or a change it reported, after its ticket has passed is dropped.
    quint64 m_muteWatchTicket = 0;
    CapturePipeline *m_run = nullptr;
    RunStatus m_runStatus;
    QString m_directory;
    quint32 m_nextIndex = 0;
    std::chrono::nanoseconds m_segmentLength{};
    // The gap in capture: why it began, since when, and the text the recording ends with should the
    // server or device not come back before the deadline.
    QString m_gapReason;
    QString m_lossText;
    QElapsedTimer m_gapClock;
    std::optional<QDeadlineTimer> m_reconnectDeadline;
    std::chrono::milliseconds m_reconnectLimit{};
    std::chrono::milliseconds m_retryDelay{};
    QTimer m_retry;
    bool m_meterShown = true;
    // Moves on when a stop abandons a reconnect under way: whatever that reconnect still gets back (a
    // device, a run) is dropped.
    quint64 m_attempt = 0;
    bool m_heldForSleep = false;
    bool m_pausedInGap = false;
    // Since the current run started: a run that failed soon after a reconnect does not restart the limit.
    QElapsedTimer m_runClock;
    // Restarted by every reading of a server microphone's level while its run lasts.
    QTimer m_stallWatch;
};

} // namespace quillmarch::linux_host
