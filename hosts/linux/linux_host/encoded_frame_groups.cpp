/*
 * Thins out the key frames that splitmuxsink sees by means of two buffer probes. The probe on the
 * encoder's source pad flags every frame except a group's first as a delta unit, and the probe on
 * the muxer's sink pads clears the flag again. The group state belongs to the first probe alone,
 * so the two threads share no data of their own.
 */
#include "linux_host/encoded_frame_groups.h"

#include "linux_host/gst_support.h"

#include <algorithm>

namespace quillmarch::linux_host {

namespace {

struct GroupState {
    GstClockTime length = 0;
    GstClockTime start = GST_CLOCK_TIME_NONE;
};

// On the encoder's streaming thread.
GstPadProbeReturn markFrame(GstPad *, GstPadProbeInfo *info, gpointer data) {
    auto *state = static_cast<GroupState *>(data);
    GstBuffer *buffer = gst_pad_probe_info_get_buffer(info);
    if (!buffer)
        return GST_PAD_PROBE_OK;
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    // A frame without a timestamp opens a group and leaves start invalid, so the next frame opens
    // one as well; a timestamp that jumps backwards also starts afresh. With 250 ms groups and
    // frames 21.33 ms apart, the frames from 0 to 234.67 ms form one group and the frame at 256 ms
    // opens the next, which is counted from 256 and not from 250.
    const bool opensGroup = !GST_CLOCK_TIME_IS_VALID(pts) || !GST_CLOCK_TIME_IS_VALID(state->start) ||
                            pts < state->start || pts >= state->start + state->length;
    if (opensGroup) {
        state->start = pts;
        return GST_PAD_PROBE_OK;
    }
    // Making a shared buffer writable gives back a copy and gives up the old reference, so the
    // result has to be stored in the probe info again.
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return GST_PAD_PROBE_OK;
}

// On splitmuxsink's writing thread.
GstPadProbeReturn unmarkFrame(GstPad *, GstPadProbeInfo *info, gpointer) {
    GstBuffer *buffer = gst_pad_probe_info_get_buffer(info);
    if (!buffer || !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
        return GST_PAD_PROBE_OK;
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return GST_PAD_PROBE_OK;
}

} // namespace

std::chrono::nanoseconds frameGroupFor(std::chrono::nanoseconds segmentLength) {
    if (segmentLength <= std::chrono::nanoseconds::zero())
        return longestFrameGroup;
    // A 60 s segment would allow 7.5 s and is held to 250 ms; a 1 s segment gets 125 ms.
    return std::min(longestFrameGroup, segmentLength / 8);
}

void groupEncodedFrames(GstElement *encoder, GstElement *muxer, std::chrono::nanoseconds group) {
    const PadPtr encoded(gst_element_get_static_pad(encoder, "src"));
    auto *state = new GroupState{GstClockTime(group.count())};
    // The probe owns the state, and GStreamer calls the deleter when the probe is removed.
    gst_pad_add_probe(encoded.get(), GST_PAD_PROBE_TYPE_BUFFER, &markFrame, state,
                      [](gpointer data) { delete static_cast<GroupState *>(data); });
    GstIterator *pads = gst_element_iterate_sink_pads(muxer);
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
        gst_pad_add_probe(GST_PAD(g_value_get_object(&item)), GST_PAD_PROBE_TYPE_BUFFER, &unmarkFrame,
                          nullptr, nullptr);
        // Resetting drops the reference to this pad before the iterator fills the value again.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(pads);
    // A live aggregator otherwise holds two buffers per pad and makes the pusher wait for each further one.
    g_object_set(muxer, "latency", guint64(2 * group.count()), nullptr);
}

} // namespace quillmarch::linux_host
