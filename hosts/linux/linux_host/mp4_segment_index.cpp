/*
 * Turns the index boxes of one MP4 segment into a flat list of AAC frames with file offset, size
 * and duration, or throws a sentence saying what is wrong. The top-level walk hands each "moov"
 * and "moof" to a callback that loads its contents into a string. Boxes are then only ranges in
 * that string, read through bounds-checked readers and tables. The movie index must come first,
 * because fragments fall back on the defaults it yields. Both append to the same frame list, whose
 * placement within the file is checked once at the end.
 */
#include "linux_host/mp4_segment_index.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace quillmarch::linux_host {

namespace {

// Being noreturn, it lets requireBox and decoderSpecificInfo end in a call to it without returning
// a value.
[[noreturn]] void malformed(const std::string &reason) {
    throw Mp4IndexError(reason);
}

// Takes exactly four bytes, since a box type has no terminating null.
std::string quoted(const char *type) {
    return '"' + std::string(type, 4) + '"';
}

std::string byteCount(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// A box inside an index read into memory: from its header at `start` to `end`, its contents from `begin`.
struct Box {
    char type[4] = {};
    std::size_t start = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
    bool is(const char *name) const { return std::memcmp(type, name, 4) == 0; }
};

// Reads big-endian fields out of one box's contents, refusing to read past them.
class Reader {
public:
    // The string is borrowed, so it must outlive the reader. Clamping the start to the end keeps
    // left() from wrapping when a caller starts at a fixed distance into a box that is too short:
    // the reader is then simply empty.
    Reader(const std::string &bytes, std::size_t begin, std::size_t end)
        : m_bytes(reinterpret_cast<const unsigned char *>(bytes.data()))
        , m_at(std::min(begin, end))
        , m_end(end) {}
    Reader(const std::string &bytes, const Box &box)
        : Reader(bytes, box.begin, box.end) {}
    std::size_t at() const { return m_at; }
    std::size_t left() const { return m_end - m_at; }
    bool atEnd() const { return m_at == m_end; }
    void skip(std::size_t count) {
        need(count);
        m_at += count;
    }
    std::uint8_t u8() {
        need(1);
        return m_bytes[m_at++];
    }
    std::uint32_t u32() { return std::uint32_t(field(4)); }
    std::uint64_t u64() { return field(8); }
    std::string bytes(std::size_t count) {
        need(count);
        std::string value(reinterpret_cast<const char *>(m_bytes + m_at), count);
        m_at += count;
        return value;
    }
    // A field `offset` bytes on from here, leaving the position where it is; the caller has checked that
    // it lies within the box.
    std::uint64_t peek(std::size_t offset, int width) const {
        // The bytes 00 00 01 02 give 0x102, or 258. Nothing is checked here, so a caller must have
        // claimed the range first, as field() and Table do.
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i)
            value = (value << 8) | m_bytes[m_at + offset + std::size_t(i)];
        return value;
    }

private:
    std::uint64_t field(int width) {
        need(std::size_t(width));
        const std::uint64_t value = peek(0, width);
        m_at += std::size_t(width);
        return value;
    }
    void need(std::size_t count) const {
        // Compared with what is left rather than by adding to the position, so a huge count cannot
        // overflow the sum.
        if (count > left())
            malformed("An index box ends early.");
    }
    const unsigned char *m_bytes;
    std::size_t m_at;
    std::size_t m_end;
};

// A table box lists `count` entries of `entryBytes` each from the reader's position on: as many as its
// bytes can hold.
void claimEntriesInBox(const Reader &reader, const Box &box, std::uint32_t count, std::size_t entryBytes,
                       const char *entries) {
    // Multiplied in 64 bits: a 32-bit count times the small entry sizes used here cannot wrap.
    // With 20 bytes left, 5 entries of 4 bytes pass and 6 are refused.
    if (std::uint64_t(count) * entryBytes > reader.left())
        malformed("Its " + quoted(box.type) + " box claims " + std::to_string(count) + ' ' + entries +
                  ", more than its " + byteCount(box.end - box.start) + " can hold.");
}

// Those entries, read in place: nothing is reserved for them, and the count is checked before any is read.
class Table {
public:
    // The reader is copied, so entry 0 stays at the position it had here even if the caller reads
    // on with its own.
    Table(const Reader &reader, const Box &box, std::uint32_t count, std::size_t entryBytes,
          const char *entries)
        : m_reader(reader)
        , m_count(count)
        , m_entryBytes(entryBytes) {
        claimEntriesInBox(reader, box, count, entryBytes, entries);
    }
    std::uint32_t count() const { return m_count; }
    std::uint32_t u32(std::uint64_t entry, std::size_t field = 0) const {
        // Entry 2 of a table with 12-byte entries, field 4, is read 2 * 12 + 4 = 28 bytes from the
        // first entry. The entry must be below count(), which is not checked again.
        return std::uint32_t(m_reader.peek(std::size_t(entry) * m_entryBytes + field, 4));
    }
    std::uint64_t u64(std::uint64_t entry) const {
        return m_reader.peek(std::size_t(entry) * m_entryBytes, 8);
    }

private:
    Reader m_reader;
    std::uint32_t m_count;
    std::size_t m_entryBytes;
};

// Frames that share one size lie one after another in the file: as many as it can hold, and none empty.
void claimFramesInFile(const Box &box, std::uint32_t count, std::uint32_t sizeEach, std::uint64_t fileSize) {
    // An empty run needs no size, so it passes before the zero-size test below.
    if (count == 0)
        return;
    if (sizeEach == 0)
        malformed("Its " + quoted(box.type) + " box claims " + std::to_string(count) +
                  " frames of no bytes.");
    // These frames have no bytes of their own in the index, so the file's length is what limits
    // them: 1,000 frames of 400 bytes need a file of at least 400,000 bytes.
    if (std::uint64_t(count) * sizeEach > fileSize)
        malformed("Its " + quoted(box.type) + " box claims " + std::to_string(count) + " frames of " +
                  byteCount(sizeEach) + ", more than the file's " + byteCount(fileSize) + " can hold.");
}

// Checked before the frames of a table or a run are added: no more than a segment of ours can have in all.
void claimFramesInSegment(const Mp4SegmentIndex &index, std::uint32_t count) {
    // The subtraction cannot wrap, because each table or run passes this check before its frames
    // are added. With 500,000 frames listed, the limit of 524,288 leaves room for 24,288.
    if (count > std::uint64_t(kMostFramesPerSegment) - index.frames.size())
        malformed("Its index lists more than " + std::to_string(kMostFramesPerSegment) +
                  " frames, more than a segment of the recorder holds.");
}

// Calls `each` with the boxes directly inside [begin, end), in order. Every one is checked to fit, whether
// it is wanted or not, and none is kept: an index of countless tiny boxes costs no memory.
template <typename Each>
void forEachChild(const std::string &index, std::size_t begin, std::size_t end, Each each) {
    Reader reader(index, begin, end);
    while (!reader.atEnd()) {
        Box box;
        box.start = reader.at();
        // The size counts the header too. A value of 1 means that a 64-bit size follows the type,
        // and 0 means that the box reaches to the end of its parent.
        std::uint64_t size = reader.u32();
        const std::string type = reader.bytes(4);
        std::memcpy(box.type, type.data(), 4);
        if (size == 1)
            size = reader.u64();
        else if (size == 0)
            size = end - box.start;
        const std::size_t header = reader.at() - box.start;
        // A size below the header would make the subtraction in the skip below wrap. A box of 24
        // bytes at 100 with an 8-byte header has its contents from 108 to 124.
        if (size < header || size > end - box.start)
            malformed("The box " + quoted(box.type) + " does not fit in its parent.");
        box.begin = box.start + header;
        box.end = box.start + std::size_t(size);
        // The callback gets only the range. It may walk the box's own children with another reader
        // without moving this one.
        each(box);
        reader.skip(std::size_t(size) - header);
    }
}

std::optional<Box> findBox(const std::string &index, std::size_t begin, std::size_t end, const char *type) {
    std::optional<Box> found;
    forEachChild(index, begin, end, [&](const Box &box) {
        // The first match wins, but the walk goes on, so the siblings after it are still checked
        // to fit.
        if (!found && box.is(type))
            found = box;
    });
    return found;
}

std::optional<Box> findBox(const std::string &index, const Box &parent, const char *type) {
    return findBox(index, parent.begin, parent.end, type);
}

Box requireBox(const std::string &index, std::size_t begin, std::size_t end, const char *type) {
    if (const std::optional<Box> box = findBox(index, begin, end, type))
        return *box;
    malformed("Its index has no " + quoted(type) + " box.");
}

Box requireBox(const std::string &index, const Box &parent, const char *type) {
    return requireBox(index, parent.begin, parent.end, type);
}

// An MPEG-4 descriptor's length: up to four bytes of seven bits each.
std::uint32_t descriptorLength(Reader &reader) {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t byte = reader.u8();
        // The high bit says that another byte follows. 0x81 0x05 gives (1 << 7) | 5 = 133.
        length = (length << 7) | (byte & 0x7f);
        if (!(byte & 0x80))
            break;
    }
    return length;
}

// The AAC decoder configuration inside an "esds" box: what must match for frames to be joined.
std::string decoderSpecificInfo(Reader reader) {
    // Skips the box's version and flags.
    reader.skip(4);
    // Descriptors nest, but one flat loop is enough: for tags 0x03 and 0x04 only the fixed fields
    // are skipped, which leaves the reader at the first descriptor inside. Their lengths are read
    // but not needed.
    while (!reader.atEnd()) {
        const std::uint8_t tag = reader.u8();
        const std::uint32_t length = descriptorLength(reader);
        switch (tag) {
        case 0x03: { // ES descriptor: its fields, then the descriptors inside it
            reader.skip(2);
            const std::uint8_t flags = reader.u8();
            if (flags & 0x80)
                reader.skip(2);
            // The optional URL is preceded by one byte that gives its length.
            if (flags & 0x40)
                reader.skip(reader.u8());
            if (flags & 0x20)
                reader.skip(2);
            break;
        }
        case 0x04: // decoder configuration: object type, stream type, buffer size, bit rates
            reader.skip(13);
            break;
        case 0x05:
            return reader.bytes(length);
        default:
            // Other descriptors are passed over whole, with whatever they contain.
            reader.skip(length);
        }
    }
    malformed("Its audio has no decoder configuration.");
}

// What a fragment uses for fields it does not state. Both stay zero without a "trex" box; a
// non-empty run that then relies on the zero size is refused by claimFramesInFile.
struct TrackDefaults {
    std::uint32_t duration = 0;
    std::uint32_t size = 0;
};

// Combines four tables: "stsz" gives the number of frames and their sizes, "stts" their durations,
// "stco" or "co64" where chunks start, and "stsc" how many frames each chunk holds. The count from
// "stsz" is the one the others must match, and it is checked before memory is reserved for it.
void readSampleTable(const std::string &moov, const Box &stbl, std::uint64_t fileSize,
                     Mp4SegmentIndex &index) {
    const Box stsz = requireBox(moov, stbl, "stsz");
    Reader sizes(moov, stsz);
    sizes.skip(4);
    const std::uint32_t commonSize = sizes.u32();
    const std::uint32_t count = sizes.u32();
    // A movie index may list no frames, leaving them all to the fragments. The other tables are
    // then not even looked for.
    if (count == 0)
        return;
    std::optional<Table> sizeTable;
    // A common size of zero means that a table with one size per frame follows.
    if (commonSize == 0)
        sizeTable.emplace(sizes, stsz, count, 4, "frames");
    else
        claimFramesInFile(stsz, count, commonSize, fileSize);
    claimFramesInSegment(index, count);

    const Box stts = requireBox(moov, stbl, "stts");
    Reader times(moov, stts);
    times.skip(4);
    const std::uint32_t timeEntries = times.u32();
    const Table timing(times, stts, timeEntries, 8, "entries");
    // The runs are added up before any frame is stored, so the loop that assigns durations at the
    // end cannot write past the list. For 10 frames, runs of 6 and 4 pass, while 6 and 5 fail at
    // the second, with only 4 frames left.
    std::uint64_t timed = 0;
    for (std::uint32_t entry = 0; entry < timing.count(); ++entry) {
        const std::uint32_t run = timing.u32(entry);
        if (run > count - timed)
            malformed("Its index times more frames than it holds.");
        timed += run;
    }
    if (timed != count)
        malformed("Its index times fewer frames than it holds.");

    // Chunk offsets are 32 bits wide in "stco" and 64 in "co64". When both are there "stco" is
    // used, and when neither is, the error names "co64".
    const std::optional<Box> stco = findBox(moov, stbl, "stco");
    const Box offsetsBox = stco ? *stco : requireBox(moov, stbl, "co64");
    Reader offsets(moov, offsetsBox);
    offsets.skip(4);
    const std::uint32_t chunkCount = offsets.u32();
    const Table chunkOffsets(offsets, offsetsBox, chunkCount, stco ? 4 : 8, "entries");
    const auto chunkOffset = [&](std::uint64_t chunk) {
        return stco ? std::uint64_t(chunkOffsets.u32(chunk)) : chunkOffsets.u64(chunk);
    };

    const Box stsc = requireBox(moov, stbl, "stsc");
    Reader chunks(moov, stsc);
    chunks.skip(4);
    const std::uint32_t runCount = chunks.u32();
    const Table runs(chunks, stsc, runCount, 12, "entries"); // first chunk (from 1), frames per chunk, ...
    for (std::uint32_t run = 0; run < runs.count(); ++run) {
        const std::uint32_t first = runs.u32(run);
        // First chunks must rise strictly from 1 or more. The loop below relies on it when it
        // takes the chunk before the next run's first as the end of a run.
        if (first == 0 || (run > 0 && first <= runs.u32(run - 1)))
            malformed("Its chunk table is out of order.");
    }

    const std::size_t firstFrame = index.frames.size();
    index.frames.reserve(firstFrame + count);
    std::uint32_t next = 0;
    for (std::uint32_t run = 0; run < runs.count() && next < count; ++run) {
        // A run lasts until the next one starts, and the last until the final chunk. With 5 chunks
        // and runs starting at 1 and 4, the first covers chunks 1 to 3 and the second 4 and 5.
        const std::uint64_t lastChunk = run + 1 < runs.count() ? runs.u32(run + 1) - 1 : chunkCount;
        const std::uint32_t perChunk = runs.u32(run, 4);
        for (std::uint64_t chunk = runs.u32(run); chunk <= lastChunk && next < count; ++chunk) {
            // Stops before chunkOffset would read past its table. It also bounds the loop for a
            // run with zero frames per chunk, which never advances `next`.
            if (chunk > chunkCount)
                malformed("Its chunk table names a chunk it does not place.");
            // Chunks are numbered from 1, table entries from 0. Frames lie back to back in a
            // chunk: sizes 200 and 180 in a chunk at 1000 give offsets 1000 and 1200.
            std::uint64_t offset = chunkOffset(chunk - 1);
            for (std::uint32_t i = 0; i < perChunk && next < count; ++i, ++next) {
                const std::uint32_t size = sizeTable ? sizeTable->u32(next) : commonSize;
                index.frames.push_back(Mp4Frame{offset, size, 0});
                offset += size;
            }
        }
    }
    if (next != count)
        malformed("Its chunk table places fewer frames than it holds.");

    // Durations are filled in by a second pass because time runs and chunks divide the same frames
    // at different places.
    std::size_t frame = firstFrame;
    for (std::uint32_t entry = 0; entry < timing.count(); ++entry) {
        const std::uint32_t delta = timing.u32(entry, 4);
        for (std::uint32_t run = timing.u32(entry); run > 0; --run)
            index.frames[frame++].duration = delta;
    }
}

void readMovie(const std::string &moov, std::uint64_t fileSize, Mp4SegmentIndex &index,
               TrackDefaults &defaults) {
    int tracks = 0;
    // Counted first, because requireBox would quietly take the first of several tracks.
    forEachChild(moov, 0, moov.size(), [&](const Box &box) { tracks += box.is("trak") ? 1 : 0; });
    if (tracks != 1)
        malformed("It holds " + std::to_string(tracks) + " tracks, not one.");
    const Box trak = requireBox(moov, 0, moov.size(), "trak");
    const Box mdia = requireBox(moov, trak, "mdia");

    Reader header(moov, requireBox(moov, mdia, "mdhd"));
    const std::uint8_t version = header.u8();
    // Skips the flags and the creation and modification times, which take 8 bytes each in version
    // 1 and 4 each otherwise.
    header.skip(3 + (version == 1 ? 16 : 8));
    index.timescale = header.u32();
    // Frame durations count in units of 1/timescale second: 1024 at 48,000 is about 21 ms.
    if (index.timescale == 0)
        malformed("Its time scale is zero.");

    Reader handler(moov, requireBox(moov, mdia, "hdlr"));
    // The handler type comes after the version and flags and one more 4-byte field.
    handler.skip(8);
    if (handler.bytes(4) != "soun")
        malformed("Its track is not audio.");

    const Box minf = requireBox(moov, mdia, "minf");
    const Box stbl = requireBox(moov, minf, "stbl");
    const Box stsd = requireBox(moov, stbl, "stsd");
    if (stsd.begin - stsd.start != 8)
        malformed("Its sample description has an unusual header.");
    index.sampleDescription = moov.substr(stsd.start, stsd.end - stsd.start);
    int entries = 0;
    std::optional<Box> entry;
    // The first 8 bytes are version, flags and a stated entry count. That count is not used: the
    // entries are counted by walking them.
    forEachChild(moov, stsd.begin + 8, stsd.end, [&](const Box &box) {
        if (++entries == 1)
            entry = box;
    });
    // The count is tested first, so `entry` is set whenever it is dereferenced.
    if (entries != 1 || !entry->is("mp4a"))
        malformed("Its audio is not AAC.");
    // The fixed audio fields (channels, sample size, sample rate), then the AAC configuration.
    Reader fields(moov, *entry);
    fields.skip(16);
    index.format = fields.bytes(12);
    // The time scale is part of the format, so segments whose durations count in different units
    // do not compare as equal.
    index.format += std::to_string(index.timescale);
    // The 16 bytes skipped and the 12 taken above make 28, where the boxes inside the entry begin.
    const Box esds = requireBox(moov, entry->begin + 28, entry->end, "esds");
    index.format += decoderSpecificInfo(Reader(moov, esds));

    readSampleTable(moov, stbl, fileSize, index);

    // Optional: without it the defaults keep their zeros.
    if (const std::optional<Box> mvex = findBox(moov, 0, moov.size(), "mvex")) {
        if (const std::optional<Box> trex = findBox(moov, *mvex, "trex")) {
            Reader extends(moov, *trex);
            // Skips version and flags, the track number and the default sample description index.
            extends.skip(12);
            defaults.duration = extends.u32();
            defaults.size = extends.u32();
        }
    }
}

// One fragment's frames; `moofStart` is where its box begins in the file.
void readFragment(const std::string &moof, std::uint64_t moofStart, const TrackDefaults &trackDefaults,
                  std::uint64_t fileSize, Mp4SegmentIndex &index) {
    forEachChild(moof, 0, moof.size(), [&](const Box &traf) {
        if (!traf.is("traf"))
            return;
        Reader header(moof, requireBox(moof, traf, "tfhd"));
        // The top byte is the version; the mask keeps the 24 flag bits, which say which optional
        // fields follow. Those must be read or skipped in this fixed order, or every later field
        // would be misread.
        const std::uint32_t headerFlags = header.u32() & 0xffffff;
        header.skip(4);
        // Offsets count from the start of the "moof" box unless the header states another base.
        std::uint64_t base = moofStart;
        TrackDefaults defaults = trackDefaults;
        if (headerFlags & 0x01)
            base = header.u64();
        if (headerFlags & 0x02)
            header.skip(4);
        if (headerFlags & 0x08)
            defaults.duration = header.u32();
        if (headerFlags & 0x10)
            defaults.size = header.u32();

        // Declared outside the walk of the runs, so a run without an offset of its own continues
        // where the one before it ended.
        std::uint64_t dataAt = base;
        forEachChild(moof, traf.begin, traf.end, [&](const Box &trun) {
            if (!trun.is("trun"))
                return;
            Reader run(moof, trun);
            const std::uint32_t flags = run.u32() & 0xffffff;
            const std::uint32_t count = run.u32();
            // The offset is signed. 0xFFFFFFF8 is widened as -8, and the unsigned addition then
            // wraps to subtract: a base of 5000 gives 4992.
            if (flags & 0x01)
                dataAt = base + std::uint64_t(std::int64_t(std::int32_t(run.u32())));
            if (flags & 0x04)
                run.skip(4);
            // Duration, size, flags and composition offset: each present for every frame, or for none.
            const std::size_t fieldsPerFrame = std::size_t(bool(flags & 0x100)) + bool(flags & 0x200) +
                                               bool(flags & 0x400) + bool(flags & 0x800);
            // Flags 0x301 mean a duration and a size per frame, 8 bytes each time. With no fields
            // per frame the box's bytes say nothing about the count, and the file-size check below
            // limits it instead.
            if (fieldsPerFrame > 0)
                claimEntriesInBox(run, trun, count, 4 * fieldsPerFrame, "frames");
            if (!(flags & 0x200))
                claimFramesInFile(trun, count, defaults.size, fileSize);
            // Counts the frames of the movie index and of earlier fragments too, so many small
            // runs cannot get past the limit together.
            claimFramesInSegment(index, count);
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint32_t duration = (flags & 0x100) ? run.u32() : defaults.duration;
                const std::uint32_t size = (flags & 0x200) ? run.u32() : defaults.size;
                // Frame flags and composition offset are not used, but must be passed over to
                // reach the next frame's fields.
                run.skip(((flags & 0x400) ? 4 : 0) + ((flags & 0x800) ? 4 : 0));
                index.frames.push_back(Mp4Frame{dataAt, size, duration});
                dataAt += size;
            }
        });
    });
}

// Names the box the walk of a file stopped at, short of its end.
[[noreturn]] void tornBoxAt(const ReadAt &read, std::int64_t offset, std::int64_t size) {
    char header[8];
    // Eight bytes are needed to name the box: four of size, then four of type.
    if (size - offset < 8 || read(offset, header, 8) != 8)
        malformed("It ends inside a box header.");
    // A size field of zero gets its own message, apart from a size that reaches too far.
    if (std::memcmp(header, "\0\0\0\0", 4) == 0)
        malformed("Its box " + quoted(header + 4) + " was never finished.");
    malformed("Its box " + quoted(header + 4) + " runs past its end.");
}

} // namespace

Mp4SegmentIndex readMp4SegmentIndex(const ReadAt &read, std::int64_t size, std::int64_t blockBytes) {
    Mp4SegmentIndex index;
    // Tested before the cast, which would turn a negative size into a huge one.
    if (size <= 0)
        malformed("It holds no audio.");
    const auto fileSize = std::uint64_t(size);
    TrackDefaults defaults;
    bool sawMovie = false;
    const auto readIndexBox = [&](const Mp4Box &box) {
        const bool isMovie = std::memcmp(box.type, "moov", 4) == 0;
        if (!isMovie && std::memcmp(box.type, "moof", 4) != 0)
            return;
        const std::int64_t contentBytes = box.size - box.headerBytes;
        // Checked before the string is allocated, so a stated box size alone cannot ask for more
        // than 64 MiB.
        if (contentBytes > kLargestIndexBytes)
            malformed("Its index is implausibly large.");
        std::string contents(std::size_t(contentBytes), '\0');
        if (read(box.offset + box.headerBytes, contents.data(), contentBytes) != contentBytes)
            malformed("Its index cannot be read.");
        if (isMovie) {
            if (sawMovie)
                malformed("It has two movie indexes.");
            readMovie(contents, fileSize, index, defaults);
            sawMovie = true;
        } else if (!sawMovie) {
            // A fragment needs the defaults from the movie index, which is why the order matters.
            malformed("A fragment comes before its movie index.");
        } else {
            // Passes the offset of the box's header, not of the contents just read, because
            // fragment offsets count from there.
            readFragment(contents, std::uint64_t(box.offset), defaults, fileSize, index);
        }
    };
    const Mp4BoxWalk walk = walkMp4Boxes(read, size, blockBytes, readIndexBox);
    // A failed read and the box limit are reported before the walked length is compared, so
    // neither is mistaken for a torn box.
    if (walk.readFailed)
        malformed("It cannot be read.");
    if (walk.stoppedAtLimit)
        malformed("It holds more boxes than a segment of the recorder has.");
    if (walk.walkedLength < size)
        tornBoxAt(read, walk.walkedLength, size);
    if (!sawMovie || index.frames.empty())
        malformed("It holds no audio.");
    for (const Mp4Frame &frame : index.frames) {
        // Covers frames from both sources, whose offsets were added up unchecked. The offset is
        // tested first so the subtraction cannot wrap: in a file of 1000 bytes, a frame of 200 at
        // 900 is refused because only 100 are left.
        if (frame.size == 0 || frame.offset > fileSize || frame.size > fileSize - frame.offset)
            malformed("Its index places audio outside the file.");
    }
    return index;
}

} // namespace quillmarch::linux_host
