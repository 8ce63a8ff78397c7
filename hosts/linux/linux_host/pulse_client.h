#pragma once

#include <pulse/pulseaudio.h>

#include <QString>

#include <functional>
#include <vector>

namespace quillmarch::linux_host {

// What the sound server says about one playback stream ("sink input"), reduced to what the host reads.
struct SinkInputEntry {
    quint32 index = PA_INVALID_INDEX;
    quint32 sink = PA_INVALID_INDEX;
    quint32 client = PA_INVALID_INDEX;
    QString applicationName;
    QString processBinary;
    QString processId;
    QString mediaRole;
};

// One capture device ("source") of the sound server.
struct SourceEntry {
    QString name;
    QString description;
    int channels = 0;
    // The monitor of an output: what the desktop plays, never a microphone.
    bool monitor = false;
};

// One connection to the sound server (PulseAudio, or PipeWire through its PulseAudio server), served by
// libpulse's threaded main loop on a thread of its own. Every use of the context or of its streams holds
// the loop's lock: inside a libpulse callback it is held already, elsewhere take a Lock.
class PulseClient {
public:
    // Connects without ever starting a sound server; throws PlatformError (SOUND_SERVER_UNAVAILABLE) whose
    // message is a reason for the user, also when the server does not answer within two seconds.
    PulseClient();
    ~PulseClient();
    PulseClient(const PulseClient &) = delete;
    PulseClient &operator=(const PulseClient &) = delete;

    class Lock {
    public:
        explicit Lock(const PulseClient &client)
            : m_loop(client.m_loop) {
            pa_threaded_mainloop_lock(m_loop);
        }
        ~Lock() { pa_threaded_mainloop_unlock(m_loop); }
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;

    private:
        pa_threaded_mainloop *m_loop;
    };

    pa_context *context() const { return m_context; }

    // Whether the connection still stands. Call with the lock held.
    bool isConnected() const;

    // The playback streams now. Blocks until the server answers (two seconds at most); call without the
    // lock, never from a libpulse callback. Throws PlatformError when the connection is gone or the server
    // does not answer.
    std::vector<SinkInputEntry> sinkInputs();

    // The capture devices, and the name of the default one (empty when the server has none). Same terms
    // as sinkInputs().
    std::vector<SourceEntry> sources();
    QString defaultSourceName();

    // For callers that issue their own operations: wakes whoever waits in waitFor(). Every operation the
    // host awaits is given a callback that ends in this; an operation without a callback never wakes the
    // waiting thread.
    void wake() const;
    // Waits (lock held) until the operation is done or the connection drops; releases the operation.
    // Throws PlatformError (SOUND_SERVER_UNAVAILABLE) when the server has not answered within two seconds;
    // the operation is cancelled then, so its callback is never called.
    void waitFor(pa_operation *operation) const;

    // Turns one libpulse sink-input record into ours.
    static SinkInputEntry entryOf(const pa_sink_input_info &info);

    // Why nothing can be recorded while the sound server cannot be reached: the text the user reads.
    static QString notRunningReason();

private:
    class AnswerDeadline;

    void release();
    static void onContextState(pa_context *context, void *self);

    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
};

} // namespace quillmarch::linux_host
