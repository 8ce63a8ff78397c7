#include "linux_host/microphone_mute_watch.h"

namespace quillmarch::linux_host {

MicrophoneMuteWatch::MicrophoneMuteWatch(QString sourceName)
    : m_sourceName(sourceName.toUtf8())
    , m_client(std::make_unique<PulseClient>()) {}

MicrophoneMuteWatch::~MicrophoneMuteWatch() {
    stop();
}

void MicrophoneMuteWatch::start(std::function<void()> onMuted) {
    const PulseClient::Lock lock(*m_client);
    m_onMuted = std::move(onMuted);
    pa_context *context = m_client->context();
    pa_context_set_subscribe_callback(context, &MicrophoneMuteWatch::onEvent, this);
    // The success callback only has to exist: the answer needs no handling.
    pa_operation *subscribing = pa_context_subscribe(
        context, PA_SUBSCRIPTION_MASK_SOURCE, [](pa_context *, int, void *) {}, nullptr);
    if (subscribing)
        pa_operation_unref(subscribing);
    refresh();
}

void MicrophoneMuteWatch::stop() {
    if (!m_client)
        return;
    {
        const PulseClient::Lock lock(*m_client);
        m_stopping = true;
        m_onMuted = nullptr;
        pa_context_set_subscribe_callback(m_client->context(), nullptr, nullptr);
    }
    m_client.reset();
}

// Runs on the client's thread (or under its lock). One query at a time; a change that arrives while one
// is under way asks for another when it ends.
void MicrophoneMuteWatch::refresh() {
    if (m_stopping)
        return;
    if (m_querying) {
        m_queryAgain = true;
        return;
    }
    m_answer.reset();
    pa_operation *operation = pa_context_get_source_info_by_name(
        m_client->context(), m_sourceName.constData(), &MicrophoneMuteWatch::onSource, this);
    if (!operation)
        return;
    m_querying = true;
    pa_operation_unref(operation);
}

void MicrophoneMuteWatch::onEvent(pa_context *, pa_subscription_event_type_t, uint32_t, void *self) {
    static_cast<MicrophoneMuteWatch *>(self)->refresh();
}

void MicrophoneMuteWatch::onSource(pa_context *, const pa_source_info *info, int eol, void *self) {
    auto *watch = static_cast<MicrophoneMuteWatch *>(self);
    if (eol == 0) {
        if (info)
            watch->m_answer = info->mute != 0;
        return;
    }
    // The end of the answer, or an error (the device is gone): what the device said, if anything.
    watch->m_querying = false;
    if (watch->m_stopping)
        return;
    if (watch->m_answer) {
        const bool turnedMuted = *watch->m_answer && watch->m_muted != true;
        watch->m_muted = watch->m_answer;
        if (turnedMuted && watch->m_onMuted)
            watch->m_onMuted();
    }
    if (watch->m_queryAgain) {
        watch->m_queryAgain = false;
        watch->refresh();
    }
}

} // namespace quillmarch::linux_host
