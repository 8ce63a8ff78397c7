#include "linux_host/app_audio_tap.h"

#include "linux_host/app_audio_sources.h"

#include <algorithm>

namespace quillmarch::linux_host {

namespace {

// Packets of about 50 ms: few wake-ups, and well inside the mixer's wait for late audio.
constexpr pa_usec_t fragmentTime = 50 * PA_USEC_PER_MSEC;
// A stream that fails this often without delivering a sample is left alone until the next change.
constexpr int maxFailures = 3;

// The output's own channels: the monitor hands over what the server mixed for the output, so asking for
// them has the server convert nothing. Asked for a stream's own layout instead, the server folds the
// output's channels into it, its own way: PipeWire keeps the power, so a mono stream played on a stereo
// output came back 3 dB louder than played (PulseAudio averages).
pa_sample_spec sampleSpecOf(const pa_channel_map &outputChannels) {
    return pa_sample_spec{PA_SAMPLE_FLOAT32LE, AppAudioTap::sampleRate, outputChannels.channels};
}

// The channels averaged into the mono recording. Both servers play a mono or a stereo stream on an
// output's front pair at the level it was played (a mono stream on both sides), whatever else the output
// has; the other channels get what each server's upmix makes of it (PipeWire adds the centre 3 dB down,
// PulseAudio at full level), which would tilt the average one way or the other. An output without a
// front pair is averaged whole.
std::vector<int> foldedChannelsOf(const pa_channel_map &outputChannels) {
    std::vector<int> front;
    for (int channel = 0; channel < outputChannels.channels; ++channel) {
        const pa_channel_position_t position = outputChannels.map[channel];
        if (position == PA_CHANNEL_POSITION_FRONT_LEFT || position == PA_CHANNEL_POSITION_FRONT_RIGHT)
            front.push_back(channel);
    }
    if (front.size() == 2)
        return front;
    std::vector<int> all(std::size_t(outputChannels.channels));
    for (int channel = 0; channel < outputChannels.channels; ++channel)
        all[std::size_t(channel)] = channel;
    return all;
}

} // namespace

AppAudioTap::AppAudioTap(QString sourceId)
    : m_sourceId(std::move(sourceId))
    , m_client(std::make_unique<PulseClient>()) {}

AppAudioTap::~AppAudioTap() {
    stop();
}

void AppAudioTap::start(AppAudioReceiver &receiver) {
    const PulseClient::Lock lock(*m_client);
    m_receiver = &receiver;
    pa_context *context = m_client->context();
    pa_context_set_subscribe_callback(context, &AppAudioTap::onEvent, this);
    // The success callback only has to exist: the answer needs no handling.
    pa_operation *subscribing = pa_context_subscribe(
        context, PA_SUBSCRIPTION_MASK_SINK_INPUT, [](pa_context *, int, void *) {}, nullptr);
    if (subscribing)
        pa_operation_unref(subscribing);
    refresh();
}

void AppAudioTap::stop() {
    if (!m_client)
        return;
    {
        const PulseClient::Lock lock(*m_client);
        m_stopping = true;
        m_receiver = nullptr;
        pa_context_set_subscribe_callback(m_client->context(), nullptr, nullptr);
        while (!m_taps.empty())
            close(m_taps.begin()->first);
    }
    m_client.reset();
}

// Runs on the client's thread (or under its lock). One query at a time; a change that arrives while one
// is under way asks for another when it ends.
void AppAudioTap::refresh() {
    if (m_stopping)
        return;
    if (m_querying) {
        m_queryAgain = true;
        return;
    }
    m_outputs.clear();
    m_found.clear();
    pa_operation *operation = pa_context_get_sink_info_list(m_client->context(), &AppAudioTap::onSink, this);
    if (!operation)
        return;
    m_querying = true;
    pa_operation_unref(operation);
}

void AppAudioTap::onEvent(pa_context *, pa_subscription_event_type_t, uint32_t, void *self) {
    static_cast<AppAudioTap *>(self)->refresh();
}

void AppAudioTap::onSink(pa_context *context, const pa_sink_info *info, int eol, void *self) {
    auto *tap = static_cast<AppAudioTap *>(self);
    if (eol < 0 || tap->m_stopping) {
        tap->m_querying = false;
        return;
    }
    if (eol == 0) {
        if (info && info->monitor_source_name) {
            pa_channel_map channels = info->channel_map;
            if (!pa_channel_map_valid(&channels))
                pa_channel_map_init_stereo(&channels);
            tap->m_outputs[info->index] = Output{QByteArray(info->monitor_source_name), channels};
        }
        return;
    }
    pa_operation *operation = pa_context_get_sink_input_info_list(context, &AppAudioTap::onSinkInput, self);
    if (!operation) {
        tap->m_querying = false;
        return;
    }
    pa_operation_unref(operation);
}

void AppAudioTap::onSinkInput(pa_context *, const pa_sink_input_info *info, int eol, void *self) {
    auto *tap = static_cast<AppAudioTap *>(self);
    if (eol == 0) {
        if (!info)
            return;
        SinkInputEntry entry = PulseClient::entryOf(*info);
        const auto source = appSourceOf(entry);
        if (source && source->id == tap->m_sourceId)
            tap->m_found.push_back(std::move(entry));
        return;
    }
    tap->m_querying = false;
    if (eol < 0 || tap->m_stopping)
        return;
    tap->apply();
    if (tap->m_queryAgain) {
        tap->m_queryAgain = false;
        tap->refresh();
    }
}

// Brings the tapped streams in line with what the application plays now.
void AppAudioTap::apply() {
    std::vector<quint64> stale;
    for (const auto &item : m_taps) {
        const Tap *tap = item.second.get();
        const auto found = std::find_if(m_found.begin(), m_found.end(), [tap](const SinkInputEntry &entry) {
            return entry.index == tap->sinkInput;
        });
        const bool failed = !PA_STREAM_IS_GOOD(pa_stream_get_state(tap->stream));
        if (failed)
            ++m_failures[tap->sinkInput];
        if (found == m_found.end() || found->sink != tap->sink || failed)
            stale.push_back(item.first);
    }
    for (const quint64 key : stale)
        close(key);
    for (auto failure = m_failures.begin(); failure != m_failures.end();) {
        const bool exists = std::any_of(m_found.begin(), m_found.end(), [&](const SinkInputEntry &entry) {
            return entry.index == failure->first;
        });
        failure = exists ? std::next(failure) : m_failures.erase(failure);
    }
    for (const SinkInputEntry &entry : m_found) {
        const bool tapped = std::any_of(m_taps.begin(), m_taps.end(), [&](const auto &tap) {
            return tap.second->sinkInput == entry.index;
        });
        const auto failures = m_failures.find(entry.index);
        if (!tapped && (failures == m_failures.end() || failures->second < maxFailures))
            open(entry);
    }
    const bool playing = !m_found.empty();
    if (m_receiver && (!m_reported || playing != m_playing)) {
        m_reported = true;
        m_playing = playing;
        m_receiver->playingChanged(playing);
    }
}

void AppAudioTap::open(const SinkInputEntry &entry) {
    const auto output = m_outputs.find(entry.sink);
    if (output == m_outputs.end())
        return;
    pa_proplist *properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "production");
    const pa_channel_map &channels = output->second.channels;
    const pa_sample_spec sampleSpec = sampleSpecOf(channels);
    pa_stream *stream = pa_stream_new_with_proplist(m_client->context(), "Application audio", &sampleSpec,
                                                    &channels, properties);
    pa_proplist_free(properties);
    if (!stream)
        return;
    auto tap = std::make_unique<Tap>();
    tap->owner = this;
    tap->key = m_nextKey++;
    tap->sinkInput = entry.index;
    tap->sink = entry.sink;
    tap->stream = stream;
    tap->channels = sampleSpec.channels;
    tap->foldedChannels = foldedChannelsOf(channels);
    pa_stream_set_state_callback(stream, &AppAudioTap::onStreamState, tap.get());
    pa_stream_set_read_callback(stream, &AppAudioTap::onRead, tap.get());
    pa_stream_set_monitor_stream(stream, entry.index);
    pa_buffer_attr attributes{};
    attributes.maxlength = quint32(-1);
    attributes.tlength = quint32(-1);
    attributes.prebuf = quint32(-1);
    attributes.minreq = quint32(-1);
    attributes.fragsize = quint32(pa_usec_to_bytes(fragmentTime, &sampleSpec));
    // DONT_MOVE: should the server want this stream elsewhere, it fails it instead; the next refresh then
    // follows the application to where it plays now.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream, output->second.monitor.constData(), &attributes, flags) < 0) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        ++m_failures[entry.index];
        return;
    }
    const quint64 key = tap->key;
    m_taps.emplace(key, std::move(tap));
    if (m_receiver)
        m_receiver->streamOpened(key);
}

void AppAudioTap::close(quint64 key) {
    const auto found = m_taps.find(key);
    if (found == m_taps.end())
        return;
    pa_stream *stream = found->second->stream;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    m_taps.erase(found);
    if (m_receiver)
        m_receiver->streamClosed(key);
}

void AppAudioTap::onStreamState(pa_stream *stream, void *data) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // The application closed or moved its stream, or the server ended ours: look again.
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
        static_cast<Tap *>(data)->owner->refresh();
}

void AppAudioTap::onRead(pa_stream *stream, size_t, void *data) {
    auto *tap = static_cast<Tap *>(data);
    AppAudioTap *owner = tap->owner;
    for (;;) {
        const void *bytes = nullptr;
        size_t length = 0;
        if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0)
            return;
        const std::size_t frames = length / (sizeof(float) * std::size_t(tap->channels));
        const float *mono = static_cast<const float *>(bytes);
        if (bytes && tap->channels > 1) {
            tap->folded.resize(frames);
            const float share = 1.0f / float(tap->foldedChannels.size());
            for (std::size_t frame = 0; frame < frames; ++frame) {
                const float *first = mono + frame * std::size_t(tap->channels);
                float sum = 0.0f;
                for (const int channel : tap->foldedChannels)
                    sum += first[channel];
                tap->folded[frame] = sum * share;
            }
            mono = tap->folded.data();
        }
        if (owner->m_receiver && frames > 0)
            owner->m_receiver->samplesArrived(tap->key, mono, frames);
        owner->m_failures.erase(tap->sinkInput);
        pa_stream_drop(stream);
    }
}

} // namespace quillmarch::linux_host
