#pragma once

#include <QString>

namespace quillmarch::linux_host {

// Demuxes an AAC-in-MP4 file (finalised, or fragmented and cut short by a crash) without decoding it and
// returns the duration of the audio that can be read from it, in milliseconds. Blocking. Throws
// PlatformError naming the file when nothing in it can be read.
qint64 readableAudioDurationMs(const QString &path);

} // namespace quillmarch::linux_host
