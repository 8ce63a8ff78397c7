#pragma once

#include <QString>

#include <optional>

namespace quillmarch::bench {

struct WakeupFigures {
    double recorderSwitchesPerSecond = 0;
    double bareSwitchesPerSecond = 0;
    double recorderCpuPercent = 0;
    double bareCpuPercent = 0;
    double ratio() const {
        return bareSwitchesPerSecond > 0 ? recorderSwitchesPerSecond / bareSwitchesPerSecond : 0;
    }
    double cpuRatio() const { return bareCpuPercent > 0 ? recorderCpuPercent / bareCpuPercent : 0; }
};

// The real recorder (build/bin/quillmarch-recorder, signed in to a stand-in service) recording its test tone
// with its window minimised on a private Xvfb, next to a bare `audiotestsrc is-live=true ! voaacenc ! mp4mux
// ! filesink` pipeline started alongside: context switches a second of every thread of each, and their CPU,
// over the same `seconds`. None, with the reason in `why`, when there is no Xvfb or no X connection.
std::optional<WakeupFigures> compareWakeups(int seconds, QString *why);

} // namespace quillmarch::bench
