#include "linux_host/mp4_box_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace quillmarch::linux_host {

namespace {

std::uint64_t bigEndian(const unsigned char *bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

bool isIndex(const unsigned char *type) {
    return std::memcmp(type, "moov", 4) == 0 || std::memcmp(type, "moof", 4) == 0;
}

} // namespace

ReadAt readAtDescriptor(int fd) {
    return [fd](std::int64_t offset, char *into, std::int64_t length) -> std::int64_t {
        std::int64_t total = 0;
        while (total < length) {
            const ssize_t got =
                ::pread(fd, into + total, static_cast<size_t>(length - total), offset + total);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return -1;
            if (got == 0)
                break;
            total += got;
        }
        return total;
    };
}

Mp4BoxWalk walkMp4Boxes(const ReadAt &read, std::int64_t size, std::int64_t blockBytes,
                        const Mp4BoxSeen &seen) {
    Mp4BoxWalk walk;
    if (size <= 0)
        return walk;
    blockBytes = std::max<std::int64_t>(blockBytes, 16);
    // No larger than the file: a short file costs no more than its own size.
    blockBytes = std::min(blockBytes, size);
    const std::unique_ptr<unsigned char[]> block(new unsigned char[static_cast<std::size_t>(blockBytes)]);
    // The bytes of the file from blockStart on, blockLength of them, are in `block`.
    std::int64_t blockStart = 0;
    std::int64_t blockLength = 0;
    std::int64_t offset = 0;
    std::int64_t indexEnd = 0;
    std::int64_t sinceIndex = 0;
    // Every quantity stays within [0, size]: offsets only grow by a box size already checked against
    // what is left of the file, so nothing can overflow.
    while (size - offset >= 8) {
        if (walk.boxesWalked >= kMaxBoxesWalked || sinceIndex >= kMaxBoxesWithoutIndex) {
            walk.stoppedAtLimit = true;
            break;
        }
        const std::int64_t wanted = std::min<std::int64_t>(16, size - offset);
        if (offset < blockStart || offset + wanted > blockStart + blockLength) {
            const bool skipped = offset > blockStart + blockLength;
            const std::int64_t length =
                std::min(skipped ? std::min(kBoxWalkSkipReadBytes, blockBytes) : blockBytes, size - offset);
            const std::int64_t got = read(offset, reinterpret_cast<char *>(block.get()), length);
            if (got < 0 || got > length) {
                walk.readFailed = true;
                return walk;
            }
            blockStart = offset;
            blockLength = got;
            // The file is shorter than it was said to be: what could not be read counts as cut short.
            if (got < 8)
                break;
        }
        const unsigned char *header = block.get() + (offset - blockStart);
        const std::int64_t available = blockStart + blockLength - offset;
        const std::int64_t left = size - offset;
        std::uint64_t boxSize = bigEndian(header, 4);
        if (boxSize == 1) {
            if (available < 16)
                break;
            boxSize = bigEndian(header + 8, 8);
            // A 64-bit size must at least hold its own 16-byte header.
            if (boxSize < 16)
                break;
        }
        // Size 0 is a box still being written (it would run to the end); a size past the end is one cut
        // short. Compared unsigned, so a size near 2^64 is simply too large.
        if (boxSize < 8 || boxSize > static_cast<std::uint64_t>(left))
            break;
        const bool index = isIndex(header + 4);
        if (seen) {
            Mp4Box box;
            std::memcpy(box.type, header + 4, 4);
            box.offset = offset;
            box.headerBytes = bigEndian(header, 4) == 1 ? 16 : 8;
            box.size = static_cast<std::int64_t>(boxSize);
            seen(box);
        }
        offset += static_cast<std::int64_t>(boxSize);
        ++walk.boxesWalked;
        if (index) {
            indexEnd = offset;
            sinceIndex = 0;
        } else {
            ++sinceIndex;
        }
    }
    walk.readableLength = offset == size ? size : indexEnd;
    walk.walkedLength = offset;
    return walk;
}

} // namespace quillmarch::linux_host
