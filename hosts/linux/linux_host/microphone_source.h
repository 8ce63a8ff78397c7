#pragma once

#include "linux_host/gst_support.h"
#include "linux_host/host_settings.h"

#include <gst/gst.h>

#include <memory>
#include <optional>
#include <vector>

namespace quillmarch::linux_host {

class WavFeed;

// The sound server's capture device that the microphone records.
struct MicrophoneDevice {
    QString name;
    QString description;
    // Its own channel count (up to two): the pipeline folds them to mono itself, the same on every server.
    int channels = 2;

    // The default source, unless it is the monitor of an output (which is what a server offers when no
    // input device is connected): that would record the desktop's sound as the "microphone". Blocks for
    // a moment; throws PlatformError whose message is a reason for the user.
    static MicrophoneDevice findDefault();
    // The source named `name` when the server offers it as an input; findDefault() for an empty name.
    // A named source that is gone, or that is a monitor, is refused (PlatformError with a reason for the
    // user) rather than replaced: the person chose it, and another device would record unannounced.
    static MicrophoneDevice find(const QString &name);
    // The input devices (monitors left out), in the server's order; `isDefault` on the default source.
    // Blocks for a moment; throws PlatformError whose message is a reason for the user.
    struct Listed {
        QString name;
        QString description;
        bool isDefault = false;
    };
    static std::vector<Listed> listInputs();
};

// The microphone of one recording. Each capture run (start, and every resume) asks it for a fresh source
// element; a WAV file continues where the previous run stopped reading it.
class MicrophoneSource {
public:
    // Opens a WAV file now, so that a bad file fails the start; throws PlatformError.
    // For the sound server, device is the one found just before (MicrophoneDevice::findDefault()).
    explicit MicrophoneSource(MicrophoneSetting setting, std::optional<MicrophoneDevice> device = {});
    ~MicrophoneSource();
    MicrophoneSource(const MicrophoneSource &) = delete;
    MicrophoneSource &operator=(const MicrophoneSource &) = delete;

    // A new element (one always "src" pad of raw audio) for the next run, held until a bin takes it.
    ElementPtr createElement();

    // The sound server's source it records; empty for a test tone or a WAV file.
    QString deviceName() const { return m_device ? m_device->name : QString(); }
    bool isFromSoundServer() const { return m_setting.kind == MicrophoneSetting::Kind::SoundServer; }
    // For the runs from now on: the device found again after the sound server or the device was lost.
    void useDevice(MicrophoneDevice device) { m_device = std::move(device); }

    // Whether the microphone can be opened now. Blocks for a moment (it opens the device and closes it
    // again), so it runs off the event loop. Throws PlatformError whose message is a reason for the user.
    static void checkAvailable(const MicrophoneSetting &setting);

private:
    MicrophoneSetting m_setting;
    std::optional<MicrophoneDevice> m_device;
    std::shared_ptr<WavFeed> m_feed;
};

} // namespace quillmarch::linux_host
