#pragma once

#include <QLatin1StringView>

// The names of the channels the native host serves. The host registers under exactly these.
namespace quillmarch::hostchannels {

inline constexpr QLatin1StringView nativeRecorder{"quillmarch/native_recorder"};
inline constexpr QLatin1StringView nativeRecorderEvents{"quillmarch/native_recorder/events"};
inline constexpr QLatin1StringView app{"quillmarch/app"};
inline constexpr QLatin1StringView appEvents{"quillmarch/app/events"};
inline constexpr QLatin1StringView updater{"quillmarch/updater"};
inline constexpr QLatin1StringView updaterEvents{"quillmarch/updater/events"};

} // namespace quillmarch::hostchannels
