#pragma once

#include "linux_host/segment_sealer.h"

#include <QCoroTask>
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
class MicrophoneSource;

// The one recording the host captures at a time: start, pause, resume, stop, and the end of capture on
// its own when the microphone fails or runs dry. Each stretch between a start or resume and the next pause
// or end is one CapturePipeline; segment numbers run on across them, and paused time is in no segment.
// Events go to the recorder's event channel: "level_changed" while recording, "segment_sealed" per file,
// then "interrupted" and/or "stopped" once the last segment's event is out. With an application source the
// microphone is mixed with that application's audio; when the application's last stream ends,
// "source_lost" goes out and the microphone records on, and the application joins again when it plays.
class CaptureSession : public QObject {
    Q_OBJECT

public:
    explicit CaptureSession(EventSink *events, QObject *parent = nullptr);
    ~CaptureSession() override;

    // True from a start until the recording's final event ("stopped" or "interrupted") has been sent.
    bool isActive() const { return m_state != State::Idle; }
    // True while audio is being captured: neither paused, nor starting, nor ending.
    bool isCapturing() const { return m_state == State::Recording; }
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

Q_SIGNALS:
    void runChanged();

private:
    enum class State { Idle, Starting, Recording, Pausing, Paused, Resuming, Ending };

    struct RunStatus {
        bool started = false;
        bool finished = false;
        bool ranDry = false;
        std::optional<QString> failure;
        bool failureInSource = false;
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
    CapturePipeline *m_run = nullptr;
    RunStatus m_runStatus;
    QString m_directory;
    quint32 m_nextIndex = 0;
    std::chrono::nanoseconds m_segmentLength{};
};

} // namespace quillmarch::linux_host
