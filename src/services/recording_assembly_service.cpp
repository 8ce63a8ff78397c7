#include "services/recording_assembly_service.h"

#include "platform/background.h"
#include "platform/errors.h"
#include "platform/recording_folder.h"
#include "services/native_recorder_bridge.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <openssl/evp.h>

#include <memory>
#include <unistd.h>
#include <vector>

namespace quillmarch {

namespace {

// Large enough that the per-call overhead disappears behind the hashing itself, small enough to keep the
// memory of a digest flat.
constexpr qint64 kDigestChunkBytes = 1024 * 1024;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

QString damagedText(const RecordingSegment &segment, const QString &what) {
    return QStringLiteral(
               "Segment %1 (%2) %3, so this recording was not uploaded. Every local file was kept.")
        .arg(segment.segmentIndex)
        .arg(segment.filePath, what);
}

QString segmentColumn(const RecordingSegment &segment) {
    return QStringLiteral("segment %1 path").arg(segment.segmentIndex);
}

const QString kAssembledColumn = QStringLiteral("assembled file path");

QString sha256OfDescriptor(int descriptor, const QString &filePath) {
    QFile file;
    if (!file.open(descriptor, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        throw FileSystemError(QStringLiteral("open"), filePath, file.errorString());
    }
    return sha256OfOpenFile(file, filePath);
}

qint64 sizeInFolder(const QString &recordingId, const QString &filePath) {
    const RecordingFolder folder(recordingId);
    const std::optional<QString> name = folder.fileNamed(filePath, kAssembledColumn);
    if (!name)
        throw FileSystemError(QStringLiteral("read the size of"), filePath, QStringLiteral("No such file"));
    return folder.sizeOf(*name);
}

} // namespace

void verifySealedSegments(const QString &recordingId, const QList<RecordingSegment> &segments) {
    const RecordingFolder folder(recordingId);
    // Every path is checked before any file is read: a row pointing elsewhere stops the upload whole.
    QStringList names;
    for (const RecordingSegment &segment : segments)
        names.append(folder.fileNamed(segment.filePath, segmentColumn(segment)).value_or(QString()));
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const RecordingSegment &segment = segments.at(i);
        const QString &name = names.at(i);
        if (name.isEmpty())
            throw DamagedSegmentError(damagedText(segment, QStringLiteral("is missing")));
        const qint64 size = folder.sizeOf(name);
        if (size != segment.byteLength) {
            throw DamagedSegmentError(damagedText(
                segment, QStringLiteral("has changed since it was recorded (%1 bytes instead of %2)")
                             .arg(size)
                             .arg(segment.byteLength)));
        }
        const QString digest = sha256OfDescriptor(folder.openForReading(name), folder.pathOf(name));
        if (digest.compare(segment.sha256, Qt::CaseInsensitive) != 0) {
            throw DamagedSegmentError(damagedText(
                segment, QStringLiteral("has changed since it was recorded (its SHA-256 digest differs)")));
        }
    }
}

void removeRecordingFiles(const QString &recordingId, const QList<RecordingSegment> &segments,
                          const std::optional<QString> &assembledFilePath) {
    // A row that names no file touches no folder, whatever its id.
    if (segments.isEmpty() && !assembledFilePath)
        return;
    const RecordingFolder folder(recordingId);
    // Every stored path is checked before the first deletion, so a damaged row deletes nothing at all.
    QStringList names;
    for (const RecordingSegment &segment : segments) {
        if (const std::optional<QString> name = folder.fileNamed(segment.filePath, segmentColumn(segment)))
            names.append(*name);
    }
    if (assembledFilePath) {
        if (const std::optional<QString> name = folder.fileNamed(*assembledFilePath, kAssembledColumn))
            names.append(*name);
    }
    for (const QString &name : std::as_const(names))
        folder.removeFile(name);
    for (const QString &name : staleAssemblyFiles(folder.fileNames()))
        folder.removeFile(name);
    // Only an empty folder goes: the host may have put other things there, and those are not ours to
    // remove.
    folder.removeIfEmpty();
}

QStringList staleAssemblyFiles(const QStringList &fileNames) {
    // The host writes the final file under a hidden name first (".assembled.m4a.<pid>.partial", with a
    // ".moov" scratch file beside it) and renames it when done; a join that was killed leaves them behind.
    static const QRegularExpression leftover(
        QStringLiteral("^\\.%1\\.\\d+\\.(partial|moov)$")
            .arg(QRegularExpression::escape(QString::fromLatin1(kAssembledFileName))));
    QStringList stale;
    for (const QString &name : fileNames) {
        if (leftover.match(name).hasMatch())
            stale.append(name);
    }
    return stale;
}

QString sha256OfFile(const QString &filePath) {
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw FileSystemError(QStringLiteral("open"), filePath, file.errorString());
    return sha256OfOpenFile(file, filePath);
}

QString sha256OfOpenFile(QFile &file, const QString &filePath) {
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw Error(QStringLiteral("Cannot start a SHA-256 digest."));

    std::vector<char> chunk(kDigestChunkBytes);
    for (;;) {
        const qint64 read = file.read(chunk.data(), kDigestChunkBytes);
        if (read < 0)
            throw FileSystemError(QStringLiteral("read"), filePath, file.errorString());
        if (read == 0)
            break;
        if (EVP_DigestUpdate(context.get(), chunk.data(), static_cast<size_t>(read)) != 1)
            throw Error(QStringLiteral("Cannot update a SHA-256 digest."));
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &digestLength) != 1)
        throw Error(QStringLiteral("Cannot finish a SHA-256 digest."));
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(digest), static_cast<qsizetype>(digestLength)).toHex());
}

RecordingAssemblyService::RecordingAssemblyService(NativeRecorderBridge &recorderBridge)
    : m_recorderBridge(recorderBridge) {}

QCoro::Task<PreparedFinalAudio>
RecordingAssemblyService::prepareFinalAudio(RecordingManifest manifest, QList<RecordingSegment> segments) {
    if (segments.isEmpty())
        throw StateError(QStringLiteral("Cannot assemble a recording with no sealed segments."));

    const QString recordingId = manifest.id;
    if (manifest.assembledFilePath) {
        const QString storedPath = *manifest.assembledFilePath;
        // The row names the file that goes out and is then deleted, so it is taken only from the
        // recording's own folder and never through a link.
        auto check = [recordingId, storedPath] {
            const RecordingFolder folder(recordingId);
            const std::optional<QString> name = folder.fileNamed(storedPath, kAssembledColumn);
            return name ? std::optional<QString>(folder.pathOf(*name)) : std::nullopt;
        };
        const std::optional<QString> confined = co_await runOffEventLoop(std::move(check));
        if (confined) {
            PreparedFinalAudio prepared;
            prepared.filePath = *confined;
            if (manifest.assembledByteLength)
                prepared.byteLength = *manifest.assembledByteLength;
            else {
                auto measure = [recordingId, storedPath] { return sizeInFolder(recordingId, storedPath); };
                prepared.byteLength = co_await runOffEventLoop(std::move(measure));
            }
            if (manifest.assembledSha256)
                prepared.sha256 = *manifest.assembledSha256;
            else
                prepared.sha256 = co_await computeSha256(recordingId, storedPath);
            co_return prepared;
        }
    }

    // Damaged audio must never replace the good copy at the service: the local files go once it holds the
    // upload, so a segment that changed or vanished since it was sealed stops the upload here.
    auto verify = [recordingId, segments] { verifySealedSegments(recordingId, segments); };
    co_await runOffEventLoop(std::move(verify));

    const QString outputPath =
        QDir(recordingFolderPath(recordingId)).filePath(QString::fromLatin1(kAssembledFileName));
    QStringList segmentPaths;
    segmentPaths.reserve(segments.size());
    for (const RecordingSegment &segment : segments)
        segmentPaths.append(segment.filePath);
    co_await m_recorderBridge.assembleRecording(outputPath, segmentPaths);

    PreparedFinalAudio prepared;
    prepared.filePath = outputPath;
    auto measure = [recordingId, outputPath] { return sizeInFolder(recordingId, outputPath); };
    prepared.byteLength = co_await runOffEventLoop(std::move(measure));
    prepared.sha256 = co_await computeSha256(recordingId, outputPath);
    co_return prepared;
}

QCoro::Task<void> RecordingAssemblyService::deleteLocalArtifacts(RecordingManifest manifest,
                                                                 QList<RecordingSegment> segments) {
    auto removeAll = [recordingId = manifest.id, segments, assembled = manifest.assembledFilePath] {
        removeRecordingFiles(recordingId, segments, assembled);
    };
    co_await runOffEventLoop(std::move(removeAll));
}

QCoro::Task<QString> RecordingAssemblyService::computeSha256(QString recordingId, QString filePath) {
    auto digest = [recordingId, filePath] {
        const RecordingFolder folder(recordingId);
        const std::optional<QString> name = folder.fileNamed(filePath, kAssembledColumn);
        if (!name)
            throw FileSystemError(QStringLiteral("open"), filePath, QStringLiteral("No such file"));
        return sha256OfDescriptor(folder.openForReading(*name), folder.pathOf(*name));
    };
    co_return co_await runOffEventLoop(std::move(digest));
}

} // namespace quillmarch
