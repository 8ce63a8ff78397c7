#include "linux_host/recording_assembler.h"

#include "platform/errors.h"
#include "platform/unique_descriptor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// The segments are ours: each is an MP4 with one AAC track, either finalised (one index, "moov", for all its
// samples) or, when a crash cut it short, a first index followed by fragments ("moof", each after the data it
// describes). The join reads each segment's index, one file at a time, to learn where its frames lie and how
// long each lasts; from that it writes the joined index first and then copies the frames themselves, again
// one segment at a time, behind it. Two files are open at any moment whatever the number of segments, the
// frames are copied by the kernel without passing through this process, and nothing but the output is
// written to disk.

namespace quillmarch::linux_host {

namespace {

constexpr quint64 copyBufferBytes = 1 << 20;
// An index larger than this is no segment of ours (a 60-second segment's is about 30 KiB).
constexpr quint64 largestIndexBytes = 64 << 20;
// Seconds from 1904-01-01 (the MP4 epoch) to 1970-01-01.
constexpr quint64 mp4EpochOffset = 2082844800;

PlatformError unreadableSegment(const QString &path, const QString &reason = {}) {
    QString message = QStringLiteral("The segment file %1 is missing or unreadable.").arg(path);
    if (!reason.isEmpty())
        message += QLatin1Char(' ') + reason;
    return PlatformError(QStringLiteral("SEGMENT_UNREADABLE"), message,
                         QVariantMap{{QStringLiteral("path"), path}});
}

// A join that fails for want of a resource says which one, since only the person can give more of it.
PlatformError lackOf(int error, qint64 neededBytes) {
    QString what;
    QString resource;
    switch (error) {
    case EMFILE: {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        resource = QStringLiteral("open files");
        what = QStringLiteral("it needs more open files than this process may have (its limit is %1)")
                   .arg(quint64(limit.rlim_cur));
        break;
    }
    case ENFILE:
        resource = QStringLiteral("open files");
        what = QStringLiteral("the system has reached its limit of open files");
        break;
    case ENOSPC:
    case EDQUOT:
        resource = QStringLiteral("disk space");
        what = QStringLiteral("there is not enough free disk space (the joined recording needs %1 MB)")
                   .arg(QString::number(double(neededBytes) / 1e6, 'f', 1));
        break;
    case EFBIG: {
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        resource = QStringLiteral("file size");
        what = QStringLiteral("the joined recording (%1 bytes) is larger than the file size this process may "
                              "write (%2 bytes)")
                   .arg(neededBytes)
                   .arg(quint64(limit.rlim_cur));
        break;
    }
    case ENOMEM:
        resource = QStringLiteral("memory");
        what = QStringLiteral("there is not enough memory");
        break;
    default:
        return PlatformError(QStringLiteral("ASSEMBLY_FAILED"),
                             QStringLiteral("The segments could not be joined: %1")
                                 .arg(QString::fromLocal8Bit(std::strerror(error))));
    }
    return PlatformError(QStringLiteral("ASSEMBLY_FAILED"),
                         QStringLiteral("The segments could not be joined: %1.").arg(what),
                         QVariantMap{{QStringLiteral("resource"), resource}});
}

bool isLackOfResource(int error) {
    return error == EMFILE || error == ENFILE || error == ENOSPC || error == EDQUOT || error == EFBIG ||
           error == ENOMEM;
}

// A segment whose index does not say what its frames are; the text is the reason.
struct Malformed {
    QString reason;
};

// Reads big-endian fields out of one box's contents, refusing to read past them.
class Reader {
public:
    Reader(const QByteArray &bytes, qsizetype begin, qsizetype end)
        : m_bytes(bytes)
        , m_at(begin)
        , m_end(end) {}
    qsizetype at() const { return m_at; }
    qsizetype end() const { return m_end; }
    bool atEnd() const { return m_at >= m_end; }
    void skip(qsizetype count) {
        need(count);
        m_at += count;
    }
    quint8 u8() {
        need(1);
        return quint8(m_bytes.at(m_at++));
    }
    quint32 u32() {
        need(4);
        const quint32 value = qFromBigEndian<quint32>(m_bytes.constData() + m_at);
        m_at += 4;
        return value;
    }
    quint64 u64() {
        need(8);
        const quint64 value = qFromBigEndian<quint64>(m_bytes.constData() + m_at);
        m_at += 8;
        return value;
    }
    QByteArray bytes(qsizetype count) {
        need(count);
        const QByteArray value = m_bytes.mid(m_at, count);
        m_at += count;
        return value;
    }

private:
    void need(qsizetype count) const {
        if (count < 0 || count > m_end - m_at)
            throw Malformed{QStringLiteral("An index box ends early.")};
    }
    const QByteArray &m_bytes;
    qsizetype m_at;
    qsizetype m_end;
};

struct Box {
    QByteArray type;
    qsizetype start = 0; // of its header
    qsizetype begin = 0; // of its contents
    qsizetype end = 0;
};

// The boxes directly inside [begin, end) of an index read into memory.
std::vector<Box> childBoxes(const QByteArray &bytes, qsizetype begin, qsizetype end) {
    std::vector<Box> boxes;
    Reader reader(bytes, begin, end);
    while (!reader.atEnd()) {
        const qsizetype start = reader.at();
        quint64 size = reader.u32();
        const QByteArray type = reader.bytes(4);
        if (size == 1)
            size = reader.u64();
        else if (size == 0)
            size = quint64(end - start);
        const qsizetype header = reader.at() - start;
        if (size < quint64(header) || size > quint64(end - start))
            throw Malformed{
                QStringLiteral("The box \"%1\" does not fit in its parent.").arg(QString::fromLatin1(type))};
        boxes.push_back(Box{type, start, start + header, start + qsizetype(size)});
        reader.skip(qsizetype(size) - header);
    }
    return boxes;
}

// Boxes are returned by value: callers often look inside a list they do not keep.
std::optional<Box> findBox(const std::vector<Box> &boxes, const char *type) {
    for (const Box &box : boxes) {
        if (box.type == type)
            return box;
    }
    return std::nullopt;
}

Box requireBox(const std::vector<Box> &boxes, const char *type) {
    if (const std::optional<Box> box = findBox(boxes, type))
        return *box;
    throw Malformed{QStringLiteral("Its index has no \"%1\" box.").arg(QLatin1String(type))};
}

// An MPEG-4 descriptor's length: up to four bytes of seven bits each.
quint32 descriptorLength(Reader &reader) {
    quint32 length = 0;
    for (int i = 0; i < 4; ++i) {
        const quint8 byte = reader.u8();
        length = (length << 7) | (byte & 0x7f);
        if (!(byte & 0x80))
            break;
    }
    return length;
}

// The AAC decoder configuration inside an "esds" box: what must match for frames to be joined.
QByteArray decoderSpecificInfo(Reader reader) {
    reader.skip(4);
    while (!reader.atEnd()) {
        const quint8 tag = reader.u8();
        const quint32 length = descriptorLength(reader);
        switch (tag) {
        case 0x03: { // ES descriptor: its fields, then the descriptors inside it
            reader.skip(2);
            const quint8 flags = reader.u8();
            if (flags & 0x80)
                reader.skip(2);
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
            return reader.bytes(qsizetype(length));
        default:
            reader.skip(qsizetype(length));
        }
    }
    throw Malformed{QStringLiteral("Its audio has no decoder configuration.")};
}

struct Sample {
    quint64 offset;
    quint32 size;
    quint32 duration;
};

struct TrackDefaults {
    quint32 duration = 0;
    quint32 size = 0;
};

struct CopyRange {
    quint64 offset;
    quint64 length;
};

// What one segment contributes: its frames in order, and the byte ranges of the file that hold them.
struct SegmentIndex {
    quint32 timescale = 0;
    QByteArray sampleDescription; // the whole "stsd" box
    QByteArray format;            // what must be equal in every segment
    std::vector<Sample> samples;
};

void readSampleTable(const QByteArray &moov, const Box &stbl, SegmentIndex &index) {
    const std::vector<Box> tables = childBoxes(moov, stbl.begin, stbl.end);

    Reader sizes(moov, requireBox(tables, "stsz").begin, requireBox(tables, "stsz").end);
    sizes.skip(4);
    const quint32 commonSize = sizes.u32();
    const quint32 count = sizes.u32();
    if (count == 0)
        return;
    std::vector<quint32> sampleSizes(count, commonSize);
    if (commonSize == 0) {
        for (quint32 &size : sampleSizes)
            size = sizes.u32();
    }

    Reader times(moov, requireBox(tables, "stts").begin, requireBox(tables, "stts").end);
    times.skip(4);
    std::vector<quint32> durations;
    durations.reserve(count);
    for (quint32 entries = times.u32(); entries > 0; --entries) {
        const quint32 run = times.u32();
        const quint32 delta = times.u32();
        if (run > count - durations.size())
            throw Malformed{QStringLiteral("Its index times more frames than it holds.")};
        durations.insert(durations.end(), run, delta);
    }
    if (durations.size() != count)
        throw Malformed{QStringLiteral("Its index times fewer frames than it holds.")};

    std::vector<quint64> chunkOffsets;
    if (const std::optional<Box> stco = findBox(tables, "stco")) {
        Reader offsets(moov, stco->begin, stco->end);
        offsets.skip(4);
        for (quint32 n = offsets.u32(); n > 0; --n)
            chunkOffsets.push_back(offsets.u32());
    } else {
        const Box co64 = requireBox(tables, "co64");
        Reader offsets(moov, co64.begin, co64.end);
        offsets.skip(4);
        for (quint32 n = offsets.u32(); n > 0; --n)
            chunkOffsets.push_back(offsets.u64());
    }

    Reader chunks(moov, requireBox(tables, "stsc").begin, requireBox(tables, "stsc").end);
    chunks.skip(4);
    std::vector<std::pair<quint32, quint32>> runs; // first chunk (from 1), frames per chunk
    for (quint32 n = chunks.u32(); n > 0; --n) {
        const quint32 first = chunks.u32();
        const quint32 perChunk = chunks.u32();
        chunks.skip(4);
        if (first == 0 || (!runs.empty() && first <= runs.back().first))
            throw Malformed{QStringLiteral("Its chunk table is out of order.")};
        runs.emplace_back(first, perChunk);
    }
    quint32 next = 0;
    for (std::size_t run = 0; run < runs.size() && next < count; ++run) {
        const quint64 lastChunk = run + 1 < runs.size() ? runs[run + 1].first - 1 : chunkOffsets.size();
        for (quint64 chunk = runs[run].first; chunk <= lastChunk && next < count; ++chunk) {
            if (chunk > chunkOffsets.size())
                throw Malformed{QStringLiteral("Its chunk table names a chunk it does not place.")};
            quint64 offset = chunkOffsets[chunk - 1];
            for (quint32 i = 0; i < runs[run].second && next < count; ++i, ++next) {
                index.samples.push_back(Sample{offset, sampleSizes[next], durations[next]});
                offset += sampleSizes[next];
            }
        }
    }
    if (next != count)
        throw Malformed{QStringLiteral("Its chunk table places fewer frames than it holds.")};
}

void readMovie(const QByteArray &moov, SegmentIndex &index, TrackDefaults &defaults) {
    const std::vector<Box> movie = childBoxes(moov, 0, moov.size());
    int tracks = 0;
    for (const Box &box : movie)
        tracks += box.type == "trak" ? 1 : 0;
    if (tracks != 1)
        throw Malformed{QStringLiteral("It holds %1 tracks, not one.").arg(tracks)};
    const Box trak = requireBox(movie, "trak");
    const std::vector<Box> track = childBoxes(moov, trak.begin, trak.end);
    const Box mdia = requireBox(track, "mdia");
    const std::vector<Box> media = childBoxes(moov, mdia.begin, mdia.end);

    Reader header(moov, requireBox(media, "mdhd").begin, requireBox(media, "mdhd").end);
    const quint8 version = header.u8();
    header.skip(3 + (version == 1 ? 16 : 8));
    index.timescale = header.u32();
    if (index.timescale == 0)
        throw Malformed{QStringLiteral("Its time scale is zero.")};

    Reader handler(moov, requireBox(media, "hdlr").begin, requireBox(media, "hdlr").end);
    handler.skip(8);
    if (handler.bytes(4) != "soun")
        throw Malformed{QStringLiteral("Its track is not audio.")};

    const Box minf = requireBox(media, "minf");
    const Box stbl = requireBox(childBoxes(moov, minf.begin, minf.end), "stbl");
    const std::vector<Box> tables = childBoxes(moov, stbl.begin, stbl.end);
    const Box stsd = requireBox(tables, "stsd");
    if (stsd.begin - stsd.start != 8)
        throw Malformed{QStringLiteral("Its sample description has an unusual header.")};
    index.sampleDescription = moov.mid(stsd.start, stsd.end - stsd.start);
    const std::vector<Box> entries = childBoxes(moov, stsd.begin + 8, stsd.end);
    if (entries.size() != 1 || entries.front().type != "mp4a")
        throw Malformed{QStringLiteral("Its audio is not AAC.")};
    const Box &entry = entries.front();
    // The fixed audio fields (channels, sample size, sample rate), then the AAC configuration.
    Reader fields(moov, entry.begin, entry.end);
    fields.skip(16);
    index.format = fields.bytes(12);
    index.format += QByteArray::number(index.timescale);
    const Box esds = requireBox(childBoxes(moov, entry.begin + 28, entry.end), "esds");
    index.format += decoderSpecificInfo(Reader(moov, esds.begin, esds.end));

    readSampleTable(moov, stbl, index);

    if (const std::optional<Box> mvex = findBox(movie, "mvex")) {
        if (const std::optional<Box> trex = findBox(childBoxes(moov, mvex->begin, mvex->end), "trex")) {
            Reader extends(moov, trex->begin, trex->end);
            extends.skip(12);
            defaults.duration = extends.u32();
            defaults.size = extends.u32();
        }
    }
}

// One fragment's frames; `moofStart` is where its box begins in the file.
void readFragment(const QByteArray &moof, quint64 moofStart, const TrackDefaults &trackDefaults,
                  SegmentIndex &index) {
    for (const Box &traf : childBoxes(moof, 0, moof.size())) {
        if (traf.type != "traf")
            continue;
        const std::vector<Box> parts = childBoxes(moof, traf.begin, traf.end);
        Reader header(moof, requireBox(parts, "tfhd").begin, requireBox(parts, "tfhd").end);
        const quint32 headerFlags = header.u32() & 0xffffff;
        header.skip(4);
        quint64 base = moofStart;
        TrackDefaults defaults = trackDefaults;
        if (headerFlags & 0x01)
            base = header.u64();
        if (headerFlags & 0x02)
            header.skip(4);
        if (headerFlags & 0x08)
            defaults.duration = header.u32();
        if (headerFlags & 0x10)
            defaults.size = header.u32();

        quint64 dataAt = base;
        for (const Box &trun : parts) {
            if (trun.type != "trun")
                continue;
            Reader run(moof, trun.begin, trun.end);
            const quint32 flags = run.u32() & 0xffffff;
            const quint32 count = run.u32();
            if (flags & 0x01)
                dataAt = base + quint64(qint64(qint32(run.u32())));
            if (flags & 0x04)
                run.skip(4);
            for (quint32 i = 0; i < count; ++i) {
                const quint32 duration = (flags & 0x100) ? run.u32() : defaults.duration;
                const quint32 size = (flags & 0x200) ? run.u32() : defaults.size;
                run.skip(((flags & 0x400) ? 4 : 0) + ((flags & 0x800) ? 4 : 0));
                index.samples.push_back(Sample{dataAt, size, duration});
                dataAt += size;
            }
        }
    }
}

bool readFully(int fd, char *into, quint64 length, quint64 offset) {
    while (length > 0) {
        const ssize_t got = ::pread(fd, into, length, off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        into += got;
        length -= quint64(got);
        offset += quint64(got);
    }
    return true;
}

UniqueDescriptor openSegment(const QString &path, qint64 neededBytes) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (isLackOfResource(error))
            throw lackOf(error, neededBytes);
        throw unreadableSegment(path);
    }
    return UniqueDescriptor(fd);
}

SegmentIndex readSegmentIndex(const QString &path) {
    const UniqueDescriptor file = openSegment(path, 0);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0)
        throw unreadableSegment(path);
    const quint64 fileSize = quint64(info.st_size);
    SegmentIndex index;
    TrackDefaults defaults;
    bool sawMovie = false;
    try {
        quint64 offset = 0;
        while (offset < fileSize) {
            char header[16];
            const quint64 headerRead = std::min<quint64>(16, fileSize - offset);
            if (headerRead < 8 || !readFully(file.get(), header, headerRead, offset))
                throw Malformed{QStringLiteral("It ends inside a box header.")};
            quint64 size = qFromBigEndian<quint32>(header);
            const QByteArray type(header + 4, 4);
            quint64 headerSize = 8;
            if (size == 1) {
                if (headerRead < 16)
                    throw Malformed{QStringLiteral("It ends inside a box header.")};
                size = qFromBigEndian<quint64>(header + 8);
                headerSize = 16;
            } else if (size == 0) {
                size = fileSize - offset;
            }
            if (size < headerSize || size > fileSize - offset)
                throw Malformed{
                    QStringLiteral("Its box \"%1\" runs past its end.").arg(QString::fromLatin1(type))};
            const bool isMovie = type == "moov";
            if (isMovie || type == "moof") {
                if (size - headerSize > largestIndexBytes)
                    throw Malformed{QStringLiteral("Its index is implausibly large.")};
                QByteArray contents(qsizetype(size - headerSize), Qt::Uninitialized);
                if (!readFully(file.get(), contents.data(), quint64(contents.size()), offset + headerSize))
                    throw Malformed{QStringLiteral("Its index cannot be read.")};
                if (isMovie) {
                    if (sawMovie)
                        throw Malformed{QStringLiteral("It has two movie indexes.")};
                    readMovie(contents, index, defaults);
                    sawMovie = true;
                } else if (!sawMovie) {
                    throw Malformed{QStringLiteral("A fragment comes before its movie index.")};
                } else {
                    readFragment(contents, offset, defaults, index);
                }
            }
            offset += size;
        }
    } catch (const Malformed &malformed) {
        throw unreadableSegment(path, malformed.reason);
    }
    if (!sawMovie || index.samples.empty())
        throw unreadableSegment(path, QStringLiteral("It holds no audio."));
    for (const Sample &sample : index.samples) {
        if (sample.size == 0 || sample.offset > fileSize || sample.size > fileSize - sample.offset)
            throw unreadableSegment(path, QStringLiteral("Its index places audio outside the file."));
    }
    return index;
}

// Frames that lie back to back in the file are copied in one go.
std::vector<CopyRange> copyRangesOf(const std::vector<Sample> &samples) {
    std::vector<CopyRange> ranges;
    for (const Sample &sample : samples) {
        if (!ranges.empty() && ranges.back().offset + ranges.back().length == sample.offset)
            ranges.back().length += sample.size;
        else
            ranges.push_back(CopyRange{sample.offset, sample.size});
    }
    return ranges;
}

// The joined index, built up one segment at a time.
struct JoinedTrack {
    quint32 timescale = 0;
    QByteArray sampleDescription;
    QByteArray format;
    quint64 duration = 0;
    std::vector<quint32> sizes;
    std::vector<std::pair<quint32, quint32>> times;  // run of frames, duration of each
    std::vector<std::pair<quint32, quint64>> chunks; // frames and bytes of each segment
    std::vector<std::vector<CopyRange>> ranges;      // per segment
    quint64 dataBytes = 0;
};

void append(JoinedTrack &track, const SegmentIndex &index, const QString &path) {
    if (track.format.isEmpty()) {
        track.timescale = index.timescale;
        track.sampleDescription = index.sampleDescription;
        track.format = index.format;
    } else if (index.format != track.format) {
        throw PlatformError(
            QStringLiteral("ASSEMBLY_FAILED"),
            QStringLiteral("The segments could not be joined: %1 holds audio in another format "
                           "than the segments before it.")
                .arg(path),
            QVariantMap{{QStringLiteral("path"), path}});
    }
    quint64 bytes = 0;
    for (const Sample &sample : index.samples) {
        track.sizes.push_back(sample.size);
        if (!track.times.empty() && track.times.back().second == sample.duration &&
            track.times.back().first < std::numeric_limits<quint32>::max())
            ++track.times.back().first;
        else
            track.times.emplace_back(1, sample.duration);
        track.duration += sample.duration;
        bytes += sample.size;
    }
    track.chunks.emplace_back(quint32(index.samples.size()), bytes);
    track.ranges.push_back(copyRangesOf(index.samples));
    track.dataBytes += bytes;
}

class BoxWriter {
public:
    void u8(quint8 value) { m_bytes.append(char(value)); }
    void u16(quint16 value) {
        u8(quint8(value >> 8));
        u8(quint8(value));
    }
    void u32(quint32 value) {
        char raw[4];
        qToBigEndian(value, raw);
        m_bytes.append(raw, 4);
    }
    void u64(quint64 value) {
        char raw[8];
        qToBigEndian(value, raw);
        m_bytes.append(raw, 8);
    }
    void zeros(int count) { m_bytes.append(count, '\0'); }
    void raw(const QByteArray &bytes) { m_bytes.append(bytes); }
    // A box around what `contents` writes.
    template <typename Contents>
    void box(const char *type, Contents contents) {
        const qsizetype start = m_bytes.size();
        u32(0);
        m_bytes.append(type, 4);
        contents();
        qToBigEndian(quint32(m_bytes.size() - start), m_bytes.data() + start);
    }
    void fullBox(const char *type, quint8 version, quint32 flags, auto contents) {
        box(type, [&] {
            u32((quint32(version) << 24) | flags);
            contents();
        });
    }
    const QByteArray &bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

void unityMatrix(BoxWriter &out) {
    for (const quint32 value : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u})
        out.u32(value);
}

// ftyp and moov for the joined track, its frames starting at `dataStart` in the file.
QByteArray joinedHeader(const JoinedTrack &track, quint64 dataStart, bool wideOffsets) {
    const quint64 now = quint64(std::time(nullptr)) + mp4EpochOffset;
    const bool wide =
        track.duration > std::numeric_limits<quint32>::max() || now > std::numeric_limits<quint32>::max();
    const quint8 version = wide ? 1 : 0;
    const auto times = [&](BoxWriter &out) {
        if (wide) {
            out.u64(now);
            out.u64(now);
        } else {
            out.u32(quint32(now));
            out.u32(quint32(now));
        }
    };
    const auto duration = [&](BoxWriter &out) {
        if (wide)
            out.u64(track.duration);
        else
            out.u32(quint32(track.duration));
    };

    BoxWriter out;
    out.box("ftyp", [&] {
        out.raw(QByteArrayLiteral("M4A "));
        out.u32(0);
        out.raw(QByteArrayLiteral("M4A mp42isom"));
    });
    out.box("moov", [&] {
        out.fullBox("mvhd", version, 0, [&] {
            times(out);
            out.u32(track.timescale);
            duration(out);
            out.u32(0x00010000); // rate 1.0
            out.u16(0x0100);     // volume 1.0
            out.zeros(10);
            unityMatrix(out);
            out.zeros(24);
            out.u32(2); // next track id
        });
        out.box("trak", [&] {
            out.fullBox("tkhd", version, 0x3, [&] { // enabled, in the movie
                times(out);
                out.u32(1); // track id
                out.u32(0);
                duration(out);
                out.zeros(8);
                out.u16(0);      // layer
                out.u16(0);      // alternate group
                out.u16(0x0100); // volume 1.0
                out.u16(0);
                unityMatrix(out);
                out.u32(0); // width
                out.u32(0); // height
            });
            out.box("mdia", [&] {
                out.fullBox("mdhd", version, 0, [&] {
                    times(out);
                    out.u32(track.timescale);
                    duration(out);
                    out.u16(0x55c4); // "und"
                    out.u16(0);
                });
                out.fullBox("hdlr", 0, 0, [&] {
                    out.u32(0);
                    out.raw(QByteArrayLiteral("soun"));
                    out.zeros(12);
                    out.raw(QByteArrayLiteral("SoundHandler"));
                    out.u8(0);
                });
                out.box("minf", [&] {
                    out.fullBox("smhd", 0, 0, [&] { out.u32(0); });
                    out.box("dinf", [&] {
                        out.fullBox("dref", 0, 0, [&] {
                            out.u32(1);
                            out.fullBox("url ", 0, 0x1, [] {}); // the data is in this file
                        });
                    });
                    out.box("stbl", [&] {
                        out.raw(track.sampleDescription);
                        out.fullBox("stts", 0, 0, [&] {
                            out.u32(quint32(track.times.size()));
                            for (const auto &[count, delta] : track.times) {
                                out.u32(count);
                                out.u32(delta);
                            }
                        });
                        out.fullBox("stsc", 0, 0, [&] {
                            std::vector<std::pair<quint32, quint32>> runs;
                            for (std::size_t chunk = 0; chunk < track.chunks.size(); ++chunk) {
                                if (runs.empty() || runs.back().second != track.chunks[chunk].first)
                                    runs.emplace_back(quint32(chunk + 1), track.chunks[chunk].first);
                            }
                            out.u32(quint32(runs.size()));
                            for (const auto &[first, perChunk] : runs) {
                                out.u32(first);
                                out.u32(perChunk);
                                out.u32(1);
                            }
                        });
                        out.fullBox("stsz", 0, 0, [&] {
                            out.u32(0);
                            out.u32(quint32(track.sizes.size()));
                            for (const quint32 size : track.sizes)
                                out.u32(size);
                        });
                        out.fullBox(wideOffsets ? "co64" : "stco", 0, 0, [&] {
                            out.u32(quint32(track.chunks.size()));
                            quint64 offset = dataStart;
                            for (const auto &chunk : track.chunks) {
                                if (wideOffsets)
                                    out.u64(offset);
                                else
                                    out.u32(quint32(offset));
                                offset += chunk.second;
                            }
                        });
                    });
                });
            });
        });
    });
    return out.bytes();
}

QByteArray mdatHeader(quint64 dataBytes) {
    BoxWriter out;
    if (dataBytes + 8 <= std::numeric_limits<quint32>::max()) {
        out.u32(quint32(dataBytes + 8));
        out.raw(QByteArrayLiteral("mdat"));
    } else {
        out.u32(1);
        out.raw(QByteArrayLiteral("mdat"));
        out.u64(dataBytes + 16);
    }
    return out.bytes();
}

class Output {
public:
    Output(const QString &path, qint64 expectedBytes)
        : m_path(path)
        , m_expected(expectedBytes) {
        const int fd =
            ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0)
            fail(errno);
        m_fd = std::make_unique<UniqueDescriptor>(fd);
    }

    void write(const char *data, quint64 length) {
        while (length > 0) {
            const ssize_t done = ::write(m_fd->get(), data, length);
            if (done < 0 && errno == EINTR)
                continue;
            if (done <= 0)
                fail(done < 0 ? errno : ENOSPC);
            data += done;
            length -= quint64(done);
        }
    }

    void write(const QByteArray &bytes) { write(bytes.constData(), quint64(bytes.size())); }

    // Copies a byte range of `from` to the end of the output: in the kernel where the file systems allow,
    // through a buffer where they do not.
    void copy(int from, const QString &fromPath, CopyRange range) {
        while (range.length > 0 && m_kernelCopy) {
            loff_t offset = loff_t(range.offset);
            const ssize_t done = ::copy_file_range(from, &offset, m_fd->get(), nullptr, range.length, 0);
            if (done < 0 && errno == EINTR)
                continue;
            if (done < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                m_kernelCopy = false;
                break;
            }
            if (done < 0)
                fail(errno, fromPath);
            if (done == 0)
                throw unreadableSegment(fromPath, QStringLiteral("It is shorter than its index says."));
            range.offset += quint64(done);
            range.length -= quint64(done);
        }
        if (range.length == 0)
            return;
        if (m_buffer.isEmpty())
            m_buffer.resize(qsizetype(copyBufferBytes));
        while (range.length > 0) {
            const quint64 chunk = std::min<quint64>(range.length, copyBufferBytes);
            if (!readFully(from, m_buffer.data(), chunk, range.offset))
                throw unreadableSegment(fromPath, QStringLiteral("It is shorter than its index says."));
            write(m_buffer.constData(), chunk);
            range.offset += chunk;
            range.length -= chunk;
        }
    }

    void finish() {
        if (::fsync(m_fd->get()) != 0 || m_fd->close() != 0)
            fail(errno);
    }

private:
    // A read error during a copy_file_range reads as the input's; anything else as the output's.
    [[noreturn]] void fail(int error, const QString &inputPath = {}) {
        if (isLackOfResource(error))
            throw lackOf(error, m_expected);
        if (!inputPath.isEmpty() && error == EIO)
            throw unreadableSegment(inputPath);
        throw PlatformError(QStringLiteral("OUTPUT_UNWRITABLE"),
                            QStringLiteral("%1 cannot be written: %2")
                                .arg(m_path, QString::fromLocal8Bit(std::strerror(error))));
    }

    QString m_path;
    qint64 m_expected;
    std::unique_ptr<UniqueDescriptor> m_fd;
    bool m_kernelCopy = true;
    QByteArray m_buffer;
};

void flushToDisk(const QString &path, int flags) {
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// A join killed part-way (by any earlier process) leaves its hidden output behind, and the joins of earlier
// versions a scratch file too; they would keep the recording's folder from ever being removed.
void removeStaleScratch(const QFileInfo &output) {
    const QString prefix = QStringLiteral(".%1.").arg(output.fileName());
    static const QRegularExpression scratch(QStringLiteral("^\\d+\\.(partial|moov)$"));
    const QDir dir = output.dir();
    const QStringList names = dir.entryList({prefix + QStringLiteral("*")}, QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        if (scratch.match(name.mid(prefix.size())).hasMatch())
            QFile::remove(dir.filePath(name));
    }
}

void writeJoined(const QStringList &segmentPaths, const JoinedTrack &track, const QString &partial) {
    // Offsets past 4 GiB need the wide chunk table, which changes the index's size: decide first.
    const qint64 narrowHeader = joinedHeader(track, 0, false).size();
    const bool wideOffsets = quint64(narrowHeader) + mdatHeader(track.dataBytes).size() + track.dataBytes >
                             std::numeric_limits<quint32>::max();
    const QByteArray mdat = mdatHeader(track.dataBytes);
    const qint64 headerSize = joinedHeader(track, 0, wideOffsets).size();
    const QByteArray header = joinedHeader(track, quint64(headerSize + mdat.size()), wideOffsets);
    const qint64 total = header.size() + mdat.size() + qint64(track.dataBytes);

    Output output(partial, total);
    output.write(header);
    output.write(mdat);
    for (qsizetype i = 0; i < segmentPaths.size(); ++i) {
        const UniqueDescriptor segment = openSegment(segmentPaths.at(i), total);
        for (const CopyRange &range : track.ranges[std::size_t(i)])
            output.copy(segment.get(), segmentPaths.at(i), range);
    }
    output.finish();
}

} // namespace

void assembleSegments(const QStringList &segmentPaths, const QString &outputPath) {
    if (segmentPaths.isEmpty()) {
        throw PlatformError(QStringLiteral("INVALID_ARGUMENT"),
                            QStringLiteral("No segment files were given to assemble."));
    }
    if (outputPath.isEmpty() || !QFileInfo(outputPath).isAbsolute()) {
        throw PlatformError(QStringLiteral("INVALID_ARGUMENT"),
                            QStringLiteral("The output path must be an absolute file path."));
    }
    const QFileInfo output(outputPath);
    if (!output.dir().exists()) {
        throw PlatformError(QStringLiteral("OUTPUT_UNWRITABLE"),
                            QStringLiteral("The folder of %1 does not exist.").arg(outputPath));
    }
    const QString partial = output.dir().filePath(
        QStringLiteral(".%1.%2.partial").arg(output.fileName()).arg(QCoreApplication::applicationPid()));
    removeStaleScratch(output);

    try {
        JoinedTrack track;
        for (const QString &path : segmentPaths)
            append(track, readSegmentIndex(path), path);
        writeJoined(segmentPaths, track, partial);
    } catch (const std::bad_alloc &) {
        QFile::remove(partial);
        throw lackOf(ENOMEM, 0);
    } catch (...) {
        QFile::remove(partial);
        throw;
    }
    if (::rename(QFile::encodeName(partial).constData(), QFile::encodeName(outputPath).constData()) != 0) {
        QFile::remove(partial);
        throw PlatformError(QStringLiteral("OUTPUT_UNWRITABLE"),
                            QStringLiteral("%1 cannot be written.").arg(outputPath));
    }
    flushToDisk(output.absolutePath(), O_RDONLY | O_DIRECTORY);
}

} // namespace quillmarch::linux_host
