#pragma once

#include "linux_host/pulse_client.h"

#include <QString>

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

namespace quillmarch::linux_host {

// Takes what the tap hears. Called on the sound server client's thread, one call at a time.
class AppAudioReceiver {
public:
    virtual ~AppAudioReceiver() = default;
    // One of the application's streams is being tapped; its samples follow under this key.
    virtual void streamOpened(quint64 key) = 0;
    // 48 kHz mono float samples. samples is null for a gap the server reports: that many frames of silence.
    virtual void samplesArrived(quint64 key, const float *samples, std::size_t frames) = 0;
    // The stream ended (the application closed it, or it moved and is tapped again under a new key).
    virtual void streamClosed(quint64 key) = 0;
    // Whether the application has any stream open; told once after the first look, then on each change.
    virtual void playingChanged(bool playing) = 0;
};

// Records one application's audio without touching it: for every playback stream of that application a
// record stream on the monitor of the sink it plays to, restricted to that one stream. It loads no module
// and moves nothing, so whatever happens to the recorder, the application's sound stays where the user
// put it. A subscription to the server's stream events follows the application: its new streams join,
// ended ones close, and a stream moved to another output is tapped again on the new output's monitor.
class AppAudioTap {
public:
    static constexpr int sampleRate = 48000;

    // Connects to the sound server. Blocks for a moment (run it off the event loop); throws PlatformError
    // when there is no sound server.
    explicit AppAudioTap(QString sourceId);
    ~AppAudioTap();
    AppAudioTap(const AppAudioTap &) = delete;
    AppAudioTap &operator=(const AppAudioTap &) = delete;

    // Starts following the application; does not block. The receiver must outlive stop().
    void start(AppAudioReceiver &receiver);
    // Closes every stream and the connection; the receiver hears nothing more once this returns.
    void stop();

private:
    struct Tap {
        AppAudioTap *owner = nullptr;
        quint64 key = 0;
        quint32 sinkInput = PA_INVALID_INDEX;
        quint32 sink = PA_INVALID_INDEX;
        pa_stream *stream = nullptr;
        // The output's channels, of which those in foldedChannels are averaged to mono into folded.
        int channels = 1;
        std::vector<int> foldedChannels;
        std::vector<float> folded;
    };

    void refresh();
    void apply();
    void open(const SinkInputEntry &entry);
    void close(quint64 key);
    static void onEvent(pa_context *, pa_subscription_event_type_t, uint32_t, void *self);
    static void onSink(pa_context *, const pa_sink_info *info, int eol, void *self);
    static void onSinkInput(pa_context *, const pa_sink_input_info *info, int eol, void *self);
    static void onStreamState(pa_stream *stream, void *tap);
    static void onRead(pa_stream *stream, size_t bytes, void *tap);

    QString m_sourceId;
    std::unique_ptr<PulseClient> m_client;
    AppAudioReceiver *m_receiver = nullptr;
    bool m_stopping = false;
    bool m_querying = false;
    bool m_queryAgain = false;
    bool m_reported = false;
    bool m_playing = false;
    quint64 m_nextKey = 1;
    struct Output {
        QByteArray monitor;
        pa_channel_map channels{};
    };

    // Filled by one refresh: the monitor source and channels of each sink, and the application's streams.
    std::map<quint32, Output> m_outputs;
    std::vector<SinkInputEntry> m_found;
    std::map<quint64, std::unique_ptr<Tap>> m_taps;
    // Streams that failed without delivering anything, by sink input: they are retried a few times only.
    std::map<quint32, int> m_failures;
};

} // namespace quillmarch::linux_host
