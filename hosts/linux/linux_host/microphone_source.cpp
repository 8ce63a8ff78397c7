/*
 * Supplies the audio source element for each capture run: a test tone, a WAV file fed through an
 * appsrc, or a sound server device. MicrophoneSource keeps the setting, the device and the WAV
 * feed between runs, while createElement builds a new element each time. Devices are looked up by
 * name in the sound server's source list, with monitors refused as microphones. checkAvailable
 * goes through the same device lookup and element builder, but only opens the device briefly to
 * learn whether it works.
 */
#include "linux_host/microphone_source.h"

#include "linux_host/gst_support.h"
#include "linux_host/pulse_client.h"
#include "linux_host/wav_reader.h"
#include "platform/errors.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <mutex>

namespace quillmarch::linux_host {

namespace {

// The most frames one buffer carries: 100 ms at 48,000 Hz, 300 ms at 16,000 Hz.
constexpr qint64 framesPerPush = 4800;

PlatformError unavailable(const QString &reason) {
    return PlatformError(QStringLiteral("MICROPHONE_UNAVAILABLE"), reason);
}

const QString noMicrophone = QStringLiteral(
    "No microphone is connected. Connect one, or choose it in the system's sound settings, and try again.");

// Asks for the device's own channels, so that the server mixes nothing down: the fold to mono happens in
// the pipeline, where it averages on every server.
ElementPtr makeServerSource(const MicrophoneDevice &device, const char *name) {
    ElementPtr bin = adoptFloating(gst_bin_new(name));
    const ElementPtr pulse = makeElement("pulsesrc");
    const ElementPtr layout = makeElement("capsfilter");
    // 50 ms packets instead of 10: a fifth of the wake-ups, still five per level reading.
    g_object_set(pulse.get(), "client-name", "Quillmarch Recorder", "latency-time", gint64(50000), "device",
                 device.name.toUtf8().constData(), nullptr);
    // Only the channel count is fixed here; sample format and rate are left to negotiation with
    // the elements downstream.
    GstCaps *caps = gst_caps_new_simple("audio/x-raw", "channels", G_TYPE_INT, device.channels, nullptr);
    g_object_set(layout.get(), "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_bin_add_many(GST_BIN(bin.get()), pulse.get(), layout.get(), nullptr);
    gst_element_link(pulse.get(), layout.get());
    const PadPtr pad(gst_element_get_static_pad(layout.get(), "src"));
    // The ghost pad exposes the filter's output as the bin's own "src", so callers link the bin
    // like a single element.
    gst_element_add_pad(bin.get(), gst_ghost_pad_new("src", pad.get()));
    return bin;
}

} // namespace

MicrophoneDevice MicrophoneDevice::findDefault() {
    PulseClient client;
    const QString name = client.defaultSourceName();
    const std::vector<SourceEntry> sources = client.sources();
    const auto found = std::find_if(sources.begin(), sources.end(),
                                    [&](const SourceEntry &source) { return source.name == name; });
    if (name.isEmpty() || found == sources.end() || found->monitor)
        throw unavailable(noMicrophone);
    // The clamp keeps the caps within mono or stereo: a device listing 6 channels is asked for 2,
    // and a count of 0 becomes 1.
    return {found->name, found->description, std::clamp(found->channels, 1, 2)};
}

MicrophoneDevice MicrophoneDevice::find(const QString &name) {
    if (name.isEmpty())
        return findDefault();
    PulseClient client;
    const std::vector<SourceEntry> sources = client.sources();
    const auto found = std::find_if(sources.begin(), sources.end(),
                                    [&](const SourceEntry &source) { return source.name == name; });
    if (found == sources.end() || found->monitor) {
        throw unavailable(QStringLiteral("The chosen microphone is not connected. Connect it, or choose "
                                         "another in the settings menu, and try again."));
    }
    return {found->name, found->description, std::clamp(found->channels, 1, 2)};
}

std::vector<MicrophoneDevice::Listed> MicrophoneDevice::listInputs() {
    PulseClient client;
    const QString defaultName = client.defaultSourceName();
    std::vector<Listed> inputs;
    for (const SourceEntry &source : client.sources()) {
        if (!source.monitor)
            inputs.push_back({source.name, source.description, source.name == defaultName});
    }
    return inputs;
}

// Pushes a WAV file's samples into an appsrc, time-stamped from zero on every run; a clocksync after it
// paces them at the speed of the clock, so the file behaves like a live microphone.
class WavFeed {
public:
    explicit WavFeed(const QString &path)
        : m_reader(path) {}

    // The caller owns the returned caps and has to unref them.
    GstCaps *caps() const {
        return gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, m_reader.sampleFormat(), "rate",
                                   G_TYPE_INT, m_reader.sampleRate(), "channels", G_TYPE_INT,
                                   m_reader.channels(), "layout", G_TYPE_STRING, "interleaved", nullptr);
    }

    // Resets the time stamps but not the reader's position. If the last run read 48,000 frames,
    // the next one begins with frame 48,000, stamped zero.
    void beginRun() {
        const std::lock_guard lock(m_mutex);
        m_framesThisRun = 0;
    }

    static void needData(GstAppSrc *source, guint, gpointer self) {
        static_cast<WavFeed *>(self)->push(source);
    }

private:
    // Called when the appsrc wants data, on a thread of GStreamer's. Each call ends in exactly one
    // of two ways: one buffer pushed, or the end of the stream signalled.
    void push(GstAppSrc *source) {
        const std::lock_guard lock(m_mutex);
        GstBuffer *buffer =
            gst_buffer_new_allocate(nullptr, framesPerPush * m_reader.bytesPerFrame(), nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        qint64 frames = 0;
        // An exception must not travel up through GStreamer's C code, so a failed read is turned
        // into zero frames and ends the stream just as the end of the file does.
        try {
            frames = m_reader.readFrames(reinterpret_cast<char *>(map.data), framesPerPush);
        } catch (const std::exception &) {
            frames = 0;
        }
        gst_buffer_unmap(buffer, &map);
        if (frames == 0) {
            // This buffer was never handed over, so it is released here.
            gst_buffer_unref(buffer);
            gst_app_src_end_of_stream(source);
            return;
        }
        // The last read of a file can be short. Without the trim, the unwritten rest of the
        // allocation would be played as sound.
        gst_buffer_set_size(buffer, frames * m_reader.bytesPerFrame());
        const int rate = m_reader.sampleRate();
        // The stamp comes from the run's total frame count, not from adding up durations, so
        // rounding does not build up. At 44,100 Hz a full buffer lasts 108,843,537 ns after
        // rounding down; ten of those add up to 1,088,435,370 ns, while the eleventh buffer is
        // stamped 1,088,435,374 ns.
        GST_BUFFER_PTS(buffer) = gst_util_uint64_scale_int(m_framesThisRun, GST_SECOND, rate);
        GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale_int(frames, GST_SECOND, rate);
        m_framesThisRun += frames;
        // The appsrc takes over the reference, so the buffer must not be touched or released after
        // this.
        gst_app_src_push_buffer(source, buffer);
    }

    // Guards the reader's position and the frame count, which beginRun and the streaming thread
    // both use.
    std::mutex m_mutex;
    WavReader m_reader;
    guint64 m_framesThisRun = 0;
};

MicrophoneSource::MicrophoneSource(MicrophoneSetting setting, std::optional<MicrophoneDevice> device)
    : m_setting(std::move(setting))
    , m_device(std::move(device)) {
    if (m_setting.kind == MicrophoneSetting::Kind::WavFile)
        m_feed = std::make_shared<WavFeed>(m_setting.value);
    // checkAvailable throws for this kind, so a source with a setting that is not understood
    // cannot be constructed.
    if (m_setting.kind == MicrophoneSetting::Kind::Unrecognised)
        checkAvailable(m_setting);
}

MicrophoneSource::~MicrophoneSource() = default;

ElementPtr MicrophoneSource::createElement() {
    switch (m_setting.kind) {
    case MicrophoneSetting::Kind::TestTone: {
        ElementPtr tone = makeElement("audiotestsrc", "microphone");
        // 100 ms buffers (a pace the level meter and the encoder are happy with, and cheap), at a level where
        // speech would sit.
        g_object_set(tone.get(), "is-live", TRUE, "wave", 0 /* sine */, "freq", 440.0, "volume", 0.1,
                     "samplesperbuffer", 4800, nullptr);
        return tone;
    }
    case MicrophoneSetting::Kind::WavFile: {
        ElementPtr bin = adoptFloating(gst_bin_new("microphone"));
        const ElementPtr appsrc = makeElement("appsrc");
        const ElementPtr pace = makeElement("clocksync");
        GstCaps *caps = m_feed->caps();
        // Its latency stated outright: a mixer after it (application audio) needs a bounded figure.
        g_object_set(appsrc.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", caps, "max-bytes",
                     guint64(256 * 1024), "min-latency", gint64(0), "max-latency", gint64(-1), nullptr);
        gst_caps_unref(caps);
        GstAppSrcCallbacks callbacks{};
        callbacks.need_data = &WavFeed::needData;
        // The appsrc gets a bare pointer to the feed and no destroy notification, so this
        // MicrophoneSource has to outlive the running of the element it hands out.
        gst_app_src_set_callbacks(GST_APP_SRC(appsrc.get()), &callbacks, m_feed.get(), nullptr);
        // Done before the element is returned, and so before it can ask for data: the first buffer
        // of the run is stamped zero.
        m_feed->beginRun();
        gst_bin_add_many(GST_BIN(bin.get()), appsrc.get(), pace.get(), nullptr);
        gst_element_link(appsrc.get(), pace.get());
        const PadPtr pad(gst_element_get_static_pad(pace.get(), "src"));
        gst_element_add_pad(bin.get(), gst_ghost_pad_new("src", pad.get()));
        return bin;
    }
    case MicrophoneSetting::Kind::SoundServer:
        // A device found here is kept, so later runs use the same one until useDevice replaces it,
        // even if the system default changes meanwhile.
        if (!m_device)
            m_device = MicrophoneDevice::findDefault();
        return makeServerSource(*m_device, "microphone");
    case MicrophoneSetting::Kind::Unrecognised:
        break;
    }
    // For an unrecognised setting this throws, and the empty return below is not reached.
    checkAvailable(m_setting);
    return {};
}

void MicrophoneSource::checkAvailable(const MicrophoneSetting &setting) {
    switch (setting.kind) {
    case MicrophoneSetting::Kind::TestTone:
        return;
    case MicrophoneSetting::Kind::WavFile:
        // Constructing the reader is the whole check: an exception from it goes to the caller, and
        // the temporary is dropped at once.
        WavReader{setting.value};
        return;
    case MicrophoneSetting::Kind::Unrecognised:
        throw unavailable(
            QStringLiteral(
                "QUILLMARCH_MIC_SOURCE=\"%1\" is not understood; use \"test-tone\" or \"file:<path>\".")
                .arg(setting.value));
    case MicrophoneSetting::Kind::SoundServer:
        break;
    }
    ensureGStreamer();
    const MicrophoneDevice device = MicrophoneDevice::findDefault();
    // Then opening it: a device can be listed and still refuse a stream.
    const ElementPtr pipeline = adoptFloating(gst_pipeline_new("microphone-check"));
    const ElementPtr source = makeServerSource(device, nullptr);
    const ElementPtr sink = makeElement("fakesink");
    gst_bin_add_many(GST_BIN(pipeline.get()), source.get(), sink.get(), nullptr);
    gst_element_link(source.get(), sink.get());
    // PAUSED brings the source up without playing. Only an outright failure counts, because a live
    // source normally answers that it has no preroll rather than plain success.
    const GstStateChangeReturn result = gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
    QString reason;
    if (result == GST_STATE_CHANGE_FAILURE) {
        const BusPtr bus(gst_element_get_bus(pipeline.get()));
        // The error has to be taken before the pipeline goes to NULL, since a pipeline flushes its
        // bus on the way there and the reason would be lost.
        const MessagePtr message(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
        reason = message ? describeProblem(message.get()) : QStringLiteral("the sound server did not answer");
    }
    // Runs on success and failure alike, before the throw below: an element must be back in NULL
    // before its last reference goes, and this also lets go of the device for the recording.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    if (!reason.isEmpty())
        throw unavailable(QStringLiteral("The microphone could not be opened: ") + reason);
}

} // namespace quillmarch::linux_host
