// libFuzzer target for the joiner's reading of a segment's index (linux_host/mp4_segment_index.h), over the
// box walk it shares with crash recovery. Each input is the whole content of a segment file. Besides the
// sanitizers' own checks (run it with -malloc_limit_mb, see the README, so that an index whose counts make
// it reserve more than its bytes back is a crash too), the index is held to what it promises: frames within
// the file and within the limit, and the same answer whatever size of block the walk reads.
#include "linux_host/mp4_segment_index.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

using namespace quillmarch::linux_host;

namespace {

struct Outcome {
    std::optional<Mp4SegmentIndex> index;
    std::string error;
};

Outcome readIndex(const ReadAt &read, std::int64_t size, std::int64_t blockBytes) {
    Outcome outcome;
    try {
        outcome.index = readMp4SegmentIndex(read, size, blockBytes);
    } catch (const Mp4IndexError &error) {
        outcome.error = error.what();
        if (outcome.error.empty())
            std::abort();
    }
    return outcome;
}

bool sameFrames(const Mp4SegmentIndex &a, const Mp4SegmentIndex &b) {
    if (a.frames.size() != b.frames.size())
        return false;
    for (std::size_t i = 0; i < a.frames.size(); ++i) {
        if (a.frames[i].offset != b.frames[i].offset || a.frames[i].size != b.frames[i].size ||
            a.frames[i].duration != b.frames[i].duration)
            return false;
    }
    return a.timescale == b.timescale && a.sampleDescription == b.sampleDescription && a.format == b.format;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t length) {
    const auto size = std::int64_t(length);
    const ReadAt read = [data, size](std::int64_t offset, char *into, std::int64_t wanted) -> std::int64_t {
        if (offset < 0 || wanted < 0 || offset > size)
            std::abort();
        const std::int64_t count = std::min(wanted, size - offset);
        std::memcpy(into, data + offset, std::size_t(count));
        return count;
    };
    const Outcome usual = readIndex(read, size, kBoxWalkSkipReadBytes);
    // Small blocks as well, so that the top-level box headers straddle block boundaries.
    const Outcome small = readIndex(read, size, 16 + std::int64_t(length % 61));
    if (usual.index.has_value() != small.index.has_value() || usual.error != small.error)
        std::abort();
    if (!usual.index)
        return 0;
    if (!sameFrames(*usual.index, *small.index))
        std::abort();
    const Mp4SegmentIndex &index = *usual.index;
    if (index.frames.empty() || std::int64_t(index.frames.size()) > kMostFramesPerSegment ||
        index.timescale == 0 || std::int64_t(index.sampleDescription.size()) > size)
        std::abort();
    for (const Mp4Frame &frame : index.frames) {
        if (frame.size == 0 || frame.offset > std::uint64_t(size) ||
            frame.size > std::uint64_t(size) - frame.offset)
            std::abort();
    }
    return 0;
}
