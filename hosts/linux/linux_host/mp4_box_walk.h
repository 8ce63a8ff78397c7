#pragma once

#include <cstdint>
#include <functional>

// Free of Qt and GStreamer on purpose: the fuzz target (tools/fuzz_mp4_box_walk.cpp) builds this file
// alone with libFuzzer and the sanitizers.
namespace quillmarch::linux_host {

// The walk gives up after this many top-level boxes. A segment of the longest length the recorder allows
// (an hour of one-second fragments) has about 7,200; anything far beyond that was not written by the
// recorder, and walking it box by box would only hold up start-up.
inline constexpr std::int64_t kMaxBoxesWalked = 65536;
// ... and after this many boxes in a row that are not an index ("moov" or "moof"). The recorder writes one
// data box per index; a run of boxes without an index is a file the muxer never wrote.
inline constexpr std::int64_t kMaxBoxesWithoutIndex = 64;
// Box headers are read this many bytes at a time, so that a file of many small boxes costs one read per
// block rather than one per box...
inline constexpr std::int64_t kBoxWalkBlockBytes = 1 << 20;
// ... except after skipping a box larger than what was read: then only this much, enough for an index and
// the header after it. A file of large boxes (the data boxes, or a sparse file of huge ones) so costs a
// page per box, not a block, and the walk reads at most kMaxBoxesWalked of them.
inline constexpr std::int64_t kBoxWalkSkipReadBytes = 4096;

struct Mp4BoxWalk {
    // The length of the leading part of the file a reader can use: the whole file when every box is
    // complete, otherwise up to the end of the last complete index box. 0 when no index box is complete.
    std::int64_t readableLength = 0;
    // Top-level boxes found complete.
    std::int64_t boxesWalked = 0;
    // The walk stopped at one of the limits above rather than at the end of the file or a torn box.
    bool stoppedAtLimit = false;
    // A read failed: readableLength says nothing about the file and it must be left as it is.
    bool readFailed = false;
    // Where the walk stopped: the end of the last complete box. The whole file when every box is complete.
    std::int64_t walkedLength = 0;
};

// One complete top-level box, as the walk finds it.
struct Mp4Box {
    char type[4] = {};
    // Of its header; its contents follow `headerBytes` later, and it ends `size` bytes after `offset`.
    std::int64_t offset = 0;
    std::int64_t headerBytes = 0;
    std::int64_t size = 0;
};

// Told of each complete top-level box in file order, before the walk goes on to the next. It may read the
// file, and may throw to end the walk.
using Mp4BoxSeen = std::function<void(const Mp4Box &box)>;

// Reads up to `length` bytes at `offset` into `into`; returns how many were read (fewer only at the end of
// the file) or -1 on an error.
using ReadAt = std::function<std::int64_t(std::int64_t offset, char *into, std::int64_t length)>;

// Reads from an open file with pread, whole lengths unless the file ends first.
ReadAt readAtDescriptor(int fd);

// Walks the top-level boxes of an MP4 file of `size` bytes. Sound on any bytes: box sizes up to 2^64 - 1,
// sizes that run past the end, sizes too small to hold their own header, and floods of tiny boxes. Reads
// `blockBytes` (at least 16) at a time; only the fuzz target asks for smaller blocks, to reach the
// block boundaries with small inputs.
Mp4BoxWalk walkMp4Boxes(const ReadAt &read, std::int64_t size, std::int64_t blockBytes = kBoxWalkBlockBytes,
                        const Mp4BoxSeen &seen = {});

} // namespace quillmarch::linux_host
