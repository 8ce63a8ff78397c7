#pragma once

#include "linux_host/app_audio_tap.h"
#include "linux_host/gst_support.h"

#include <gst/gst.h>

#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace quillmarch::linux_host {

// Feeds what the tap hears into a running pipeline: one live appsrc per tapped stream, linked to a new
// pad of the mixer, fed in packets of 100 ms. Buffers are stamped from their sample count, anchored to the
// pipeline's running time when a stream starts; a stream that falls behind or runs ahead of the clock by more
// than a packet or two (a paused application, a sound card's own clock) is anchored again.
class AppAudioBranches final : public AppAudioReceiver {
public:
    AppAudioBranches(GstElement *pipeline, GstElement *mixer, std::function<void(bool)> playingChanged);
    ~AppAudioBranches() override;

    // Ends every branch's stream so that the mixer can finish. Call once the tap has stopped.
    void endAll();

    void streamOpened(quint64 key) override;
    void samplesArrived(quint64 key, const float *samples, std::size_t frames) override;
    void streamClosed(quint64 key) override;
    void playingChanged(bool playing) override;

private:
    struct Branch {
        ElementPtr source;
        // Running time of the branch's first sample (before the run began, for a stream already playing),
        // and how many samples it has had since.
        bool anchored = false;
        gint64 anchor = 0;
        guint64 frames = 0;
        // The latest samples, not yet handed to the pipeline; the first of them follows a new anchor.
        std::vector<float> pending;
        bool discont = false;
    };

    // Hands the pending samples to the pipeline as one buffer. Call with the mutex held.
    void push(Branch &branch);

    GstElement *m_pipeline;
    GstElement *m_mixer;
    std::function<void(bool)> m_playingChanged;
    std::mutex m_mutex;
    std::map<quint64, Branch> m_branches;
};

} // namespace quillmarch::linux_host
