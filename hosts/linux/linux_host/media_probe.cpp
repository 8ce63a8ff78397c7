/*
 * Measures the audio in an MP4 file by demuxing it into a sink that discards it, as fast as it can
 * be read. A pad probe on the sink notes in an Extent the latest end time of the buffers that
 * pass, while the calling thread waits on the bus for the end, an error or 60 seconds. The
 * pipeline is then stopped and the Extent read; an error matters only when no timed buffer came
 * through.
 */
#include "linux_host/media_probe.h"

#include "linux_host/gst_support.h"
#include "platform/errors.h"

#include <QFileInfo>

#include <algorithm>

namespace quillmarch::linux_host {

namespace {

struct Extent {
    GstClockTime end = 0;
    bool any = false;
};

// Runs on the pipeline's streaming thread and writes to the caller's Extent without a lock, so the
// caller must not read it before the pipeline has stopped.
GstPadProbeReturn noteBuffer(GstPad *, GstPadProbeInfo *info, gpointer data) {
    auto *extent = static_cast<Extent *>(data);
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const GstClockTime start =
        GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
    if (GST_CLOCK_TIME_IS_VALID(start)) {
        const GstClockTime duration = GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0;
        // Keeps the furthest end rather than the last one: a buffer at 980 ms lasting 20 ms gives
        // 1000 ms, and one ending earlier does not shorten it. A buffer without a duration counts
        // up to its start.
        extent->end = std::max(extent->end, start + duration);
        extent->any = true;
    }
    return GST_PAD_PROBE_OK;
}

} // namespace

qint64 readableAudioDurationMs(const QString &path) {
    ensureGStreamer();
    const auto unreadable = [&path](const QString &reason) {
        return PlatformError(QStringLiteral("SEGMENT_UNREADABLE"),
                             QStringLiteral("The audio file %1 cannot be read: %2").arg(path, reason),
                             QVariantMap{{QStringLiteral("path"), path}});
    };
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable())
        throw unreadable(QStringLiteral("it is missing or not readable"));

    GError *raw = nullptr;
    const ElementPtr pipeline(
        gst_parse_launch("filesrc name=file ! qtdemux ! fakesink name=sink sync=false", &raw));
    const ErrorPtr error(raw);
    // The parser can return a pipeline and still set an error, so either sign of trouble is
    // refused.
    if (!pipeline || error)
        throw unreadable(error ? QString::fromUtf8(error->message) : QStringLiteral("no demuxer"));
    const ElementPtr file(gst_bin_get_by_name(GST_BIN(pipeline.get()), "file"));
    const ElementPtr sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    g_object_set(file.get(), "location", nativePath(path).constData(), nullptr);
    Extent extent;
    const PadPtr pad(gst_element_get_static_pad(sink.get(), "sink"));
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &noteBuffer, &extent, nullptr);

    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    const BusPtr bus(gst_element_get_bus(pipeline.get()));
    const MessagePtr message(gst_bus_timed_pop_filtered(bus.get(), 60 * GST_SECOND,
                                                        GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    QString problem;
    if (!message)
        problem = QStringLiteral("reading did not finish");
    else if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR)
        problem = describeProblem(message.get());
    // Going to NULL ends the streaming thread, so the probe no longer writes to the extent when it
    // is read below.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    // A file cut short by a crash ends in an incomplete fragment: what came before it still counts.
    if (!extent.any)
        throw unreadable(problem.isEmpty() ? QStringLiteral("it holds no audio") : problem);
    // Adding half a millisecond rounds to the nearest one: 1,499,999 ns gives 1 and 1,500,000 ns
    // gives 2.
    return qint64((extent.end + GST_MSECOND / 2) / GST_MSECOND);
}

} // namespace quillmarch::linux_host
