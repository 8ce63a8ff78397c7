// Crash recovery of the open segment on crafted files: the box walk on hostile bytes, the readable audio
// kept whatever follows it, links never followed, and the work stopping when the app exits.
#include "host_test_support.h"
#include "linux_host/mp4_box_walk.h"
#include "linux_host/segment_recovery.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace quillmarch;
using namespace quillmarch::testing;
using namespace quillmarch::linux_host;

namespace {

QByteArray box(const char *type, qsizetype payload = 0) {
    QByteArray bytes(4, '\0');
    qToBigEndian<quint32>(quint32(8 + payload), bytes.data());
    return bytes + QByteArray(type, 4) + QByteArray(payload, '\x5a');
}

// A box header with a 64-bit size, and `payload` bytes after it.
QByteArray largeBox(const char *type, quint64 size, qsizetype payload = 0) {
    QByteArray bytes(16, '\0');
    qToBigEndian<quint32>(1, bytes.data());
    bytes.replace(4, 4, QByteArray(type, 4));
    qToBigEndian<quint64>(size, bytes.data() + 8);
    return bytes + QByteArray(payload, '\x5a');
}

QByteArray header32(quint32 size, const char *type) {
    QByteArray bytes(4, '\0');
    qToBigEndian<quint32>(size, bytes.data());
    return bytes + QByteArray(type, 4);
}

void writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString segmentName(int index) {
    return QStringLiteral("segment-%1.m4a").arg(index, 5, 10, QLatin1Char('0'));
}

// What a person would notice of a file: its bytes and its last write.
struct Snapshot {
    QByteArray bytes;
    QDateTime lastWrite;
    bool operator==(const Snapshot &) const = default;
};

Snapshot snapshot(const QString &path) {
    return {readFile(path), QFileInfo(path).lastModified()};
}

} // namespace

class SegmentRecoveryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Real AAC audio written as fragments, as the muxer writes the open segment, cut at the end of its last
    // index: what a crash leaves when the torn part is gone.
    void initTestCase() {
        QVERIFY(m_fixtures.isValid());
        const QString written = m_fixtures.filePath(QStringLiteral("fragmented.m4a"));
        ensureGStreamer();
        GError *raw = nullptr;
        const ElementPtr pipeline(gst_parse_launch(
            "audiotestsrc num-buffers=130 samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=1 ! "
            "voaacenc ! mp4mux fragment-duration=1000 streamable=true ! filesink name=file",
            &raw));
        const ErrorPtr error(raw);
        QVERIFY(pipeline && !error);
        const ElementPtr file(gst_bin_get_by_name(GST_BIN(pipeline.get()), "file"));
        g_object_set(file.get(), "location", QFile::encodeName(written).constData(), nullptr);
        gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
        const BusPtr bus(gst_element_get_bus(pipeline.get()));
        const MessagePtr message(gst_bus_timed_pop_filtered(
            bus.get(), 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        QVERIFY(message && GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_EOS);

        const QByteArray whole = readFile(written);
        qint64 offset = 0;
        qint64 lastIndexEnd = 0;
        while (offset + 8 <= whole.size()) {
            const qint64 size = qFromBigEndian<quint32>(whole.constData() + offset);
            QVERIFY(size >= 8);
            const QByteArray type = whole.mid(offset + 4, 4);
            offset += size;
            if (type == "moov" || type == "moof")
                lastIndexEnd = offset;
        }
        m_audio = whole.left(lastIndexEnd);
        QVERIFY(m_audio.size() > 20'000);
        const QString check = m_fixtures.filePath(QStringLiteral("audio.m4a"));
        writeFile(check, m_audio);
        QVERIFY(readAudio(check).readable);
    }

    // The walk through a real file: how far it reads, how many boxes it counted, and whether it stopped at
    // one of its limits rather than at the end or at a torn box.
    void theBoxWalkIsSoundOnAnyBytes_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("readable");
        QTest::addColumn<qint64>("boxes");
        QTest::addColumn<bool>("stoppedAtLimit");

        const QByteArray start = box("ftyp", 8) + box("moov", 8);
        QTest::newRow("every box complete")
            << start + box("moof", 8) + box("mdat", 16) << qint64(72) << qint64(4) << false;
        QTest::newRow("data torn after an index")
            << start + box("moof", 8) + header32(100, "mdat") + QByteArray(10, 'x') << qint64(48) << qint64(3)
            << false;
        QTest::newRow("nothing indexed")
            << box("ftyp", 8) + header32(100, "mdat") << qint64(0) << qint64(1) << false;
        // offset + size overflowed here, and a negative length deleted the readable audio.
        QTest::newRow("64-bit size near 2^63 on an index")
            << start + largeBox("moof", 0x7ffffffffffffff8ULL, 16) << qint64(32) << qint64(2) << false;
        QTest::newRow("64-bit size 2^63")
            << start + largeBox("mdat", 0x8000000000000000ULL, 16) << qint64(32) << qint64(2) << false;
        QTest::newRow("64-bit size 2^64 - 1")
            << start + largeBox("moof", 0xffffffffffffffffULL, 16) << qint64(32) << qint64(2) << false;
        QTest::newRow("64-bit size smaller than its header")
            << start + largeBox("moof", 8, 16) << qint64(32) << qint64(2) << false;
        QTest::newRow("64-bit header cut short")
            << start + QByteArray::fromHex("000000016d6f6f660000") << qint64(32) << qint64(2) << false;
        QTest::newRow("32-bit size smaller than its header")
            << start + header32(4, "moof") + QByteArray(16, 'x') << qint64(32) << qint64(2) << false;
        QTest::newRow("size zero: a box still being written")
            << start + header32(0, "mdat") + QByteArray(40, 'x') << qint64(32) << qint64(2) << false;
        QTest::newRow("a 64-bit size that fits")
            << start + largeBox("moof", 24, 8) << qint64(56) << qint64(3) << false;

        // 64 MiB of 8-byte boxes after the index: the walk gives up after a fixed run of boxes without an
        // index, having looked at a handful of the eight million.
        QByteArray flood = box("moov");
        flood += box("free").repeated(8 * 1024 * 1024);
        QTest::newRow("64 MiB of tiny boxes")
            << flood << qint64(8) << qint64(1 + kMaxBoxesWithoutIndex) << true;
        // Tiny index boxes: the overall limit stops the walk, and what it read is kept.
        QTest::newRow("a flood of tiny index boxes")
            << box("moof").repeated(kMaxBoxesWalked + 1000) << qint64(8 * kMaxBoxesWalked)
            << qint64(kMaxBoxesWalked) << true;
        QTest::newRow("exactly as many boxes as allowed")
            << box("moof").repeated(kMaxBoxesWalked) << qint64(8 * kMaxBoxesWalked) << qint64(kMaxBoxesWalked)
            << false;
        // The headers of the next boxes start a few bytes before the end of the first block read.
        const qint64 straddle = kBoxWalkBlockBytes - 8 - 4;
        QTest::newRow("a header across the block boundary")
            << box("moov") + box("mdat", straddle - 8) + largeBox("moof", 24, 8) + box("mdat", 3)
            << qint64(8 + straddle + 24 + 11) << qint64(4) << false;
    }

    void theBoxWalkIsSoundOnAnyBytes() {
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, readable);
        QFETCH(qint64, boxes);
        QFETCH(bool, stoppedAtLimit);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("crafted.m4a"));
        writeFile(path, bytes);
        const Mp4BoxWalk walk = walkMp4File(path);
        QVERIFY(!walk.readFailed);
        QCOMPARE(walk.readableLength, readable);
        QCOMPARE(walk.boxesWalked, boxes);
        QCOMPARE(walk.stoppedAtLimit, stoppedAtLimit);
    }

    // The fuzz target's seed inputs and whatever it found, kept as files (see the README on running it).
    void theFuzzCorpusWalksCleanly() {
        const QDir fixtures(QStringLiteral(QUILLMARCH_SOURCE_DIR "/tests/hosts/fixtures/mp4_box_walk"));
        const QStringList names = fixtures.entryList(QDir::Files);
        QVERIFY(!names.isEmpty());
        for (const QString &name : names) {
            const Mp4BoxWalk walk = walkMp4File(fixtures.filePath(name));
            QVERIFY2(!walk.readFailed, qPrintable(name));
            QVERIFY2(walk.readableLength >= 0 &&
                         walk.readableLength <= QFileInfo(fixtures.filePath(name)).size(),
                     qPrintable(name));
            QVERIFY2(walk.boxesWalked <= kMaxBoxesWalked, qPrintable(name));
        }
    }

    // Whatever follows the readable audio of the open segment, recovery cuts exactly that off and keeps
    // the audio, described as a sealed segment.
    void recoveryKeepsTheReadableAudioWhateverFollowsIt_data() {
        QTest::addColumn<QByteArray>("tail");
        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("64-bit size near 2^63 on an index") << largeBox("moof", 0x7ffffffffffffff8ULL, 32);
        QTest::newRow("64-bit size 2^64 - 1") << largeBox("mdat", 0xffffffffffffffffULL, 32);
        QTest::newRow("a size past the end") << header32(0x7fffffff, "mdat") + QByteArray(100, 'x');
        QTest::newRow("size zero") << header32(0, "mdat") + QByteArray(100, 'x');
        QTest::newRow("a flood of tiny boxes") << box("free").repeated(128 * 1024);
        QTest::newRow("a header cut short") << QByteArray::fromHex("0000001c6d6f");
    }

    void recoveryKeepsTheReadableAudioWhateverFollowsIt() {
        QFETCH(QByteArray, tail);
        QTemporaryDir folder;
        const QString recording = folder.filePath(QStringLiteral("rec-torn"));
        QVERIFY(QDir().mkpath(recording));
        const QString open = QDir(recording).filePath(segmentName(3));
        writeFile(open, m_audio + tail);

        const QList<QVariantMap> recovered = recoverUnsealedSegments(recording, 3);
        QCOMPARE(recovered.size(), 1);
        const QVariantMap segment = recovered.first();
        QCOMPARE(segment.value(QStringLiteral("index")).toLongLong(), 3);
        QCOMPARE(segment.value(QStringLiteral("path")).toString(), open);
        QCOMPARE(readFile(open), m_audio);
        QCOMPARE(segment.value(QStringLiteral("byteLength")).toLongLong(), qint64(m_audio.size()));
        QCOMPARE(segment.value(QStringLiteral("sha256")).toString(), fileSha256(open));
        QVERIFY(segment.value(QStringLiteral("durationMs")).toLongLong() > 1000);
    }

    // Nothing is read, cut or removed through a symbolic link, nor through anything but a regular file:
    // the files the links name keep their bytes and their last write, and the recorder's own segment next
    // to them is still recovered.
    void recoveryNeverFollowsALink_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("open segment linked to a file outside") << QStringLiteral("file outside");
        QTest::newRow("open segment linked to a file in the folder") << QStringLiteral("file inside");
        QTest::newRow("open segment linked to a folder outside") << QStringLiteral("folder outside");
        QTest::newRow("open segment is a pipe") << QStringLiteral("pipe");
    }

    void recoveryNeverFollowsALink() {
        QFETCH(QString, kind);
        QTemporaryDir home;
        const QString recording = home.filePath(QStringLiteral("recordings/rec-linked"));
        const QString outside = home.filePath(QStringLiteral("Music"));
        QVERIFY(QDir().mkpath(recording));
        QVERIFY(QDir().mkpath(outside));
        // A torn file that recovery would cut, and one with nothing readable that it would remove.
        const QString song = QDir(outside).filePath(QStringLiteral("song.m4a"));
        writeFile(song, m_audio + QByteArray(31, 'x'));
        const QString notes = QDir(outside).filePath(QStringLiteral("notes.m4a"));
        writeFile(notes, QByteArray("not audio at all"));
        const QString inside = QDir(recording).filePath(QStringLiteral("keep.m4a"));
        writeFile(inside, m_audio + QByteArray(31, 'x'));
        const Snapshot songBefore = snapshot(song);
        const Snapshot notesBefore = snapshot(notes);
        const Snapshot insideBefore = snapshot(inside);

        const QString linked = QDir(recording).filePath(segmentName(1));
        const QByteArray native = QFile::encodeName(linked);
        if (kind == QLatin1String("file outside"))
            QVERIFY(QFile::link(song, linked));
        else if (kind == QLatin1String("file inside"))
            QVERIFY(QFile::link(inside, linked));
        else if (kind == QLatin1String("folder outside"))
            QVERIFY(QFile::link(outside, linked));
        else
            QCOMPARE(::mkfifo(native.constData(), 0600), 0);
        // The recorder's own open segment, after the odd entry.
        const QString own = QDir(recording).filePath(segmentName(2));
        writeFile(own, m_audio + QByteArray(31, 'x'));

        const QList<QVariantMap> recovered = recoverUnsealedSegments(recording, 1);
        QCOMPARE(recovered.size(), 1);
        QCOMPARE(recovered.first().value(QStringLiteral("path")).toString(), own);
        QCOMPARE(readFile(own), m_audio);

        QVERIFY(snapshot(song) == songBefore);
        QVERIFY(snapshot(notes) == notesBefore);
        QVERIFY(snapshot(inside) == insideBefore);
        QCOMPARE(QDir(outside).entryList(QDir::Files, QDir::Name),
                 QStringList({QStringLiteral("notes.m4a"), QStringLiteral("song.m4a")}));
        struct stat entry {};
        QCOMPARE(::lstat(native.constData(), &entry), 0);
        QVERIFY(kind == QLatin1String("pipe") ? S_ISFIFO(entry.st_mode) : S_ISLNK(entry.st_mode));
    }

    // A recording folder that is itself a link is refused outright: nothing in the folder it names is
    // read, cut or removed, and the caller learns why.
    void aLinkedRecordingFolderIsRefused() {
        QTemporaryDir home;
        QVERIFY(QDir().mkpath(home.filePath(QStringLiteral("recordings"))));
        const QString projects = home.filePath(QStringLiteral("Projects"));
        QVERIFY(QDir().mkpath(projects));
        const QString torn = QDir(projects).filePath(segmentName(0));
        writeFile(torn, m_audio + QByteArray(31, 'x'));
        const QString unreadable = QDir(projects).filePath(segmentName(1));
        writeFile(unreadable, QByteArray("plans"));
        const Snapshot tornBefore = snapshot(torn);
        const Snapshot unreadableBefore = snapshot(unreadable);
        const QString recording = home.filePath(QStringLiteral("recordings/rec-linked"));
        QVERIFY(QFile::link(projects, recording));

        QString failure;
        try {
            recoverUnsealedSegments(recording, 0);
        } catch (const FileSystemError &error) {
            failure = error.text();
        }
        QVERIFY2(failure.contains(QStringLiteral("symbolic link")), qPrintable(failure));
        QVERIFY(snapshot(torn) == tornBefore);
        QVERIFY(snapshot(unreadable) == unreadableBefore);
        QVERIFY(QFileInfo(recording).isSymLink());
    }

    // Once the app is exiting, recovery stops before it changes the next file, so the exit is never held
    // up by it, and it says so rather than reporting "nothing readable".
    void recoveryStopsWhenTheAppExits() {
        QTemporaryDir folder;
        const QString recording = folder.filePath(QStringLiteral("rec-exiting"));
        QVERIFY(QDir().mkpath(recording));
        const QString open = QDir(recording).filePath(segmentName(0));
        writeFile(open, m_audio + QByteArray(31, 'x'));
        const Snapshot before = snapshot(open);
        const std::atomic_bool exiting{true};
        QString code;
        try {
            recoverUnsealedSegments(recording, 0, &exiting);
        } catch (const PlatformError &error) {
            code = error.code();
        }
        QCOMPARE(code, QStringLiteral("CANCELLED"));
        QVERIFY(snapshot(open) == before);
    }

private:
    QTemporaryDir m_fixtures;
    QByteArray m_audio;
};

QTEST_GUILESS_MAIN(SegmentRecoveryTest)
#include "test_segment_recovery.moc"
