#pragma once

#include "linux_host/gst_support.h"
#include "linux_host/host_settings.h"

#include <gst/gst.h>

#include <memory>

namespace quillmarch::linux_host {

class WavFeed;

// The microphone of one recording. Each capture run (start, and every resume) asks it for a fresh source
// element; a WAV file continues where the previous run stopped reading it.
class MicrophoneSource {
public:
    // Opens a WAV file now, so that a bad file fails the start; throws PlatformError.
    explicit MicrophoneSource(MicrophoneSetting setting);
    ~MicrophoneSource();
    MicrophoneSource(const MicrophoneSource &) = delete;
    MicrophoneSource &operator=(const MicrophoneSource &) = delete;

    // A new element (one always "src" pad of raw audio) for the next run, held until a bin takes it.
    ElementPtr createElement();

    // Whether the microphone can be opened now. Blocks for a moment (it opens the device and closes it
    // again), so it runs off the event loop. Throws PlatformError whose message is a reason for the user.
    static void checkAvailable(const MicrophoneSetting &setting);

private:
    MicrophoneSetting m_setting;
    std::shared_ptr<WavFeed> m_feed;
};

} // namespace quillmarch::linux_host
