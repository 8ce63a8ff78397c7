#include "linux_host/capture_pipeline.h"

#include "linux_host/app_audio_branches.h"
#include "linux_host/app_audio_tap.h"
#include "linux_host/encoded_frame_groups.h"
#include "linux_host/gst_support.h"
#include "linux_host/microphone_source.h"
#include "platform/console.h"
#include "platform/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace quillmarch::linux_host {

namespace {

constexpr int sampleRate = 48000;
constexpr int aacBitrate = 96000;
constexpr guint fragmentMilliseconds = 1000;
constexpr guint64 levelInterval = 100 * GST_MSECOND;
constexpr guint64 mixerLatency = 300 * GST_MSECOND;
constexpr guint64 mixerOutput = 200 * GST_MSECOND;
constexpr double limiterCeilingDb = -2.0;
constexpr double limiterRelease = 0.5;

// -60 dBFS and below reads as silence and 0 dBFS as full; on this scale the RMS of ordinary speech into a
// sensibly set microphone (-35 to -20 dBFS) lands around the middle.
double levelFromDecibels(double decibels) {
    if (!std::isfinite(decibels))
        return 0.0;
    return std::clamp((decibels + 60.0) / 60.0, 0.0, 1.0);
}

std::optional<quint32> segmentIndexOf(const QString &path) {
    static const QRegularExpression pattern(QStringLiteral("^segment-(\\d+)\\.m4a$"));
    const auto match = pattern.match(QFileInfo(path).fileName());
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toUInt();
}

// AAC-LC at 96 kbit/s. voaacenc takes about a third of the CPU of libav's encoder with its default coder,
// and measures no worse on speech (bench/encoder_quality.py; figures in the README).
ElementPtr makeEncoder() {
    ElementPtr encoder = makeElement("voaacenc");
    g_object_set(encoder.get(), "bitrate", aacBitrate, nullptr);
    return encoder;
}

GstCaps *rawCaps(const char *format, int channels) {
    return gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, format, "rate", G_TYPE_INT, sampleRate,
                               "channels", G_TYPE_INT, channels, "layout", G_TYPE_STRING, "interleaved",
                               nullptr);
}

void setCaps(GstElement *filter, GstCaps *caps) {
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
}

Instant wallClockNow() {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

} // namespace

// Held by the bus handler and by the threads that change the pipeline's state, which may outlive the
// object: whoever holds the lock while the target is set may use it.
struct CapturePipeline::Relay {
    std::mutex mutex;
    CapturePipeline *target = nullptr;
};

CapturePipeline::CapturePipeline(MicrophoneSource &microphone, Config config, QObject *parent)
    : QObject(parent)
    , m_microphone(microphone)
    , m_config(std::move(config))
    , m_relay(std::make_shared<Relay>()) {
    m_relay->target = this;
}

CapturePipeline::~CapturePipeline() {
    abort();
    {
        const std::lock_guard lock(m_relay->mutex);
        m_relay->target = nullptr;
    }
    // The stopping thread holds a reference of its own for as long as it needs the pipeline.
    if (m_pipeline)
        gst_object_unref(m_pipeline);
}

void CapturePipeline::start() {
    ensureGStreamer();
    m_pipeline = gst_pipeline_new("capture");
    gst_object_ref_sink(m_pipeline);

    // Held until the bin takes them: a plug-in found missing half-way frees what was made before it.
    const ElementPtr source = m_microphone.createElement();
    const ElementPtr convert = makeElement("audioconvert");
    const ElementPtr resample = makeElement("audioresample");
    const ElementPtr format = makeElement("capsfilter");
    const ElementPtr level = makeElement("level");
    const ElementPtr queue = makeElement("queue");
    const ElementPtr encoder = makeEncoder();
    const ElementPtr splitmux = makeElement("splitmuxsink");
    const ElementPtr muxer = makeElement("mp4mux");
    const ElementPtr file = makeElement("filesink");

    GstCaps *caps = gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, sampleRate, "channels", G_TYPE_INT,
                                        1, nullptr);
    g_object_set(format.get(), "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_object_set(level.get(), "interval", levelInterval, "post-messages", TRUE, nullptr);
    // The queue lets the microphone's thread go on while a segment is being finalised on disk.
    g_object_set(queue.get(), "max-size-time", guint64(5 * GST_SECOND), "max-size-buffers", 0u,
                 "max-size-bytes", 0u, nullptr);
    // Fragmented while open, finalised into a plain MP4 when cut.
    g_object_set(muxer.get(), "fragment-duration", fragmentMilliseconds, nullptr);
    gst_util_set_object_arg(G_OBJECT(muxer.get()), "fragment-mode", "first-moov-then-finalise");
    // Every fragment goes to the kernel as soon as the muxer writes it, so a killed process loses none.
    gst_util_set_object_arg(G_OBJECT(file.get()), "buffer-mode", "unbuffered");
    g_object_set(splitmux.get(), "max-size-time", guint64(m_config.segmentLength.count()), "muxer",
                 muxer.get(), "sink", file.get(), "start-index", gint(m_config.firstIndex), nullptr);
    // The muxer's thread may still open a file after this object has gone: it gets the folder alone.
    g_signal_connect_data(
        splitmux.get(), "format-location", G_CALLBACK(&CapturePipeline::formatLocation),
        new QString(m_config.directory),
        [](gpointer directory, GClosure *) { delete static_cast<QString *>(directory); }, GConnectFlags(0));

    gst_bin_add_many(GST_BIN(m_pipeline), source.get(), convert.get(), resample.get(), format.get(),
                     level.get(), queue.get(), encoder.get(), splitmux.get(), nullptr);
    m_source = source.get();
    m_afterSource = convert.get();
    m_recordedLevel = level.get();
    m_microphoneLevel = level.get();
    bool linked = gst_element_link_many(source.get(), convert.get(), resample.get(), format.get(), nullptr);
    if (m_config.appAudio)
        linked = linked && linkThroughMixer(format.get(), level.get());
    else
        linked = linked && linkThroughLimiter(format.get(), level.get());
    linked = linked && gst_element_link(level.get(), queue.get());
    linked = linked && gst_element_link(queue.get(), encoder.get());
    const PadPtr encoded(gst_element_get_static_pad(encoder.get(), "src"));
    const PadPtr muxerInput(gst_element_request_pad_simple(splitmux.get(), "audio_%u"));
    if (!linked || !muxerInput || gst_pad_link(encoded.get(), muxerInput.get()) != GST_PAD_LINK_OK) {
        throw PlatformError(QStringLiteral("CAPTURE_FAILED"),
                            QStringLiteral("The capture pipeline could not be assembled."));
    }
    groupEncodedFrames(encoder.get(), muxer.get(), frameGroupFor(m_config.segmentLength));

    const BusPtr bus(gst_element_get_bus(m_pipeline));
    gst_bus_set_sync_handler(bus.get(), &CapturePipeline::onBusMessage, new std::shared_ptr<Relay>(m_relay),
                             [](gpointer relay) { delete static_cast<std::shared_ptr<Relay> *>(relay); });

    // A sound server's source connects to the server on the way to playing.
    m_starting = std::thread([pipeline = GST_ELEMENT(gst_object_ref(m_pipeline)), relay = m_relay] {
        const bool refused = gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE;
        gst_object_unref(pipeline);
        const std::lock_guard lock(relay->mutex);
        if (refused && relay->target)
            relay->target->reportStartFailure();
    });
    // What the application plays before the pipeline runs is dropped by the branches.
    if (m_config.appAudio)
        m_config.appAudio->start(*m_appBranches);
}

bool CapturePipeline::linkThroughMixer(GstElement *microphone, GstElement *next) {
    // The microphone's own meter: the application's audio in the mix must not hide a dead microphone.
    const ElementPtr microphoneLevel = makeElement("level");
    g_object_set(microphoneLevel.get(), "interval", levelInterval, "post-messages", TRUE, nullptr);
    const ElementPtr mixer = makeElement("audiomixer");
    const ElementPtr mixFormat = makeElement("capsfilter");
    // Room for the application's packets to arrive before their time is mixed (they come late by their own
    // length plus the sound server's delivery); long output buffers keep the wake-ups after it few.
    g_object_set(mixer.get(), "latency", guint64(mixerLatency), "output-buffer-duration", mixerOutput,
                 "ignore-inactive-pads", TRUE, nullptr);
    gst_util_set_object_arg(G_OBJECT(mixer.get()), "start-time-selection", "first");
    // Mixed in floating point, where a sum above full scale is kept whole for the limiter.
    setCaps(mixFormat.get(), rawCaps("F32LE", 1));
    gst_bin_add_many(GST_BIN(m_pipeline), microphoneLevel.get(), mixer.get(), mixFormat.get(), nullptr);
    m_microphoneLevel = microphoneLevel.get();
    // The application's packets are stamped against this clock; a sound server's clock would make them
    // wander and be re-anchored again and again.
    GstClock *clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(m_pipeline), clock);
    gst_object_unref(clock);
    m_appBranches = std::make_unique<AppAudioBranches>(m_pipeline, mixer.get(), [this](bool playing) {
        QMetaObject::invokeMethod(
            this, [this, playing] { Q_EMIT appPlayingChanged(playing); }, Qt::QueuedConnection);
    });
    return gst_element_link_many(microphone, microphoneLevel.get(), mixer.get(), mixFormat.get(), nullptr) &&
           linkThroughLimiter(mixFormat.get(), next);
}

// Microphone plus application can pass full scale (two voices at 0.75 sum to 1.5), and a fixed gain low
// enough for that would make a single voice quieter than played. A microphone alone reaches full scale
// too, and the encoder overshoots what it is given (full-scale speech decoded at +0.3 dBFS). SWH's
// lookahead limiter (a LADSPA plug-in) turns the gain down just ahead of a peak and back up slowly, so it
// adds no distortion to speak of and leaves anything below its ceiling untouched; the README has the
// figures it was chosen on.
bool CapturePipeline::linkThroughLimiter(GstElement *previous, GstElement *next) {
    const ElementPtr toPair = makeElement("audioconvert");
    const ElementPtr pairFormat = makeElement("capsfilter");
    const ElementPtr limiter = makeElement(limiterElement);
    const ElementPtr toMono = makeElement("audioconvert");
    const ElementPtr outFormat = makeElement("capsfilter");
    // The plug-in takes a stereo pair; the mono signal goes in on both sides and comes out unchanged.
    setCaps(pairFormat.get(), rawCaps("F32LE", 2));
    // Ceiling at -2 dBFS, so that the encoder's own overshoot at a sudden onset stays below full scale too
    // (at -1 dBFS a decoded peak reached 1.002).
    g_object_set(limiter.get(), "limit", gfloat(limiterCeilingDb), "release-time", gfloat(limiterRelease),
                 nullptr);
    // The encoder's own noise lies far above 16 bits' rounding, so dithering it would only cost (a fifth of
    // what the limiter's conversions cost).
    gst_util_set_object_arg(G_OBJECT(toMono.get()), "dithering", "none");
    setCaps(outFormat.get(), rawCaps("S16LE", 1));
    gst_bin_add_many(GST_BIN(m_pipeline), toPair.get(), pairFormat.get(), limiter.get(), toMono.get(),
                     outFormat.get(), nullptr);
    return gst_element_link_many(previous, toPair.get(), pairFormat.get(), limiter.get(), toMono.get(),
                                 outFormat.get(), next, nullptr);
}

void CapturePipeline::stopAppAudio() {
    if (!m_config.appAudio)
        return;
    m_config.appAudio->stop();
    if (m_appBranches)
        m_appBranches->endAll();
}

void CapturePipeline::finish() {
    m_finishRequested = true;
    stopAppAudio();
    if (!m_pipeline)
        return;
    // A source waiting on a sound server that hangs takes the end of the stream only once the server
    // answers, and holds whoever hands it over until then: that is a thread of its own, left to it.
    std::thread([pipeline = GST_ELEMENT(gst_object_ref(m_pipeline))] {
        gst_element_send_event(pipeline, gst_event_new_eos());
        gst_object_unref(pipeline);
    }).detach();
}

void CapturePipeline::finishBehindSource() {
    m_finishRequested = true;
    // The mixer ends only when every input has.
    stopAppAudio();
    if (!m_afterSource)
        return;
    const PadPtr pad(gst_element_get_static_pad(m_afterSource, "sink"));
    gst_pad_send_event(pad.get(), gst_event_new_eos());
}

// On the starting thread, with the relay's lock held.
void CapturePipeline::reportStartFailure() {
    if (m_failureReported.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this, [this] { Q_EMIT failed(QStringLiteral("the capture pipeline did not start"), true); },
        Qt::QueuedConnection);
}

void CapturePipeline::abort() {
    if (!m_pipeline || m_stopped)
        return;
    m_stopped = true;
    stopAppAudio();
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    // The state change to NULL joins every streaming thread, the source's too, which a hung sound server
    // holds: on a thread of its own, after the start's, so that the two cannot cross. It is left to run
    // to its end, however long that is.
    std::thread([starting = std::move(m_starting), pipeline = GST_ELEMENT(gst_object_ref(m_pipeline)),
                 relay = m_relay]() mutable {
        if (starting.joinable())
            starting.join();
        gst_element_set_state(pipeline, GST_STATE_NULL);
        // Nothing posts any more: the handler (and its hold on the relay) can go.
        const BusPtr bus(gst_element_get_bus(pipeline));
        gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
        gst_object_unref(pipeline);
        const std::lock_guard lock(relay->mutex);
        if (CapturePipeline *target = relay->target) {
            QMetaObject::invokeMethod(
                target, [target] { Q_EMIT target->threadsEnded(); }, Qt::QueuedConnection);
        }
    }).detach();
}

GstBusSyncReply CapturePipeline::onBusMessage(GstBus *, GstMessage *message, gpointer data) {
    {
        Relay &relay = **static_cast<std::shared_ptr<Relay> *>(data);
        const std::lock_guard lock(relay.mutex);
        if (relay.target)
            relay.target->handleMessage(message);
    }
    // Nothing reads the bus asynchronously: every message is handled here or not at all. A synchronous
    // handler that drops a message owns it, so it is released here; left alone, the level meter's ten
    // readings a second would pile up for the whole recording.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// Runs on whichever thread posted the message: only reads what start() fixed, and hands everything over
// to the owning thread.
void CapturePipeline::handleMessage(GstMessage *message) {
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ELEMENT: {
        const GstStructure *structure = gst_message_get_structure(message);
        if (!structure)
            return;
        if (gst_structure_has_name(structure, "level")) {
            onLevel(message, structure);
            return;
        }
        const bool opened = gst_structure_has_name(structure, "splitmuxsink-fragment-opened");
        const bool closed = gst_structure_has_name(structure, "splitmuxsink-fragment-closed");
        if (!opened && !closed)
            return;
        const Instant now = wallClockNow();
        const QString path = QFile::decodeName(gst_structure_get_string(structure, "location"));
        guint64 runningTime = 0;
        gst_structure_get_uint64(structure, "running-time", &runningTime);
        QMetaObject::invokeMethod(
            this,
            [this, opened, path, runningTime, now] {
                if (opened)
                    onFragmentOpened(path, runningTime);
                else
                    onFragmentClosed(path, runningTime, now);
            },
            Qt::QueuedConnection);
        return;
    }
    case GST_MESSAGE_STATE_CHANGED: {
        if (GST_MESSAGE_SRC(message) != GST_OBJECT(m_pipeline))
            return;
        GstState newState = GST_STATE_VOID_PENDING;
        gst_message_parse_state_changed(message, nullptr, &newState, nullptr);
        if (newState == GST_STATE_PLAYING)
            QMetaObject::invokeMethod(
                this, [this] { Q_EMIT started(); }, Qt::QueuedConnection);
        return;
    }
    case GST_MESSAGE_ERROR: {
        if (m_failureReported.exchange(true))
            return;
        const bool inSource = GST_MESSAGE_SRC(message) == GST_OBJECT(m_source) ||
                              gst_object_has_as_ancestor(GST_MESSAGE_SRC(message), GST_OBJECT(m_source));
        const QString text = describeProblem(message);
        QMetaObject::invokeMethod(
            this, [this, text, inSource] { Q_EMIT failed(text, inSource); }, Qt::QueuedConnection);
        return;
    }
    case GST_MESSAGE_WARNING:
        printConsoleLine(QStringLiteral("Linux host capture warning: ") + describeProblem(message));
        return;
    case GST_MESSAGE_EOS:
        QMetaObject::invokeMethod(
            this, [this] { Q_EMIT finished(m_finishRequested); }, Qt::QueuedConnection);
        return;
    default:
        return;
    }
}

// On a streaming thread, like handleMessage().
void CapturePipeline::onLevel(GstMessage *message, const GstStructure *structure) {
    const GValue *rms = gst_structure_get_value(structure, "rms");
    if (!rms)
        return;
    double loudest = -INFINITY;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const GValueArray *channels = static_cast<const GValueArray *>(g_value_get_boxed(rms));
    for (guint i = 0; channels && i < channels->n_values; ++i)
        loudest = std::max(loudest,
                           g_value_get_double(g_value_array_get_nth(const_cast<GValueArray *>(channels), i)));
    G_GNUC_END_IGNORE_DEPRECATIONS
    // Each reading handed over wakes the main thread: while nobody sees the meter, only the silence watch's
    // readings go, a second at a time.
    const bool shown = m_meterShown.load();
    if (shown && GST_MESSAGE_SRC(message) == GST_OBJECT(m_recordedLevel)) {
        const double level = levelFromDecibels(loudest);
        QMetaObject::invokeMethod(
            this, [this, level] { Q_EMIT levelMeasured(level); }, Qt::QueuedConnection);
    }
    if (GST_MESSAGE_SRC(message) == GST_OBJECT(m_microphoneLevel)) {
        guint64 duration = 0;
        gst_structure_get_uint64(structure, "duration", &duration);
        m_hiddenReadings.add(loudest, std::chrono::nanoseconds(duration));
        if (shown || m_hiddenReadings.isFull()) {
            QMetaObject::invokeMethod(
                this,
                [this, readings = m_hiddenReadings.take()] {
                    for (const LevelReadingBatch::Reading &reading : readings)
                        Q_EMIT microphoneLevelMeasured(reading.decibels, qint64(reading.duration.count()));
                },
                Qt::QueuedConnection);
        }
    }
}

gchar *CapturePipeline::formatLocation(GstElement *, guint fragmentId, gpointer directory) {
    const QString name = QStringLiteral("segment-%1.m4a").arg(fragmentId, 5, 10, QLatin1Char('0'));
    return g_strdup(nativePath(QDir(*static_cast<const QString *>(directory)).filePath(name)).constData());
}

void CapturePipeline::onFragmentOpened(const QString &path, quint64 runningTime) {
    const auto index = segmentIndexOf(path);
    if (!index)
        return;
    m_openedAt.insert(path, runningTime);
    m_open = OpenSegment{*index, path};
    Q_EMIT segmentOpened(*m_open);
}

void CapturePipeline::onFragmentClosed(const QString &path, quint64 runningTime, Instant closedAt) {
    const auto index = segmentIndexOf(path);
    if (!index)
        return;
    const quint64 openedAt = m_openedAt.take(path);
    if (m_open && m_open->path == path)
        m_open.reset();
    const qint64 durationMs =
        runningTime > openedAt ? qint64((runningTime - openedAt + 500000) / 1000000) : 0;
    Q_EMIT segmentClosed(ClosedSegment{*index, path, durationMs, closedAt});
}

} // namespace quillmarch::linux_host
