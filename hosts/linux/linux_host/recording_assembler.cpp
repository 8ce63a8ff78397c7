/*
 * Joins the audio segments of a recording into one M4A file. assembleSegments() reads each
 * segment's index into a JoinedTrack; writeJoined() turns that into a header through BoxWriter and
 * then sends the frames through Output. The header, chunk offsets included, must be final before
 * the first frame is written, because nothing is patched in the file afterwards. The work goes to
 * a hidden file beside the target, which is renamed into place only once complete and removed on
 * failure. Failures surface as PlatformError, with a lack of resources told apart from a bad
 * segment.
 */
#include "linux_host/recording_assembler.h"

#include "linux_host/mp4_segment_index.h"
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
#include <string>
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
// written to disk. A segment's index is read by mp4_segment_index, which holds every count the index states
// to the bytes that can back it: what a damaged segment can make the join hold is bounded by what it reads.

namespace quillmarch::linux_host {

namespace {

// One MiB: the most the buffered fallback in Output::copy() reads at a time.
constexpr quint64 copyBufferBytes = 1 << 20;
// Seconds from 1904-01-01 (the MP4 epoch) to 1970-01-01.
constexpr quint64 mp4EpochOffset = 2082844800;

// The path goes into the details as well as the message, so a caller can tell which segment failed
// without parsing text.
PlatformError unreadableSegment(const QString &path, const QString &reason = {}) {
    QString message = QStringLiteral("The segment file %1 is missing or unreadable.").arg(path);
    if (!reason.isEmpty())
        message += QLatin1Char(' ') + reason;
    return PlatformError(QStringLiteral("SEGMENT_UNREADABLE"), message,
                         QVariantMap{{QStringLiteral("path"), path}});
}

// A join that fails for want of a resource says which one, since only the person can give more of it.
PlatformError lackOf(int error, qint64 neededBytes) {
    // neededBytes appears only in the disk space and file size messages; callers without an
    // estimate pass 0 where neither is expected.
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
        // Decimal megabytes with one digit: 2,500,000 bytes read as 2.5 MB.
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
        // No "resource" detail here, which is how a caller can tell a general failure from a
        // shortage.
        return PlatformError(QStringLiteral("ASSEMBLY_FAILED"),
                             QStringLiteral("The segments could not be joined: %1")
                                 .arg(QString::fromLocal8Bit(std::strerror(error))));
    }
    return PlatformError(QStringLiteral("ASSEMBLY_FAILED"),
                         QStringLiteral("The segments could not be joined: %1.").arg(what),
                         QVariantMap{{QStringLiteral("resource"), resource}});
}

// Must list the same codes as the cases of lackOf(). A code missing here is reported as an
// unreadable segment or an unwritable output; one added only here gets the general message.
bool isLackOfResource(int error) {
    return error == EMFILE || error == ENFILE || error == ENOSPC || error == EDQUOT || error == EFBIG ||
           error == ENOMEM;
}

// A stretch of one segment file, in bytes, that holds one or more frames with no gap between them.
struct CopyRange {
    quint64 offset;
    quint64 length;
};

// Reads at an explicit offset, so the descriptor's own position does not move. Short reads are
// continued; false means an error or that the file ended before the full length was read. A length
// of zero succeeds without reading.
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
        // Kept at once, since later calls may overwrite errno.
        const int error = errno;
        if (isLackOfResource(error))
            throw lackOf(error, neededBytes);
        throw unreadableSegment(path);
    }
    return UniqueDescriptor(fd);
}

// The segment's index, read with every count it states held to the bytes that can back it.
Mp4SegmentIndex readSegmentIndex(const QString &path) {
    // No output size is known yet, hence the 0. The descriptor is held only for this function, so
    // the first pass over the segments keeps one of them open at a time.
    const UniqueDescriptor file = openSegment(path, 0);
    struct stat info {};
    // Directories, devices and empty files are refused before the parser sees them.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0)
        throw unreadableSegment(path);
    try {
        return readMp4SegmentIndex(readAtDescriptor(file.get()), info.st_size);
    } catch (const Mp4IndexError &malformed) {
        // The parser knows only bytes, so its complaint is given the segment's path here.
        throw unreadableSegment(path, QString::fromStdString(malformed.what()));
    }
}

// Frames that lie back to back in the file are copied in one go.
std::vector<CopyRange> copyRangesOf(const std::vector<Mp4Frame> &samples) {
    // Frames at 100 (50 bytes), 150 (30 bytes) and 300 (20 bytes) give two ranges: 80 bytes from
    // 100 and 20 bytes from 300. The order of the frames is kept, because the size table lists
    // them in that order.
    std::vector<CopyRange> ranges;
    for (const Mp4Frame &sample : samples) {
        if (!ranges.empty() && ranges.back().offset + ranges.back().length == sample.offset)
            ranges.back().length += sample.size;
        else
            ranges.push_back(CopyRange{sample.offset, sample.size});
    }
    return ranges;
}

// The joined index, built up one segment at a time.
struct JoinedTrack {
    // Timescale, sample description and format come from the first segment; what later segments
    // add is frames.
    quint32 timescale = 0;
    QByteArray sampleDescription;
    // Empty until a segment has been appended, which is how append() recognises the first one.
    std::string format;
    // In units of the timescale, summed over the frames.
    quint64 duration = 0;
    std::vector<quint32> sizes;
    std::vector<std::pair<quint32, quint32>> times;  // run of frames, duration of each
    std::vector<std::pair<quint32, quint64>> chunks; // frames and bytes of each segment
    std::vector<std::vector<CopyRange>> ranges;      // per segment
    // The sum of the byte counts in chunks, and so the payload size that the mdat header
    // announces.
    quint64 dataBytes = 0;
};

// Segments must be appended in playing order, the same order in which writeJoined() copies them.
// One whose format differs from the first is refused, since the joined track carries a single
// sample description.
void append(JoinedTrack &track, const Mp4SegmentIndex &index, const QString &path) {
    if (track.format.empty()) {
        track.timescale = index.timescale;
        track.sampleDescription = QByteArray::fromStdString(index.sampleDescription);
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
    for (const Mp4Frame &sample : index.frames) {
        track.sizes.push_back(sample.size);
        // Run-length coding: frames lasting 1024, 1024, 1024 and 960 become (3, 1024) and (1,
        // 960). Runs carry on across segment borders. A full 32-bit count starts a new run instead
        // of wrapping to zero.
        if (!track.times.empty() && track.times.back().second == sample.duration &&
            track.times.back().first < std::numeric_limits<quint32>::max())
            ++track.times.back().first;
        else
            track.times.emplace_back(1, sample.duration);
        track.duration += sample.duration;
        bytes += sample.size;
    }
    // One chunk per segment, so position i in chunks, in ranges and in the list of paths refers to
    // the same segment.
    track.chunks.emplace_back(quint32(index.frames.size()), bytes);
    track.ranges.push_back(copyRangesOf(index.frames));
    track.dataBytes += bytes;
}

// Builds MP4 boxes in memory, with numbers big-endian as the format demands. Boxes nest by nesting
// the callbacks, and each box's size is filled in when its callback returns.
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
        // A position, not a pointer, because appending may move the buffer. The size patched in
        // afterwards counts the eight header bytes too: four bytes of contents make a box of 12.
        const qsizetype start = m_bytes.size();
        u32(0);
        m_bytes.append(type, 4);
        contents();
        qToBigEndian(quint32(m_bytes.size() - start), m_bytes.data() + start);
    }
    void fullBox(const char *type, quint8 version, quint32 flags, auto contents) {
        box(type, [&] {
            // The version takes the top byte and the flags the lower 24 bits: version 1 with flags
            // 3 is written as 0x01000003.
            u32((quint32(version) << 24) | flags);
            contents();
        });
    }
    const QByteArray &bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

// The identity transform. The first two diagonal entries have 16 fraction bits and the last has
// 30, which is why 1.0 is written in two ways.
void unityMatrix(BoxWriter &out) {
    for (const quint32 value : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u})
        out.u32(value);
}

// ftyp and moov for the joined track, its frames starting at `dataStart` in the file.
QByteArray joinedHeader(const JoinedTrack &track, quint64 dataStart, bool wideOffsets) {
    const quint64 now = quint64(std::time(nullptr)) + mp4EpochOffset;
    // Version 1 boxes carry 64-bit times and durations. Either value outgrowing 32 bits switches
    // all three headers together; at a timescale of 48,000 a duration does so after a little under
    // 25 hours.
    const bool wide =
        track.duration > std::numeric_limits<quint32>::max() || now > std::numeric_limits<quint32>::max();
    const quint8 version = wide ? 1 : 0;
    // Written twice: creation time, then modification time.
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
        // Three compatible brands of four characters each, written in one go.
        out.raw(QByteArrayLiteral("M4A mp42isom"));
    });
    out.box("moov", [&] {
        out.fullBox("mvhd", version, 0, [&] {
            times(out);
            // The movie uses the track's own timescale, so the same duration number is right in
            // mvhd, tkhd and mdhd without conversion.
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
                    // Three letters of five bits, each counted from 0x60: u is 21, n is 14 and d
                    // is 4, so 21 * 1024 + 14 * 32 + 4 = 0x55c4.
                    out.u16(0x55c4); // "und"
                    out.u16(0);
                });
                out.fullBox("hdlr", 0, 0, [&] {
                    out.u32(0);
                    out.raw(QByteArrayLiteral("soun"));
                    out.zeros(12);
                    out.raw(QByteArrayLiteral("SoundHandler"));
                    // Ends the handler name, a C string whose terminator raw() does not write.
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
                        // Goes in unchanged, so it has to be a complete box with its own size and
                        // type.
                        out.raw(track.sampleDescription);
                        out.fullBox("stts", 0, 0, [&] {
                            out.u32(quint32(track.times.size()));
                            for (const auto &[count, delta] : track.times) {
                                out.u32(count);
                                out.u32(delta);
                            }
                        });
                        out.fullBox("stsc", 0, 0, [&] {
                            // An entry is needed only where the number of frames per chunk
                            // changes, and chunks count from 1. Segments of 10, 10 and 7 frames
                            // give (1, 10) and (3, 7).
                            std::vector<std::pair<quint32, quint32>> runs;
                            for (std::size_t chunk = 0; chunk < track.chunks.size(); ++chunk) {
                                if (runs.empty() || runs.back().second != track.chunks[chunk].first)
                                    runs.emplace_back(quint32(chunk + 1), track.chunks[chunk].first);
                            }
                            out.u32(quint32(runs.size()));
                            for (const auto &[first, perChunk] : runs) {
                                out.u32(first);
                                out.u32(perChunk);
                                // Each chunk uses the first and only sample description.
                                out.u32(1);
                            }
                        });
                        out.fullBox("stsz", 0, 0, [&] {
                            // A common size of zero says that a table with one size per frame
                            // follows.
                            out.u32(0);
                            out.u32(quint32(track.sizes.size()));
                            for (const quint32 size : track.sizes)
                                out.u32(size);
                        });
                        out.fullBox(wideOffsets ? "co64" : "stco", 0, 0, [&] {
                            out.u32(quint32(track.chunks.size()));
                            // Each chunk begins where the one before it ends: with data from 1000
                            // and chunks of 300 and 200 bytes, the offsets are 1000 and 1300. The
                            // start changes the values but not the table's length, so the header
                            // can be measured with a start of 0.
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

// The usual header is 8 bytes with a 32-bit size that includes itself. Above 4,294,967,287 data
// bytes the size field holds 1 and the real size follows in 64 bits, for a header of 16.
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

// Writes the output strictly front to back at the descriptor's own position, so the order of calls
// is the order of bytes in the file. finish() has to come last: it is what reports whether the
// data reached the disk.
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
            // A write that accepts nothing is treated as a full disk; retrying it could loop
            // forever.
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
        // The input offset is passed explicitly and the output's is null, so the kernel advances
        // the output position just as write() does, and the two ways of copying can follow each
        // other. A partial copy shortens the range and the loop goes on.
        while (range.length > 0 && m_kernelCopy) {
            loff_t offset = loff_t(range.offset);
            const ssize_t done = ::copy_file_range(from, &offset, m_fd->get(), nullptr, range.length, 0);
            if (done < 0 && errno == EINTR)
                continue;
            if (done < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                // Remembered for later ranges and segments as well. What is left of this range
                // continues below from where the kernel stopped.
                m_kernelCopy = false;
                break;
            }
            if (done < 0)
                fail(errno, fromPath);
            // Bytes are still due here, so zero means that the input has ended.
            if (done == 0)
                throw unreadableSegment(fromPath, QStringLiteral("It is shorter than its index says."));
            range.offset += quint64(done);
            range.length -= quint64(done);
        }
        if (range.length == 0)
            return;
        // Allocated on first need and then reused, so a join done wholly in the kernel never pays
        // for it.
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
        // Both results count, because a file system may report a failed write only at the sync or
        // the close.
        if (::fsync(m_fd->get()) != 0 || m_fd->close() != 0)
            fail(errno);
    }

private:
    // A read error during a copy_file_range reads as the input's; anything else as the output's.
    [[noreturn]] void fail(int error, const QString &inputPath = {}) {
        // Shortages are sorted out first, whichever file was involved, so that they are not blamed
        // on a segment or on the output path.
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

// Best effort: failures are ignored, as the file it is called for is already in place.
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
    // For talk.m4a this matches names such as .talk.m4a.1234.partial. The expression checks the
    // rest of the name, so other hidden files with the same beginning stay. QDir::Hidden is needed
    // because the names start with a dot.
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
    // Compares the size of the whole file, not the last chunk's offset, so the narrow table is
    // used only when no offset can overflow it.
    const bool wideOffsets = quint64(narrowHeader) + mdatHeader(track.dataBytes).size() + track.dataBytes >
                             std::numeric_limits<quint32>::max();
    const QByteArray mdat = mdatHeader(track.dataBytes);
    // The offsets depend on the header's size, so the header is first built for its length and
    // then again with the true start. A 2000-byte header and an 8-byte mdat header put the first
    // frame at 2008.
    const qint64 headerSize = joinedHeader(track, 0, wideOffsets).size();
    const QByteArray header = joinedHeader(track, quint64(headerSize + mdat.size()), wideOffsets);
    // Serves the error messages only, as the space the join needs.
    const qint64 total = header.size() + mdat.size() + qint64(track.dataBytes);

    Output output(partial, total);
    output.write(header);
    output.write(mdat);
    // Follows the order in which the chunk offsets were laid out; any other order would leave the
    // index pointing at the wrong audio.
    for (qsizetype i = 0; i < segmentPaths.size(); ++i) {
        const UniqueDescriptor segment = openSegment(segmentPaths.at(i), total);
        for (const CopyRange &range : track.ranges[std::size_t(i)])
            output.copy(segment.get(), segmentPaths.at(i), range);
    }
    output.finish();
}

} // namespace

// Blocks until the join is on disk or has failed, so it belongs on a worker thread. The arguments
// are checked before any file is touched, and an existing output stays as it was unless the join
// succeeds.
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
    // In the target's own folder, because rename() cannot cross file systems. The process id keeps
    // the names of different processes apart.
    const QString partial = output.dir().filePath(
        QStringLiteral(".%1.%2.partial").arg(output.fileName()).arg(QCoreApplication::applicationPid()));
    // Has to run before the new hidden file is created, since the pattern would match that one as
    // well.
    removeStaleScratch(output);

    try {
        JoinedTrack track;
        for (const QString &path : segmentPaths)
            append(track, readSegmentIndex(path), path);
        writeJoined(segmentPaths, track, partial);
    } catch (const std::bad_alloc &) {
        // Harmless if the failure came before the file was created, as during the reading of the
        // indexes.
        QFile::remove(partial);
        throw lackOf(ENOMEM, 0);
    } catch (...) {
        QFile::remove(partial);
        throw;
    }
    // Replaces an existing output in one step, so a reader finds either the old file or the
    // complete new one. The data was synced in finish() beforehand.
    if (::rename(QFile::encodeName(partial).constData(), QFile::encodeName(outputPath).constData()) != 0) {
        QFile::remove(partial);
        throw PlatformError(QStringLiteral("OUTPUT_UNWRITABLE"),
                            QStringLiteral("%1 cannot be written.").arg(outputPath));
    }
    // The rename is a change to the folder, so the folder is synced too; otherwise a power cut
    // could undo it.
    flushToDisk(output.absolutePath(), O_RDONLY | O_DIRECTORY);
}

} // namespace quillmarch::linux_host
