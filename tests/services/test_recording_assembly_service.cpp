/*
 * Tests how RecordingAssemblyService turns sealed segment files into one final audio file and
 * later deletes the local files. Most tests build the same chain: a temporary data home, a
 * HostMessenger, a FakeHost answering on it, a NativeRecorderBridge, and the service on top. The
 * fake host records the calls it receives, so a test can tell a fresh assembly from a result taken
 * from the manifest or from the file on disk. Expected sizes and digests are worked out here from
 * the segment bytes and compared with what the service reports.
 */
#include "platform/errors.h"
#include "platform/host_messenger.h"
#include "platform/recording_folder.h"
#include "services/host_channels.h"
#include "services/native_recorder_bridge.h"
#include "services/recording_assembly_service.h"
#include "support/coro.h"
#include "support/fake_host.h"
#include "support/temporary_data_home.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace quillmarch;
using namespace quillmarch::testing;

namespace {

// Gives 64 lower-case hex digits, the form the service's digests are compared in. It hashes bytes
// in memory, independently of sha256OfFile, which reads from disk.
QString sha256Hex(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A file that cannot be opened gives the same empty result as an empty file, so callers compare
// with content that is known not to be empty.
QByteArray readAll(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Creates the parent folders first, which lets a test write into a recording's folder that does
// not exist yet. Existing content is truncated, and a short write fails the test.
void writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Leaves the assembled path, size and digest unset. With no stored path the service has nothing to
// reuse and must ask the host, so tests of the stored cases set those fields themselves.
RecordingManifest manifestWithId(const QString &id) {
    RecordingManifest manifest;
    manifest.id = id;
    manifest.campaignId = QStringLiteral("campaign-1");
    manifest.status = RecordingStatus::preparingUpload;
    return manifest;
}

} // namespace

class RecordingAssemblyServiceTest : public QObject {
    Q_OBJECT

    // Three sealed segment files in the folder of recording "rec-1", in index order, each with distinct
    // bytes.
    QList<RecordingSegment> writeSegments(const QString &directory, int count = 3) {
        QList<RecordingSegment> segments;
        for (int index = 0; index < count; ++index) {
            RecordingSegment segment;
            segment.recordingId = QStringLiteral("rec-1");
            segment.segmentIndex = index;
            segment.filePath = QDir(directory).filePath(QStringLiteral("segment_%1.m4a").arg(index));
            // Both length and letter depend on the index: segment 0 is "segment-0" and 1000 times
            // 'a', 1009 bytes, then 1010 bytes with 'b' and 1011 with 'c'. A swapped or missing
            // segment therefore changes the joined digest.
            const QByteArray bytes =
                QByteArray("segment-") + QByteArray::number(index) + QByteArray(1000 + index, 'a' + index);
            writeFile(segment.filePath, bytes);
            segment.byteLength = bytes.size();
            segment.sha256 = sha256Hex(bytes);
            segments.append(segment);
        }
        return segments;
    }

    // Concatenates in list order, with nothing between the parts. This is the content expected of
    // an assembled file, read back from disk rather than kept from writeSegments().
    QByteArray joined(const QList<RecordingSegment> &segments) {
        QByteArray all;
        for (const RecordingSegment &segment : segments)
            all += readAll(segment.filePath);
        return all;
    }

private Q_SLOTS:
    // The host is ready to assemble, so the empty call list shows that the service itself refuses
    // an empty segment list before it reaches the bridge.
    void noSegmentsFailsWithoutCallingTheHost() {
        HostMessenger messenger;
        FakeHost host(messenger);
        host.joinSegmentsOnAssembly();
        NativeRecorderBridge bridge(messenger);
        RecordingAssemblyService assembly(bridge);

        QCOMPARE(failureText(assembly.prepareFinalAudio(manifestWithId(QStringLiteral("rec-1")), {})),
                 QStringLiteral("Bad state: Cannot assemble a recording with no sealed segments."));
        QVERIFY(host.calls().isEmpty());
    }

    void assemblesInTheRecordingsFolderInDatabaseOrder() {
        // Declared first and so destroyed last: the temporary folder outlives the host, the bridge
        // and the service that work in it.
        const TemporaryDataHome scratch;
        const QString directory = recordingFolderPath(QStringLiteral("rec-1"));
        HostMessenger messenger;
        FakeHost host(messenger);
        host.joinSegmentsOnAssembly();
        NativeRecorderBridge bridge(messenger);
        RecordingAssemblyService assembly(bridge);
        const QList<RecordingSegment> segments = writeSegments(directory);

        const PreparedFinalAudio prepared =
            await(assembly.prepareFinalAudio(manifestWithId(QStringLiteral("rec-1")), segments));

        // The output goes beside the segments under a fixed name. The host must get this path and
        // the segment paths in the order of the list passed in.
        const QString outputPath = QDir(directory).filePath(QStringLiteral("assembled.m4a"));
        const QList<HostCall> calls = host.callsTo(QStringLiteral("assembleRecording"));
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].argument(QStringLiteral("outputPath")).toString(), outputPath);
        QCOMPARE(calls[0].argument(QStringLiteral("segmentPaths")).toStringList(),
                 (QStringList{segments[0].filePath, segments[1].filePath, segments[2].filePath}));

        // Size and digest must describe the file the host wrote, so they are checked against the
        // joined segments, 3030 bytes in all.
        const QByteArray expected = joined(segments);
        QCOMPARE(prepared.filePath, outputPath);
        QCOMPARE(prepared.byteLength, qint64(expected.size()));
        QCOMPARE(prepared.sha256, sha256Hex(expected));
        QCOMPARE(prepared.mimeType, QStringLiteral("audio/mp4"));
        QCOMPARE(readAll(outputPath), expected);
    }

    // When path, size and digest are all stored and the file exists, the service returns them
    // without measuring or calling the host.
    void storedAssemblyIsTrustedAsItIs() {
        const TemporaryDataHome scratch;
        const QString directory = recordingFolderPath(QStringLiteral("rec-1"));
        HostMessenger messenger;
        FakeHost host(messenger);
        host.joinSegmentsOnAssembly();
        NativeRecorderBridge bridge(messenger);
        RecordingAssemblyService assembly(bridge);
        const QList<RecordingSegment> segments = writeSegments(directory);
        const QString storedPath = QDir(directory).filePath(QStringLiteral("assembled.m4a"));
        // The file changed since it was measured; the stored description still wins.
        writeFile(storedPath, QByteArray("changed since"));

        RecordingManifest manifest = manifestWithId(QStringLiteral("rec-1"));
        manifest.assembledFilePath = storedPath;
        // Neither value fits the 13 bytes just written, so a result carrying them can have come
        // from nowhere but the manifest.
        manifest.assembledByteLength = 4242;
        manifest.assembledSha256 = QString(64, QLatin1Char('e'));

        const PreparedFinalAudio prepared = await(assembly.prepareFinalAudio(manifest, segments));
        // The extra parentheses keep the commas of the braced initialiser from being read as
        // further macro arguments.
        QCOMPARE(prepared, (PreparedFinalAudio{storedPath, 4242, QString(64, QLatin1Char('e')),
                                               QStringLiteral("audio/mp4")}));
        QVERIFY(host.calls().isEmpty());
    }

    // With a path but no size or digest, the service keeps the file and fills the gaps by reading
    // it: "the final audio" is 15 bytes. The name final.m4a differs from the usual output name, so
    // the stored path must have been used.
    void storedPathWithoutSizeOrDigestMeasuresTheFile() {
        const TemporaryDataHome scratch;
        HostMessenger messenger;
        FakeHost host(messenger);
        host.joinSegmentsOnAssembly();
        NativeRecorderBridge bridge(messenger);
        RecordingAssemblyService assembly(bridge);
        const QList<RecordingSegment> segments = writeSegments(recordingFolderPath(QStringLiteral("rec-1")));
        const QString storedPath =
            QDir(recordingFolderPath(QStringLiteral("rec-1"))).filePath(QStringLiteral("final.m4a"));
        writeFile(storedPath, QByteArray("the final audio"));

        RecordingManifest manifest = manifestWithId(QStringLiteral("rec-1"));
        manifest.assembledFilePath = storedPath;
        const PreparedFinalAudio prepared = await(assembly.prepareFinalAudio(manifest, segments));
        QCOMPARE(prepared.filePath, storedPath);
        QCOMPARE(prepared.byteLength, qint64(15));
        QCOMPARE(prepared.sha256, sha256Hex("the final audio"));
        QVERIFY(host.calls().isEmpty());
    }

    // The stored size and digest count for nothing once the file is gone. Here earlier.m4a is
    // never written, so the service assembles again and returns assembled.m4a with a newly
    // measured digest and not the stored zeros.
    void storedPathWithoutFileAssemblesAgain() {
        const TemporaryDataHome scratch;
        const QString directory = recordingFolderPath(QStringLiteral("rec-1"));
        HostMessenger messenger;
        FakeHost host(messenger);
        host.joinSegmentsOnAssembly();
        NativeRecorderBridge bridge(messenger);
        RecordingAssemblyService assembly(bridge);
        const QList<RecordingSegment> segments = writeSegments(directory);

        RecordingManifest manifest = manifestWithId(QStringLiteral("rec-1"));
        manifest.assembledFilePath =
            QDir(recordingFolderPath(QStringLiteral("rec-1"))).filePath(QStringLiteral("earlier.m4a"));
        manifest.assembledByteLength = 1;
        manifest.assembledSha256 = QString(64, QLatin1Char('0'));

        const PreparedFinalAudio prepared = await(assembly.prepareFinalAudio(manifest, segments));
        QCOMPARE(prepared.filePath, QDir(directory).filePath(QStringLiteral("assembled.m4a")));
        QCOMPARE(prepared.sha256, sha256Hex(joined(segments)));
        QCOMPARE(host.callsTo(QStringLiteral("assembleRecording")).size(), 1);
    }

    void hostFailuresPassThrough_data() {
        QTest::addColumn<bool>("missing");
        QTest::addColumn<QString>("expected");
        // A host with no handler for the method and a host that answers with an error are told
        // apart. The first becomes an unsupported operation, the second keeps the host's code and
        // message, as in "disk_full: No space left".
        QTest::newRow("host without assembly")
            << true
            << QStringLiteral("Unsupported operation: Native recorder assembly is not implemented on this "
                              "platform yet.");
        QTest::newRow("host error") << false << QStringLiteral("Platform error disk_full: No space left");
    }

    void hostFailuresPassThrough() {
        QFETCH(bool, missing);
        QFETCH(QString, expected);
        const TemporaryDataHome scratch;
        HostMessenger messenger;
        FakeHost host(messenger);
        // joinSegmentsOnAssembly() is not called in this test. The one method the service needs is
        // scripted to be absent or to fail, and the text must come through the bridge and the
        // service unchanged.
        if (missing)
            host.on(hostchannels::nativeRecorder, QStringLiteral("assembleRecording")).missing();
        else
            host.on(hostchannels::nativeRecorder, QStringLiteral("assembleRecording"))
                .fail(QStringLiteral("disk_full"), QStringLiteral("No space left"));
        NativeRecorderBridge bridge(messenger);
        RecordingAssemblyService assembly(bridge);
        const QList<RecordingSegment> segments = writeSegments(recordingFolderPath(QStringLiteral("rec-1")));

        QCOMPARE(failureText(assembly.prepareFinalAudio(manifestWithId(QStringLiteral("rec-1")), segments)),
                 expected);
    }

    // The service must look at the output after the host's reply, since a successful reply alone
    // does not prove that a file exists.
    void missingOutputFileIsAFileSystemError() {
        const TemporaryDataHome scratch;
        HostMessenger messenger;
        FakeHost host(messenger);
        // A host that claims success without writing anything.
        host.on(hostchannels::nativeRecorder, QStringLiteral("assembleRecording")).reply();
        NativeRecorderBridge bridge(messenger);
        RecordingAssemblyService assembly(bridge);
        const QList<RecordingSegment> segments = writeSegments(recordingFolderPath(QStringLiteral("rec-1")));

        const std::exception_ptr failure =
            awaitFailure(assembly.prepareFinalAudio(manifestWithId(QStringLiteral("rec-1")), segments));
        QVERIFY(failure);
        // The empty handler accepts a FileSystemError. An exception of another type is not caught
        // here and leaves the test function, so it cannot pass unnoticed.
        try {
            std::rethrow_exception(failure);
        } catch (const FileSystemError &) {
        }
    }

    void digestOfAFileLargerThanOneChunk() {
        const TemporaryDataHome scratch;
        const QString path = QDir(scratch.path()).filePath(QStringLiteral("big.m4a"));
        QByteArray bytes;
        // 3 MiB and 17 bytes: with a chunk of any power of two from 32 bytes to 1 MiB, the last
        // read is a short one of 17. The byte pattern repeats every 251 bytes, a prime, so it does
        // not line up with such chunks, and a skipped or repeated chunk changes the digest.
        for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i)
            bytes.append(char(i * 31 % 251));
        writeFile(path, bytes);
        QCOMPARE(sha256OfFile(path), sha256Hex(bytes));

        const QString empty = QDir(scratch.path()).filePath(QStringLiteral("empty.m4a"));
        writeFile(empty, {});
        // An empty file is valid input with a digest of its own. The expected value is spelled out
        // here, so this check does not depend on sha256Hex().
        QCOMPARE(sha256OfFile(empty),
                 QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
        // sha256OfFile is a plain call and not a task, so a missing file throws right here instead
        // of giving the digest of empty input.
        QVERIFY_THROWS_EXCEPTION(FileSystemError,
                                 sha256OfFile(QDir(scratch.path()).filePath(QStringLiteral("missing.m4a"))));
    }

    void deleteLeavesADirectoryThatHoldsOtherFiles() {
        const TemporaryDataHome scratch;
        const QString directory = recordingFolderPath(QStringLiteral("rec-1"));
        HostMessenger messenger;
        FakeHost host(messenger);
        host.joinSegmentsOnAssembly();
        NativeRecorderBridge bridge(messenger);
        RecordingAssemblyService assembly(bridge);
        const QList<RecordingSegment> segments = writeSegments(directory);
        RecordingManifest manifest = manifestWithId(QStringLiteral("rec-1"));
        // Assembles for real, so the path stored in the manifest names an existing file that the
        // deletion has to remove along with the segments.
        manifest.assembledFilePath = await(assembly.prepareFinalAudio(manifest, segments)).filePath;
        const QString unrelated = QDir(directory).filePath(QStringLiteral("notes.txt"));
        writeFile(unrelated, QByteArray("keep me"));

        await(assembly.deleteLocalArtifacts(manifest, segments));

        // Deletion goes by what the manifest and the segment list name. The folder may go only
        // when nothing else is in it, so notes.txt keeps both itself and the folder.
        for (const RecordingSegment &segment : segments)
            QVERIFY(!QFile::exists(segment.filePath));
        QVERIFY(!QFile::exists(*manifest.assembledFilePath));
        QVERIFY(QFile::exists(unrelated));
        QVERIFY(QDir(directory).exists());
    }

    void deleteRemovesTheEmptiedDirectoryAndSkipsMissingFiles() {
        const TemporaryDataHome scratch;
        const QString directory = recordingFolderPath(QStringLiteral("rec-1"));
        HostMessenger messenger;
        FakeHost host(messenger);
        NativeRecorderBridge bridge(messenger);
        RecordingAssemblyService assembly(bridge);
        const QList<RecordingSegment> segments = writeSegments(directory);
        // One segment is already missing before the deletion starts, as after an earlier deletion
        // that was cut short. The rest must still be removed.
        QVERIFY(QFile::remove(segments[1].filePath));
        RecordingManifest manifest = manifestWithId(QStringLiteral("rec-1"));
        // Recorded, but the file is already gone.
        manifest.assembledFilePath = QDir(directory).filePath(QStringLiteral("assembled.m4a"));
        // What a join killed part-way leaves behind does not keep the directory alive.
        writeFile(QDir(directory).filePath(QStringLiteral(".assembled.m4a.4242.partial")), "half a join");
        writeFile(QDir(directory).filePath(QStringLiteral(".assembled.m4a.4242.moov")), "scratch");

        await(assembly.deleteLocalArtifacts(manifest, segments));

        // The recording's folder is gone, but the removal must stop there and not climb up to the
        // data home.
        QVERIFY(!QDir(directory).exists());
        QVERIFY(QDir(scratch.path()).exists());
    }
};

QTEST_GUILESS_MAIN(RecordingAssemblyServiceTest)
#include "test_recording_assembly_service.moc"
