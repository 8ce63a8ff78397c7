#pragma once

#include "linux_host/mp4_box_walk.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The index of one segment as the joiner needs it: where each AAC frame lies and how long it lasts. Free of
// Qt and GStreamer on purpose, like the box walk it reads the file with: the fuzz target
// (tools/fuzz_mp4_segment_index.cpp) builds both alone with libFuzzer and the sanitizers.
//
// Every count an index box states is checked against what can back it before anything is reserved for it:
// a table's entries against the bytes of its box, frames that share one size against the bytes of the
// file, and all frames of a segment against kMostFramesPerSegment. What a damaged or hostile index can make
// the joiner hold is so bounded by the bytes it reads, never by the numbers written in them.
namespace quillmarch::linux_host {

// An index box larger than this is no segment of ours (a 60-second segment's index is about 30 KiB).
inline constexpr std::int64_t kLargestIndexBytes = 64 << 20;
// An hour, the longest segment the recorder writes, is 168,750 AAC frames at 48 kHz. Three times that
// leaves room, and keeps what a damaged index's frames can take to about 8 MiB.
inline constexpr std::int64_t kMostFramesPerSegment = 1 << 19;

struct Mp4Frame {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t duration = 0;
};

struct Mp4SegmentIndex {
    std::uint32_t timescale = 0;
    std::string sampleDescription; // the whole "stsd" box
    std::string format;            // what must be equal in every segment joined
    // In play order, each non-empty and within the file.
    std::vector<Mp4Frame> frames;
};

// What is wrong with a segment, as a sentence about it ("Its ...").
class Mp4IndexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the index of a segment of `size` bytes: its movie index ("moov") and the fragments ("moof") a
// crash may have left after it. Its top-level boxes are walked with walkMp4Boxes, `blockBytes` at a time: a
// page by default, since a segment has a handful of large boxes (two a second after a crash), and a larger
// block would read most of a segment's frames only to skip them. Throws Mp4IndexError when the file is not a
// whole segment with one AAC track, or its index claims more than the file can hold; std::bad_alloc only
// when memory is short for what the bytes do back.
Mp4SegmentIndex readMp4SegmentIndex(const ReadAt &read, std::int64_t size,
                                    std::int64_t blockBytes = kBoxWalkSkipReadBytes);

} // namespace quillmarch::linux_host
