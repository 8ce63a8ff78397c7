/*
 * Checks the recorder channel's assembleRecording, which joins recorded segments into one MP4
 * file, by reading back the frames, the duration and the box order of the result. initTestCase
 * makes one short recording through the same channel, and later cases take their segments and
 * their output folder from it, so they must leave those files in place and the folder tidy.
 * Several failure cases pass a bad segment or lower a process limit, then look at the error code
 * and at what is left on disk. Two cases bring their own input: one reads the fixture indexes
 * directly, the other joins 600 generated segments.
 */
#include "host_test_support.h"
#include "linux_host/mp4_segment_index.h"
#include "linux_host/recorder_channel.h"
#include "platform/unique_descriptor.h"
#include "support/temporary_data_home.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <csignal>
#include <cstring>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quillmarch;
using namespace quillmarch::linux_host;
using namespace quillmarch::testing;

namespace {
const QString recorder = QString::fromLatin1(recorderChannelName);
// One AAC frame carries 1024 samples, so at 48000 Hz it lasts 1024 * 1000 / 48000, about 21.33 ms.
// It is the tolerance for the durations compared below.
constexpr double aacFrameMs = 1024.0 * 1000.0 / 48000.0;

// Lowers one of this process's soft limits for as long as it lives.
class SoftLimit {
public:
    SoftLimit(int resource, rlim_t value)
        : m_resource(resource) {
        getrlimit(m_resource, &m_previous);
        rlimit lowered = m_previous;
        // Only the soft limit changes. The hard limit keeps its previous value, which is what lets
        // an unprivileged process raise the soft one again in the destructor.
        lowered.rlim_cur = value;
        // A refusal is only recorded here. Callers check isSet first, or a case could pass without
        // its limit ever having been in force.
        m_set = setrlimit(m_resource, &lowered) == 0;
    }
    ~SoftLimit() { setrlimit(m_resource, &m_previous); }
    // A copy would restore the limit at its own end, while the first object was still meant to
    // hold it down.
    SoftLimit(const SoftLimit &) = delete;
    SoftLimit &operator=(const SoftLimit &) = delete;
    bool isSet() const { return m_set; }

private:
    int m_resource;
    rlimit m_previous{};
    bool m_set = false;
};

// The lowest descriptor number not in use: a limit of open files at that number leaves none to spare.
rlim_t lowestFreeDescriptor() {
    // dup returns the lowest free number, and closing it frees that number again. The limit on
    // open files is one above the highest number allowed: if the probe gets 9, a limit of 9
    // permits 0 to 8, and the next open fails.
    const int probe = ::dup(STDERR_FILENO);
    ::close(probe);
    return rlim_t(probe);
}

QStringList hiddenFilesIn(const QString &folder) {
    // Names starting with a dot are listed only when QDir::Hidden is given. QDir::Files keeps the
    // "." and ".." entries out, so an empty list does mean that no hidden file is there.
    return QDir(folder).entryList({QStringLiteral(".*")}, QDir::Files | QDir::Hidden);
}

// AddressSanitizer reserves terabytes of address space for its shadow: no cap on it can hold.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ADDRESS_SANITIZER
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ADDRESS_SANITIZER
#endif

// The address space this process has mapped, in bytes (unused where no cap can hold).
[[maybe_unused]] rlim_t addressSpaceInUse() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The line reads like "VmSize:   123456 kB". Dropping the seven characters of the label
        // and taking the first word leaves 123456, which times 1024 gives bytes. A result of 0
        // means the figure could not be read.
        if (line.startsWith("VmSize:"))
            return rlim_t(line.mid(7).trimmed().split(' ').first().toULongLong()) * 1024;
    }
    return 0;
}

const QString indexFixtures = QStringLiteral(QUILLMARCH_SOURCE_DIR "/tests/hosts/fixtures/mp4_segment_index");
} // namespace

class LinuxAssemblyTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TemporaryDataHome> m_home;
    std::unique_ptr<HostMessenger> m_messenger;
    std::unique_ptr<RecorderChannel> m_channel;
    // Parallel lists: m_contents.at(i) is what was read from m_segments.at(i). Both are filled
    // once in initTestCase and only read afterwards.
    QStringList m_segments;
    QList<AudioContents> m_contents;

    // For joins that are expected to succeed; cases that expect a refusal call hostErrorCode
    // instead, to get at the code and the message.
    void assemble(const QStringList &segments, const QString &output) {
        callHost(
            *m_messenger, recorder, QStringLiteral("assembleRecording"),
            QVariantMap{{QStringLiteral("segmentPaths"), segments}, {QStringLiteral("outputPath"), output}});
    }

    // Places the file beside the first segment, so a listing of that folder also shows scratch
    // files left by a join. Needs at least one segment, which initTestCase verifies; when that
    // fails, Qt Test runs none of the cases.
    QString outputPath(const QString &name) const {
        return QFileInfo(m_segments.first()).dir().filePath(name);
    }

private Q_SLOTS:
    // One real recording of about three seconds in one-second segments, shared by the cases.
    void initTestCase() {
        // Both settings enter the environment before the channel is built, so they are in place
        // whenever it reads them.
        qputenv("QUILLMARCH_MIC_SOURCE", "test-tone");
        qputenv("QUILLMARCH_SEGMENT_SECONDS", "1");
        m_home = std::make_unique<TemporaryDataHome>();
        m_messenger = std::make_unique<HostMessenger>();
        m_channel = std::make_unique<RecorderChannel>(*m_messenger);
        // Created before the recording starts, so that not even the first sealed segment is
        // missed.
        EventLog log(*m_messenger, QString::fromLatin1(recorderEventChannelName));
        callHost(*m_messenger, recorder, QStringLiteral("startRecording"),
                 QVariantMap{{QStringLiteral("recordingId"), QStringLiteral("rec-join")},
                             {QStringLiteral("captureMode"), QStringLiteral("MIC_ONLY")}});
        // 3200 ms at one second per segment leaves room for three full segments and a short last
        // one. qWait keeps the event loop turning meanwhile, which a plain sleep would not.
        QTest::qWait(3200);
        callHost(*m_messenger, recorder, QStringLiteral("stopRecording"));
        // The paths are gathered only after "stopped" has arrived, so that the segment sealed by
        // stopping is among them.
        QVERIFY(log.waitFor(QStringLiteral("stopped"), 10000));
        for (const QVariantMap &segment : log.ofType(QStringLiteral("segment_sealed")))
            m_segments.append(segment.value(QStringLiteral("path")).toString());
        // The join orders below use indexes up to 2, so fewer than three segments would put them
        // out of range.
        QVERIFY(m_segments.size() >= 3);
        for (const QString &segment : m_segments) {
            m_contents.append(readAudio(segment));
            QVERIFY(m_contents.last().readable);
        }
    }

    void cleanupTestCase() {
        // Taken down in reverse order of construction: the channel was built on the messenger, and
        // both worked inside the temporary data home.
        m_channel.reset();
        m_messenger.reset();
        m_home.reset();
    }

    void joinsTheGivenSegmentsInTheGivenOrderWithoutReencoding_data() {
        QTest::addColumn<QList<int>>("order");
        QTest::newRow("recorded order") << QList<int>{0, 1, 2};
        // Leaves out a segment and reverses the others, so a join that sorted by name or picked up
        // the whole folder would fail.
        QTest::newRow("another order") << QList<int>{2, 0};
        QTest::newRow("one segment") << QList<int>{1};
    }

    void joinsTheGivenSegmentsInTheGivenOrderWithoutReencoding() {
        QFETCH(QList<int>, order);
        QStringList segments;
        QList<QByteArray> expectedFrames;
        double expectedMs = 0;
        for (int index : order) {
            segments.append(m_segments.at(index));
            // Builds the expected result in the row's order: for {2, 0}, the frames of segment 2
            // followed by those of segment 0, and the sum of their two durations.
            expectedFrames += m_contents.at(index).frames;
            expectedMs += double(m_contents.at(index).declaredDurationMs);
        }
        const QString output = outputPath(QStringLiteral("assembled.m4a"));
        // All rows write to the same name, so without this a join that wrote nothing could pass on
        // the file of the row before.
        QFile::remove(output);
        assemble(segments, output);

        const AudioContents joined = readAudio(output);
        QVERIFY(joined.readable);
        QCOMPARE(joined.codec, QStringLiteral("audio/mpeg"));
        QCOMPARE(joined.sampleRate, 48000);
        QCOMPARE(joined.channels, 1);
        // The very same AAC frames, in the given order: nothing was encoded again.
        QCOMPARE(joined.frames.size(), expectedFrames.size());
        QVERIFY(joined.frames == expectedFrames);
        // Its duration is the sum of the segments' durations, within one AAC frame.
        QVERIFY2(std::abs(double(joined.declaredDurationMs) - expectedMs) <= aacFrameMs,
                 qPrintable(QStringLiteral("%1 vs %2").arg(joined.declaredDurationMs).arg(expectedMs)));
        // Fast start: the index comes before the audio.
        const QStringList boxes = topLevelBoxes(output);
        // indexOf gives -1 for a box that is absent. The first test keeps a missing "moov" from
        // counting as earlier than "mdat"; a missing "mdat" fails the second.
        QVERIFY2(boxes.indexOf(QStringLiteral("moov")) >= 0 &&
                     boxes.indexOf(QStringLiteral("moov")) < boxes.indexOf(QStringLiteral("mdat")),
                 qPrintable(boxes.join(QLatin1Char(' '))));
        // No scratch files are left beside it.
        QCOMPARE(QFileInfo(output).dir().entryList({QStringLiteral(".*")}, QDir::Files | QDir::Hidden),
                 QStringList());
    }

    // A join killed part-way, in an earlier process, left its hidden output and scratch file behind.
    void theNextJoinRemovesWhatAKilledJoinLeftBehind() {
        const QString output = outputPath(QStringLiteral("assembled.m4a"));
        const QDir folder = QFileInfo(output).dir();
        const QStringList stale{QStringLiteral(".assembled.m4a.99999.partial"),
                                QStringLiteral(".assembled.m4a.99999.moov")};
        // Shares the beginning of the stale names but has neither of their endings, so a cleanup
        // that matched on the beginning alone would wrongly take it.
        const QString unrelated = folder.filePath(QStringLiteral(".assembled.m4a.notes"));
        for (const QString &name : stale + QStringList{QStringLiteral(".assembled.m4a.notes")}) {
            QFile file(folder.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("half a join");
        }
        assemble({m_segments.at(0)}, output);
        for (const QString &name : stale)
            QVERIFY2(!folder.exists(name), qPrintable(name));
        // Removing succeeds only if the file is still there, so this proves that the join spared
        // it. It also clears the folder for later cases, which expect no hidden files in it.
        QVERIFY(QFile::remove(unrelated));
    }

    void aMissingOrUnreadableSegmentFailsNamingIt_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("contents");
        // The null byte array means that no file is written, so the path points at nothing.
        QTest::newRow("missing") << QStringLiteral("segment-00042.m4a") << QByteArray();
        QTest::newRow("not audio") << QStringLiteral("segment-00043.m4a")
                                   << QByteArray("this is not an MP4 file at all");
    }

    void aMissingOrUnreadableSegmentFailsNamingIt() {
        QFETCH(QString, name);
        QFETCH(QByteArray, contents);
        const QString broken = outputPath(name);
        if (!contents.isNull()) {
            QFile file(broken);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(contents);
        }
        const QString output = outputPath(QStringLiteral("broken.m4a"));
        QString message;
        const QString code =
            hostErrorCode(*m_messenger, recorder, QStringLiteral("assembleRecording"),
                          QVariantMap{{QStringLiteral("segmentPaths"), QStringList{m_segments.at(0), broken}},
                                      {QStringLiteral("outputPath"), output}},
                          &message);
        // Removed before the checks, because a failing check returns at once and would leave the
        // broken file in the shared folder.
        QFile::remove(broken);
        QCOMPARE(code, QStringLiteral("SEGMENT_UNREADABLE"));
        QVERIFY2(message.contains(broken), qPrintable(message));
        QVERIFY(!QFileInfo::exists(output));
    }

    // Segments whose index claims more frames or entries than its bytes, or the file's, can hold; made from
    // real segments with one count changed (tests/hosts/fixtures/mp4_segment_index). The join refuses each
    // before it reserves anything for the claim: under a cap of address space a little above what the
    // process uses, it still names the segment and what is wrong rather than running short of memory.
    void aSegmentWhoseIndexClaimsMoreThanItsBytesHoldFailsNamingIt_data() {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<int>("padding"); // bytes of a "free" box added at the end
        QTest::addColumn<QString>("reason");
        // 4294967295 is the largest 32-bit count. At 200 bytes each, the frames would take
        // 858993459000 bytes, against 2742 in the file. With one shared size the box has no entry
        // per frame, so only the file's size can refute the claim.
        QTest::newRow("stsz, a shared size")
            << QStringLiteral("claim-stsz-shared-size") << 0
            << QStringLiteral("Its \"stsz\" box claims 4294967295 frames of 200 "
                              "bytes, more than the file's 2742 bytes can hold.");
        // Here each frame has its own four-byte size in the box, so the claim would need
        // 17179869180 bytes of table and the box's own length refutes it.
        QTest::newRow("stsz, one size each")
            << QStringLiteral("claim-stsz-entries") << 0
            << QStringLiteral("Its \"stsz\" box claims 4294967295 frames, more than its 68 bytes can hold.");
        QTest::newRow("stts")
            << QStringLiteral("claim-stts-entries") << 0
            << QStringLiteral("Its \"stts\" box claims 4294967295 entries, more than its 24 bytes can hold.");
        QTest::newRow("stco")
            << QStringLiteral("claim-stco-entries") << 0
            << QStringLiteral("Its \"stco\" box claims 4294967295 entries, more than its 32 bytes can hold.");
        QTest::newRow("stsc")
            << QStringLiteral("claim-stsc-entries") << 0
            << QStringLiteral("Its \"stsc\" box claims 4294967295 entries, more than its 52 bytes can hold.");
        QTest::newRow("trun, fields for each frame")
            << QStringLiteral("claim-trun-entries") << 0
            << QStringLiteral("Its \"trun\" box claims 4294967295 frames, more than its 68 bytes can hold.");
        QTest::newRow("trun, no fields for each frame")
            << QStringLiteral("claim-trun-shared-size") << 0
            << QStringLiteral(
                   "Its \"trun\" box claims 4294967295 frames of 200 bytes, more than the file's 1905 "
                   "bytes can hold.");
        // Frames of zero bytes fit into a file of any size in any number, so a comparison with the
        // file's size could never refuse them.
        QTest::newRow("trun, frames of no bytes")
            << QStringLiteral("claim-trun-no-bytes") << 0
            << QStringLiteral("Its \"trun\" box claims 4294967295 frames of no bytes.");
        // With 600000 bytes added, the file is large enough for 524288 frames of one byte or more.
        // The refusal therefore has to come from the ceiling on the number of frames, not from the
        // file's size.
        QTest::newRow("trun, more frames than a segment holds")
            << QStringLiteral("claim-trun-many-frames") << 600000
            << QStringLiteral(
                   "Its index lists more than 524288 frames, more than a segment of the recorder holds.");
    }

    void aSegmentWhoseIndexClaimsMoreThanItsBytesHoldFailsNamingIt() {
        QFETCH(QString, fixture);
        QFETCH(int, padding);
        QFETCH(QString, reason);
        const QString broken = outputPath(QStringLiteral("segment-00077.m4a"));
        // QFile::copy does not overwrite, so a file left by an earlier row would make it fail.
        QFile::remove(broken);
        QVERIFY(QFile::copy(QDir(indexFixtures).filePath(fixture), broken));
        if (padding > 0) {
            QFile file(broken);
            QVERIFY(file.open(QIODevice::Append));
            // Four bytes are held open for the size, followed by the type. The size counts this
            // header as well: padding of 600000 gives 600008, written big-endian as MP4 requires.
            const QByteArray header = QByteArray::fromHex("00000000") + QByteArrayLiteral("free");
            QByteArray box = header + QByteArray(padding, '\0');
            qToBigEndian(quint32(box.size()), box.data());
            file.write(box);
        }
        const QString output = outputPath(QStringLiteral("claimed.m4a"));
        QString code;
        QString message;
        {
            // Optional, so that the cap can be left out under AddressSanitizer. The block ends it
            // right after the call, and the checks run with the normal limit again.
            std::optional<SoftLimit> cap;
#ifndef UNDER_ADDRESS_SANITIZER
            const rlim_t inUse = addressSpaceInUse();
            QVERIFY(inUse > 0);
            // Adds 256 * 1048576 = 268435456 bytes to what is mapped now. Reserving even four
            // bytes for each of 4294967295 claimed entries would take nearly 16 GiB and fail.
            cap.emplace(RLIMIT_AS, inUse + (rlim_t(256) << 20));
            QVERIFY(cap->isSet());
#endif
            code = hostErrorCode(
                *m_messenger, recorder, QStringLiteral("assembleRecording"),
                QVariantMap{{QStringLiteral("segmentPaths"), QStringList{m_segments.at(0), broken}},
                            {QStringLiteral("outputPath"), output}},
                &message);
        }
        QFile::remove(broken);
        QCOMPARE(code, QStringLiteral("SEGMENT_UNREADABLE"));
        // The whole message is compared, so running out of memory or a refusal for another reason
        // cannot pass for the expected one.
        QCOMPARE(message,
                 QStringLiteral("The segment file %1 is missing or unreadable. %2").arg(broken, reason));
        QVERIFY(!QFileInfo::exists(output));
        QCOMPARE(hiddenFilesIn(QFileInfo(output).absolutePath()), QStringList());
    }

    // The fuzz target's seed inputs and whatever it found, kept as files (see the README on running it):
    // each reads as an index within the file, or fails with a reason.
    void theIndexFuzzCorpusReadsCleanly() {
        const QDir fixtures(indexFixtures);
        const QStringList names = fixtures.entryList(QDir::Files);
        QVERIFY(!names.isEmpty());
        for (const QString &name : names) {
            const int fd =
                ::open(QFile::encodeName(fixtures.filePath(name)).constData(), O_RDONLY | O_CLOEXEC);
            QVERIFY2(fd >= 0, qPrintable(name));
            struct stat info {};
            ::fstat(fd, &info);
            try {
                const Mp4SegmentIndex index = readMp4SegmentIndex(readAtDescriptor(fd), info.st_size);
                QVERIFY2(!index.frames.empty() && qint64(index.frames.size()) <= kMostFramesPerSegment,
                         qPrintable(name));
                // A frame may end exactly at the end of the file but not beyond it: in a file of
                // 2742 bytes, offset 2500 with size 242 is just allowed.
                for (const Mp4Frame &frame : index.frames)
                    QVERIFY2(frame.size > 0 && frame.offset + frame.size <= quint64(info.st_size),
                             qPrintable(name));
            } catch (const Mp4IndexError &error) {
                // Only this exception type counts as a refusal. Any other, such as a failed
                // allocation, leaves the function uncaught and fails the test.
                QVERIFY2(std::strlen(error.what()) > 0, qPrintable(name));
            }
        }
    }

    // As many segments as a ten-hour session leaves (600 of a minute each), made a fifth of a second long so
    // that they are written in seconds. Joined with no more than 256 open files allowed: a join that opened
    // every segment at once would need several per segment.
    void joinsTenHoursOfSegmentsWithFewOpenFilesAllowed() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // 600 segments of 200 ms make two minutes of audio; what matters here is the number of
        // files, not their length.
        const QStringList segments = writeSegmentsFast(folder.path(), 600, 200);
        QCOMPARE(segments.size(), 600);
        QList<QByteArray> expectedFrames;
        for (const QString &segment : segments) {
            const AudioContents contents = readAudio(segment);
            QVERIFY2(contents.readable, qPrintable(segment));
            expectedFrames += contents.frames;
        }
        const QString output = folder.filePath(QStringLiteral("assembled.m4a"));
        {
            // Set only around the join, after the expected frames have been read. With 256
            // descriptors for 600 segments, even one held open per segment would be too many.
            const SoftLimit openFiles(RLIMIT_NOFILE, 256);
            QVERIFY(openFiles.isSet());
            assemble(segments, output);
        }

        const AudioContents joined = readAudio(output);
        QVERIFY(joined.readable);
        QCOMPARE(joined.frames.size(), expectedFrames.size());
        QVERIFY(joined.frames == expectedFrames);
        // Each frame has to decode to its full 1024 samples, so a loss at any of the joins would
        // show up here.
        QCOMPARE(joined.decodedSamples, qint64(expectedFrames.size()) * 1024);
        // Worked out from the number of frames and not by adding 600 declared durations, whose
        // small deviations could add up to more than the one frame allowed.
        const double expectedMs = double(expectedFrames.size()) * aacFrameMs;
        QVERIFY2(std::abs(double(joined.declaredDurationMs) - expectedMs) <= aacFrameMs,
                 qPrintable(QStringLiteral("%1 vs %2").arg(joined.declaredDurationMs).arg(expectedMs)));
        const QStringList boxes = topLevelBoxes(output);
        QCOMPARE(boxes,
                 (QStringList{QStringLiteral("ftyp"), QStringLiteral("moov"), QStringLiteral("mdat")}));
        QCOMPARE(hiddenFilesIn(folder.path()), QStringList());
    }

    // A join that cannot have what it needs says which resource it lacked, and leaves nothing behind.
    void aJoinThatLacksAResourceSaysWhich_data() {
        QTest::addColumn<int>("resource");
        QTest::addColumn<QString>("words");
        QTest::newRow("no file may be opened") << int(RLIMIT_NOFILE) << QStringLiteral("more open files");
        QTest::newRow("no file may grow past 4 KiB") << int(RLIMIT_FSIZE) << QStringLiteral("file size");
    }

    void aJoinThatLacksAResourceSaysWhich() {
        QFETCH(int, resource);
        QFETCH(QString, words);
        // Writing past the file size limit raises a signal that would end the test program.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        const QString output = outputPath(QStringLiteral("lacking.m4a"));
        QString code;
        QString message;
        {
            // The free descriptor is looked up right before the join, since anything opened in
            // between would move it. The 4096 bytes for the other row let the join begin writing
            // before it is stopped, so there can be a partial file to clear away.
            const SoftLimit limit(resource, resource == RLIMIT_NOFILE ? lowestFreeDescriptor() : 4096);
            QVERIFY(limit.isSet());
            code = hostErrorCode(*m_messenger, recorder, QStringLiteral("assembleRecording"),
                                 QVariantMap{{QStringLiteral("segmentPaths"), m_segments},
                                             {QStringLiteral("outputPath"), output}},
                                 &message);
        }
        // Put back only once the block has restored the limit, so no write can meet the low limit
        // and the signal's default action together.
        std::signal(SIGXFSZ, previousHandler);
        // The segments themselves are sound, so the code must not be SEGMENT_UNREADABLE even when
        // the limit keeps them from being opened.
        QCOMPARE(code, QStringLiteral("ASSEMBLY_FAILED"));
        QVERIFY2(message.contains(words), qPrintable(message));
        QVERIFY(!QFileInfo::exists(output));
        QCOMPARE(hiddenFilesIn(QFileInfo(output).absolutePath()), QStringList());
    }

    void nothingToJoinIsRefused() {
        // An empty list is refused as a bad argument, a different code from the one for a segment
        // that cannot be read.
        QCOMPARE(hostErrorCode(
                     *m_messenger, recorder, QStringLiteral("assembleRecording"),
                     QVariantMap{{QStringLiteral("segmentPaths"), QStringList{}},
                                 {QStringLiteral("outputPath"), outputPath(QStringLiteral("empty.m4a"))}}),
                 QStringLiteral("INVALID_ARGUMENT"));
    }
};

// Creates a QCoreApplication only: the cases need an event loop for waiting and for events, but no
// display.
QTEST_GUILESS_MAIN(LinuxAssemblyTest)
#include "test_linux_assembly.moc"
