#pragma once

// Helpers shared by the Linux host tests: driving the channels, reading the recorder's events, and
// looking inside the audio files with GStreamer itself.

#include "linux_host/gst_support.h"
#include "platform/errors.h"
#include "platform/host_messenger.h"
#include "support/coro.h"
#include "support/wav_file.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QTest>
#include <QVariantList>
#include <QtEndian>

#include <cmath>
#include <functional>
#include <optional>

namespace quillmarch::testing {

// Calls a method on a channel of the registry and runs the call to its end.
inline QVariant callHost(HostMessenger &messenger, const QString &channel, const QString &method,
                         const QVariant &arguments = {}) {
    const MethodChannel methods(messenger, channel);
    return await(methods.invoke(method, arguments));
}

// The code of the PlatformError a call fails with (empty when it does not fail that way).
inline QString hostErrorCode(HostMessenger &messenger, const QString &channel, const QString &method,
                             const QVariant &arguments = {}, QString *message = nullptr) {
    try {
        callHost(messenger, channel, method, arguments);
    } catch (const PlatformError &error) {
        if (message)
            *message = error.message();
        return error.code();
    }
    return {};
}

// Every event sent on one channel, with the time it arrived.
class EventLog : public QObject {
public:
    EventLog(HostMessenger &messenger, const QString &channel) {
        m_clock.start();
        connect(messenger.eventSink(channel), &EventSink::eventSent, this, [this](const QVariant &event) {
            m_events.append(event.toMap());
            m_arrivals.append(m_clock.elapsed());
        });
    }

    QList<QVariantMap> events() const { return m_events; }
    QList<QVariantMap> ofType(const QString &type) const {
        QList<QVariantMap> matching;
        for (const QVariantMap &event : m_events) {
            if (event.value(QStringLiteral("type")).toString() == type)
                matching.append(event);
        }
        return matching;
    }
    // The events other than level readings, in order.
    QList<QVariantMap> milestones() const {
        QList<QVariantMap> kept;
        for (const QVariantMap &event : m_events) {
            if (event.value(QStringLiteral("type")).toString() != QLatin1String("level_changed"))
                kept.append(event);
        }
        return kept;
    }
    bool has(const QString &type) const { return !ofType(type).isEmpty(); }
    // Milliseconds on this log's clock at which the first event of the type arrived, or -1.
    qint64 arrivalOf(const QString &type) const {
        for (qsizetype i = 0; i < m_events.size(); ++i) {
            if (m_events.at(i).value(QStringLiteral("type")).toString() == type)
                return m_arrivals.at(i);
        }
        return -1;
    }
    qint64 now() const { return m_clock.elapsed(); }
    bool waitFor(const QString &type, int timeoutMs) {
        return QTest::qWaitFor([&] { return has(type); }, timeoutMs);
    }

private:
    QElapsedTimer m_clock;
    QList<QVariantMap> m_events;
    QList<qint64> m_arrivals;
};

inline QString fileSha256(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

// What GStreamer reads out of an AAC-in-MP4 file.
struct AudioContents {
    bool readable = false;
    // The encoded AAC frames, in order, as the demuxer hands them out (no decoding).
    QList<QByteArray> frames;
    // The duration the container declares, and the samples a decoder actually produces.
    qint64 declaredDurationMs = -1;
    qint64 decodedSamples = 0;
    int sampleRate = 0;
    int channels = 0;
    QString codec;
    double decodedMs() const { return sampleRate ? 1000.0 * double(decodedSamples) / sampleRate : 0.0; }
};

namespace detail {
inline GstPadProbeReturn keepFrame(GstPad *, GstPadProbeInfo *info, gpointer contents) {
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        static_cast<AudioContents *>(contents)->frames.append(
            QByteArray(reinterpret_cast<const char *>(map.data), qsizetype(map.size)));
        gst_buffer_unmap(buffer, &map);
    }
    return GST_PAD_PROBE_OK;
}
inline GstPadProbeReturn countSamples(GstPad *pad, GstPadProbeInfo *info, gpointer contents) {
    auto *audio = static_cast<AudioContents *>(contents);
    if (audio->sampleRate == 0) {
        GstCaps *caps = gst_pad_get_current_caps(pad);
        if (caps) {
            const GstStructure *structure = gst_caps_get_structure(caps, 0);
            gst_structure_get_int(structure, "rate", &audio->sampleRate);
            gst_structure_get_int(structure, "channels", &audio->channels);
            gst_caps_unref(caps);
        }
    }
    // Decoded to mono 32-bit float: four bytes per sample.
    audio->decodedSamples += qint64(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)) / 4);
    return GST_PAD_PROBE_OK;
}
} // namespace detail

// Demuxes and decodes the whole file; unreadable files give readable == false.
inline AudioContents readAudio(const QString &path) {
    using namespace quillmarch::linux_host;
    ensureGStreamer();
    AudioContents contents;
    GError *raw = nullptr;
    const ElementPtr pipeline(gst_parse_launch(
        "filesrc name=file ! qtdemux name=demux ! identity name=frames ! avdec_aac ! audioconvert ! "
        "audio/x-raw,format=F32LE ! fakesink name=sink sync=false",
        &raw));
    const ErrorPtr error(raw);
    if (!pipeline || error)
        return contents;
    const ElementPtr file(gst_bin_get_by_name(GST_BIN(pipeline.get()), "file"));
    const ElementPtr frames(gst_bin_get_by_name(GST_BIN(pipeline.get()), "frames"));
    const ElementPtr sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    g_object_set(file.get(), "location", QFile::encodeName(path).constData(), nullptr);
    const PadPtr framePad(gst_element_get_static_pad(frames.get(), "sink"));
    gst_pad_add_probe(framePad.get(), GST_PAD_PROBE_TYPE_BUFFER, &detail::keepFrame, &contents, nullptr);
    const PadPtr samplePad(gst_element_get_static_pad(sink.get(), "sink"));
    gst_pad_add_probe(samplePad.get(), GST_PAD_PROBE_TYPE_BUFFER, &detail::countSamples, &contents, nullptr);

    gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
    if (gst_element_get_state(pipeline.get(), nullptr, nullptr, 10 * GST_SECOND) ==
        GST_STATE_CHANGE_SUCCESS) {
        gint64 duration = -1;
        if (gst_element_query_duration(pipeline.get(), GST_FORMAT_TIME, &duration))
            contents.declaredDurationMs = duration / GST_MSECOND;
        const PadPtr caps(gst_element_get_static_pad(frames.get(), "sink"));
        if (GstCaps *current = gst_pad_get_current_caps(caps.get())) {
            contents.codec = QString::fromUtf8(gst_structure_get_name(gst_caps_get_structure(current, 0)));
            gst_caps_unref(current);
        }
    }
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    const BusPtr bus(gst_element_get_bus(pipeline.get()));
    const MessagePtr message(gst_bus_timed_pop_filtered(bus.get(), 60 * GST_SECOND,
                                                        GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    // A file cut short by a kill ends in an error after its complete fragments: those still count.
    contents.readable = message && !contents.frames.isEmpty();
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return contents;
}

// A 16-bit WAV of a sine tone.
inline void writeToneWav(const QString &path, double seconds, int sampleRate = 44100, int channels = 2) {
    const qint64 frames = qint64(seconds * sampleRate);
    QByteArray samples(frames * channels * 2, Qt::Uninitialized);
    for (qint64 i = 0; i < frames; ++i) {
        const auto value =
            qint16(std::lround(8000.0 * std::sin(2.0 * M_PI * 330.0 * double(i) / sampleRate)));
        for (int c = 0; c < channels; ++c)
            qToLittleEndian<qint16>(value, samples.data() + (i * channels + c) * 2);
    }
    writeWav(path, samples, sampleRate, channels);
}

// Segment files as the recorder writes them (the same encoder and muxer settings: AAC at 96 kbit/s, 48 kHz
// mono, fragmented while open and finalised when cut), from noise rather than the microphone and as fast as
// the encoder runs, so a test can have hundreds of them in seconds. Each is at most `segmentMs` long (cut at
// an AAC frame); returns the paths of the first `count`, in order.
inline QStringList writeSegmentsFast(const QString &folder, int count, int segmentMs) {
    using namespace quillmarch::linux_host;
    ensureGStreamer();
    constexpr int samplesPerBuffer = 480; // 10 ms
    const QByteArray description =
        QStringLiteral("audiotestsrc wave=white-noise volume=0.3 num-buffers=%1 samplesperbuffer=%2 ! "
                       "audio/x-raw,rate=48000,channels=1 ! audioconvert ! voaacenc bitrate=96000 ! "
                       "splitmux.audio_0 splitmuxsink name=splitmux max-size-time=%3 "
                       "muxer=\"mp4mux fragment-duration=1000 fragment-mode=first-moov-then-finalise\"")
            .arg(count * segmentMs / 10)
            .arg(samplesPerBuffer)
            .arg(quint64(segmentMs) * GST_MSECOND)
            .toUtf8();
    GError *raw = nullptr;
    const ElementPtr pipeline(gst_parse_launch(description.constData(), &raw));
    const ErrorPtr error(raw);
    if (!pipeline || error)
        return {};
    const ElementPtr splitmux(gst_bin_get_by_name(GST_BIN(pipeline.get()), "splitmux"));
    const QString pattern = folder + QStringLiteral("/segment-%05d.m4a");
    g_object_set(splitmux.get(), "location", QFile::encodeName(pattern).constData(), nullptr);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    const BusPtr bus(gst_element_get_bus(pipeline.get()));
    const MessagePtr message(gst_bus_timed_pop_filtered(bus.get(), 120 * GST_SECOND,
                                                        GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    const bool finished = message && GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_EOS;
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    if (!finished)
        return {};
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        const QString path = folder + QStringLiteral("/segment-%1.m4a").arg(i, 5, 10, QLatin1Char('0'));
        if (!QFile::exists(path))
            break;
        paths.append(path);
    }
    return paths;
}

// The top-level box types of an MP4 file, in file order.
inline QStringList topLevelBoxes(const QString &path) {
    QFile file(path);
    QStringList boxes;
    if (!file.open(QIODevice::ReadOnly))
        return boxes;
    while (!file.atEnd()) {
        const QByteArray header = file.read(16);
        if (header.size() < 8)
            break;
        quint64 size = qFromBigEndian<quint32>(header.constData());
        if (size == 1 && header.size() == 16)
            size = qFromBigEndian<quint64>(header.constData() + 8);
        boxes.append(QString::fromLatin1(header.mid(4, 4)));
        if (size < 8 || !file.seek(file.pos() - header.size() + qint64(size)))
            break;
    }
    return boxes;
}

} // namespace quillmarch::testing
