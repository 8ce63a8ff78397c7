// libFuzzer target for the MP4 box walk of crash recovery (linux_host/mp4_box_walk.h). Each input is the
// whole content of a file. Besides the sanitizers' own checks, the walk is held to a plain box-by-box walk
// written for clarity rather than speed, and to the limits it promises.
#include "linux_host/mp4_box_walk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace quillmarch::linux_host;

namespace {

std::uint64_t bigEndian(const std::uint8_t *bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// The same rules, one box at a time straight from memory.
std::int64_t plainReadableLength(const std::uint8_t *data, std::int64_t size, std::int64_t *boxes,
                                 bool *limited, std::int64_t *walked) {
    std::int64_t offset = 0;
    std::int64_t indexEnd = 0;
    std::int64_t sinceIndex = 0;
    *boxes = 0;
    *limited = false;
    while (size - offset >= 8) {
        if (*boxes >= kMaxBoxesWalked || sinceIndex >= kMaxBoxesWithoutIndex) {
            *limited = true;
            break;
        }
        std::uint64_t boxSize = bigEndian(data + offset, 4);
        if (boxSize == 1) {
            if (size - offset < 16)
                break;
            boxSize = bigEndian(data + offset + 8, 8);
            if (boxSize < 16)
                break;
        }
        if (boxSize < 8 || boxSize > std::uint64_t(size - offset))
            break;
        const bool index =
            std::memcmp(data + offset + 4, "moov", 4) == 0 || std::memcmp(data + offset + 4, "moof", 4) == 0;
        offset += std::int64_t(boxSize);
        ++*boxes;
        if (index) {
            indexEnd = offset;
            sinceIndex = 0;
        } else {
            ++sinceIndex;
        }
    }
    *walked = offset;
    return offset == size ? size : indexEnd;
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
    // Small blocks as well as the usual one, so that box headers straddle block boundaries; the boxes it
    // tells of follow one another from the start of the file to where it stopped.
    const Mp4BoxWalk walk = walkMp4Boxes(read, size);
    std::int64_t seenEnd = 0;
    std::int64_t seenCount = 0;
    const Mp4BoxSeen seen = [&](const Mp4Box &box) {
        if (box.offset != seenEnd || box.size < box.headerBytes || box.size > size - box.offset ||
            (box.headerBytes != 8 && box.headerBytes != 16) ||
            std::memcmp(box.type, data + box.offset + 4, 4) != 0)
            std::abort();
        seenEnd += box.size;
        ++seenCount;
    };
    const Mp4BoxWalk small = walkMp4Boxes(read, size, 16 + std::int64_t(length % 61), seen);
    if (small.readableLength != walk.readableLength || small.boxesWalked != walk.boxesWalked ||
        small.stoppedAtLimit != walk.stoppedAtLimit || small.walkedLength != walk.walkedLength ||
        seenCount != walk.boxesWalked || seenEnd != walk.walkedLength)
        std::abort();
    std::int64_t boxes = 0;
    bool limited = false;
    std::int64_t walked = 0;
    const std::int64_t expected = plainReadableLength(data, size, &boxes, &limited, &walked);
    if (walk.readFailed || walk.readableLength != expected || walk.boxesWalked != boxes ||
        walk.stoppedAtLimit != limited || walk.walkedLength != walked)
        std::abort();
    if (walk.readableLength < 0 || walk.readableLength > size || walk.boxesWalked > kMaxBoxesWalked)
        std::abort();
    return 0;
}
