#include "linux_host/app_audio_branches.h"

#include "platform/console.h"

#include <gst/app/gstappsrc.h>

#include <cstring>

namespace quillmarch::linux_host {

namespace {

// A packet this late would miss the mixer's wait (mixerLatency in the capture pipeline, 300 ms).
constexpr gint64 lateLimit = 200 * GST_MSECOND;
constexpr gint64 aheadLimit = 20 * GST_MSECOND;
// What the branch hands the mixer at a time; every buffer less is a wake-up less for the branch and the
// mixer, which on a laptop counts for more than the copying.
constexpr gint64 packetTime = 100 * GST_MSECOND;
constexpr std::size_t packetFrames = AppAudioTap::sampleRate / 10;

gint64 timeOfFrames(guint64 frames) {
    return gint64(gst_util_uint64_scale_int(frames, GST_SECOND, AppAudioTap::sampleRate));
}

} // namespace

AppAudioBranches::AppAudioBranches(GstElement *pipeline, GstElement *mixer,
                                   std::function<void(bool)> playingChanged)
    : m_pipeline(pipeline)
    , m_mixer(mixer)
    , m_playingChanged(std::move(playingChanged)) {}

AppAudioBranches::~AppAudioBranches() = default;

void AppAudioBranches::endAll() {
    const std::lock_guard lock(m_mutex);
    for (auto &[key, branch] : m_branches) {
        push(branch);
        gst_app_src_end_of_stream(GST_APP_SRC(branch.source.get()));
    }
    m_branches.clear();
}

void AppAudioBranches::streamOpened(quint64 key) {
    GstElement *source = gst_element_factory_make("appsrc", nullptr);
    if (!source)
        return;
    GstCaps *caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "rate", G_TYPE_INT,
                                        AppAudioTap::sampleRate, "channels", G_TYPE_INT, 1, "layout",
                                        G_TYPE_STRING, "interleaved", nullptr);
    // Its packets arrive one packet after their first sample; nothing bounds how long they may wait after.
    g_object_set(source, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", caps, "max-bytes",
                 guint64(512 * 1024), "min-latency", gint64(packetTime), "max-latency", gint64(-1), nullptr);
    gst_caps_unref(caps);
    gst_object_ref_sink(source);
    ElementPtr held(source);
    // Stays in the pipeline until the run ends, even after its stream has: a pad of the mixer that has seen
    // the end of its stream simply takes no further part in the mix.
    if (!gst_bin_add(GST_BIN(m_pipeline), source))
        return;
    const PadPtr output(gst_element_get_static_pad(source, "src"));
    const PadPtr input(gst_element_request_pad_simple(m_mixer, "sink_%u"));
    if (!input || gst_pad_link(output.get(), input.get()) != GST_PAD_LINK_OK ||
        !gst_element_sync_state_with_parent(source)) {
        printConsoleLine(QStringLiteral("Linux host capture warning: an application stream could not join"));
        return;
    }
    const std::lock_guard lock(m_mutex);
    m_branches[key].source = std::move(held);
}

void AppAudioBranches::samplesArrived(quint64 key, const float *samples, std::size_t frames) {
    const std::lock_guard lock(m_mutex);
    const auto found = m_branches.find(key);
    if (found == m_branches.end() || frames == 0)
        return;
    Branch &branch = found->second;
    // Until the pipeline runs there is no running time to place the samples at.
    GstClock *clock = gst_element_get_clock(m_pipeline);
    const GstClockTime base = gst_element_get_base_time(m_pipeline);
    if (!clock || base == 0) {
        if (clock)
            gst_object_unref(clock);
        return;
    }
    const gint64 now = gint64(gst_clock_get_time(clock)) - gint64(base);
    gst_object_unref(clock);

    // How long after its last sample this packet arrived: the server's delivery time plus whatever the
    // machine added. Packets are placed by their sample count, which holds through a late packet and the
    // burst after it; only a stream that paused (or whose sound card clock has drifted past the mixer's
    // wait) is placed anew, as is one that runs ahead of the clock.
    const gint64 lag = now - (branch.anchor + timeOfFrames(branch.frames + frames));
    if (!branch.anchored || lag > lateLimit || lag < -aheadLimit) {
        push(branch);
        // This packet ends now: what the server delivers has just been played.
        branch.anchor = now - timeOfFrames(branch.frames + frames);
        branch.anchored = true;
        branch.discont = true;
    }
    if (samples)
        branch.pending.insert(branch.pending.end(), samples, samples + frames);
    else
        branch.pending.resize(branch.pending.size() + frames, 0.0f);
    branch.frames += frames;
    // The server hands over whatever the output rendered (often 5 to 10 ms); the pipeline gets it in
    // packets of its own size.
    if (branch.pending.size() >= packetFrames)
        push(branch);
}

void AppAudioBranches::push(Branch &branch) {
    if (branch.pending.empty())
        return;
    const gint64 start = branch.anchor + timeOfFrames(branch.frames - branch.pending.size());
    const gint64 end = branch.anchor + timeOfFrames(branch.frames);
    if (start < 0) {
        // Audio from before the run began has no place in it.
        branch.pending.clear();
        return;
    }
    const std::size_t bytes = branch.pending.size() * sizeof(float);
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    gst_buffer_fill(buffer, 0, branch.pending.data(), bytes);
    branch.pending.clear();
    GST_BUFFER_PTS(buffer) = GstClockTime(start);
    GST_BUFFER_DURATION(buffer) = GstClockTime(end - start);
    if (branch.discont)
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    branch.discont = false;
    gst_app_src_push_buffer(GST_APP_SRC(branch.source.get()), buffer);
}

void AppAudioBranches::streamClosed(quint64 key) {
    const std::lock_guard lock(m_mutex);
    const auto found = m_branches.find(key);
    if (found == m_branches.end())
        return;
    push(found->second);
    gst_app_src_end_of_stream(GST_APP_SRC(found->second.source.get()));
    m_branches.erase(found);
}

void AppAudioBranches::playingChanged(bool playing) {
    m_playingChanged(playing);
}

} // namespace quillmarch::linux_host
