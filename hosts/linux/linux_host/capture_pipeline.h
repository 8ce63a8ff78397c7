#pragma once

#include "linux_host/level_reading_batch.h"
#include "platform/instant.h"

#include <gst/gst.h>

#include <QHash>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace quillmarch::linux_host {

class AppAudioBranches;
class AppAudioTap;
class MicrophoneSource;

// The peak limiter before the encoder: SWH's Fast Lookahead Limiter through GStreamer's LADSPA bridge
// (Debian: swh-plugins and gstreamer1.0-plugins-bad).
inline constexpr const char *limiterElement = "ladspa-fast-lookahead-limiter-1913-so-fastlookaheadlimiter";

// A segment file that the muxer has finished and closed.
struct ClosedSegment {
    quint32 index = 0;
    QString path;
    qint64 durationMs = 0;
    // When the segment was cut: the end of the audio it holds, as wall-clock time.
    Instant closedAt;
};

// A segment file still being written.
struct OpenSegment {
    quint32 index = 0;
    QString path;
};

// One uninterrupted stretch of capture (from a start or a resume to the next pause, stop or failure):
// microphone -> its own channels folded to 48 kHz mono -> peak limiter -> level meter -> AAC ->
// splitmuxsink cutting "segment-NNNNN.m4a" files. With an application tap, the microphone and the
// application's streams meet in a mixer before the limiter (summed in floating point, so that the limiter
// sees a sum above full scale whole), and the pipeline runs on the monotonic system clock, which both
// sides are stamped against.
// While a segment is open the muxer writes it as fragmented MP4, a fragment a second, so a crash loses at
// most about a second of it; at the cut the file is finalised into an ordinary MP4.
//
// GStreamer reports from its own threads; every signal here is emitted on the thread that owns the object
// (the Qt main thread), in the order GStreamer posted the underlying messages.
// A sound server's source waits on the server when it opens, pauses and closes, and a server that hangs
// (stopped, or stuck in a driver) holds those waits for as long as it hangs: so the pipeline's state
// changes run on threads of their own, never on the owning thread, and the object may go while one of them
// still waits (it then reports to nobody).
class CapturePipeline : public QObject {
    Q_OBJECT

public:
    struct Config {
        QString directory;
        quint32 firstIndex = 0;
        std::chrono::nanoseconds segmentLength{};
        // Connected already; the pipeline starts it with the run and stops it when the run ends.
        std::shared_ptr<AppAudioTap> appAudio;
    };

    CapturePipeline(MicrophoneSource &microphone, Config config, QObject *parent = nullptr);
    ~CapturePipeline() override;

    // Builds the pipeline and has it set playing; started() or failed() follows. Throws PlatformError when
    // an element is missing.
    void start();
    // Ends the run at the source: the muxer finishes the open segment, then segmentClosed and finished.
    // Does not wait; a source whose sound server hangs passes nothing on (see finishBehindSource()).
    void finish();
    // For a source that failed, ran dry or hangs: ends the stream just behind it, so that what it delivered
    // is still encoded and sealed. The encoder and the muxer need nothing from the sound server.
    void finishBehindSource();
    // Has every streaming thread stopped and delivers what they reported so far; does not wait for them.
    // The rest of what they report follows until threadsEnded(). The open segment keeps the fragments
    // written so far.
    void abort();

    std::optional<OpenSegment> openSegment() const { return m_open; }
    // While the meter is not shown no levelMeasured() is emitted, and microphoneLevelMeasured() comes a
    // second of readings at a time. Any thread.
    void setMeterShown(bool shown) { m_meterShown.store(shown); }

Q_SIGNALS:
    void started();
    void levelMeasured(double level);
    // The microphone's own level before anything is mixed into it (the loudest channel's RMS in dBFS, -inf
    // for digital silence) over `duration` nanoseconds of its audio.
    void microphoneLevelMeasured(double decibels, qint64 duration);
    void segmentOpened(const quillmarch::linux_host::OpenSegment &segment);
    void segmentClosed(const quillmarch::linux_host::ClosedSegment &segment);
    // inSource: the microphone failed (rather than encoding or writing).
    void failed(const QString &message, bool inSource);
    // The stream ended; requested is false when the source ran dry on its own.
    void finished(bool requested);
    // With an application tap: whether the application has any stream open. Told once the tap has had its
    // first look, then on each change.
    void appPlayingChanged(bool playing);
    // After abort(): every streaming thread has ended, and everything they reported has been delivered.
    // Never comes while the sound server the source waits on hangs.
    void threadsEnded();

private:
    struct Relay;

    static GstBusSyncReply onBusMessage(GstBus *bus, GstMessage *message, gpointer relay);
    static gchar *formatLocation(GstElement *splitmux, guint fragmentId, gpointer directory);
    void handleMessage(GstMessage *message);
    void reportStartFailure();
    void onFragmentOpened(const QString &path, quint64 runningTime);
    void onFragmentClosed(const QString &path, quint64 runningTime, Instant closedAt);
    bool linkThroughMixer(GstElement *microphone, GstElement *next);
    bool linkThroughLimiter(GstElement *previous, GstElement *next);
    void onLevel(GstMessage *message, const GstStructure *structure);
    void stopAppAudio();

    MicrophoneSource &m_microphone;
    Config m_config;
    GstElement *m_pipeline = nullptr;
    GstElement *m_source = nullptr;
    GstElement *m_afterSource = nullptr;
    // The meter of what is recorded, and the meter of the microphone alone (the same element when nothing
    // is mixed in).
    GstElement *m_recordedLevel = nullptr;
    GstElement *m_microphoneLevel = nullptr;
    std::atomic<bool> m_failureReported{false};
    std::atomic<bool> m_meterShown{true};
    // Only on the microphone meter's streaming thread.
    LevelReadingBatch m_hiddenReadings;
    bool m_finishRequested = false;
    bool m_stopped = false;
    std::unique_ptr<AppAudioBranches> m_appBranches;
    std::optional<OpenSegment> m_open;
    QHash<QString, quint64> m_openedAt;
    // What GStreamer's threads reach of this object; cut off when it goes.
    std::shared_ptr<Relay> m_relay;
    // Setting the pipeline playing; the stopping waits for it (on a thread of its own) before it begins.
    std::thread m_starting;
};

} // namespace quillmarch::linux_host
