#pragma once

#include "linux_host/pulse_client.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quillmarch::linux_host {

// Follows the mute switch of one capture device on the sound server, the one the system's sound settings
// (and a headset's mute button) turn: a recording of a muted microphone is silence, and the person should
// hear of it at once rather than after the silence has lasted. A subscription to the server's source
// events brings every change; the device is looked up by name each time, so a device that is gone and back
// is followed again.
class MicrophoneMuteWatch {
public:
    // Connects to the sound server. Blocks for a moment (run it off the event loop); throws PlatformError
    // when there is no sound server.
    explicit MicrophoneMuteWatch(QString sourceName);
    ~MicrophoneMuteWatch();
    MicrophoneMuteWatch(const MicrophoneMuteWatch &) = delete;
    MicrophoneMuteWatch &operator=(const MicrophoneMuteWatch &) = delete;

    // Starts following; does not block. onMuted runs on the sound server client's thread, once when the
    // device is muted already and then on each change to muted.
    void start(std::function<void()> onMuted);
    // Nothing is called once this returns.
    void stop();

private:
    void refresh();
    static void onEvent(pa_context *, pa_subscription_event_type_t, uint32_t, void *self);
    static void onSource(pa_context *, const pa_source_info *info, int eol, void *self);

    QByteArray m_sourceName;
    std::unique_ptr<PulseClient> m_client;
    std::function<void()> m_onMuted;
    bool m_stopping = false;
    bool m_querying = false;
    bool m_queryAgain = false;
    // Unknown until the first answer.
    std::optional<bool> m_muted;
    // Set while a query's answer names the device.
    std::optional<bool> m_answer;
};

} // namespace quillmarch::linux_host
