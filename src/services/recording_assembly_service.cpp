#include "services/recording_assembly_service.h"

#include "platform/background.h"
#include "platform/errors.h"
#include "services/native_recorder_bridge.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace quillmarch {

namespace {

// Large enough that the per-call overhead disappears behind the hashing itself, small enough to keep the
// memory of a digest flat.
constexpr qint64 kDigestChunkBytes = 1024 * 1024;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

QString directoryOf(const QString &filePath) {
    return QFileInfo(filePath).path();
}

void deleteFile(const QString &path) {
    QFile file(path);
    if (!file.remove())
        throw FileSystemError(QStringLiteral("delete"), path, file.errorString());
}

bool fileExists(const QString &path) {
    const QFileInfo info(path);
    return info.exists() && !info.isDir();
}

QString damagedText(const RecordingSegment &segment, const QString &what) {
    return QStringLiteral(
               "Segment %1 (%2) %3, so this recording was not uploaded. Every local file was kept.")
        .arg(segment.segmentIndex)
        .arg(segment.filePath, what);
}

} // namespace

void verifySealedSegments(const QList<RecordingSegment> &segments) {
    for (const RecordingSegment &segment : segments) {
        if (!fileExists(segment.filePath))
            throw DamagedSegmentError(damagedText(segment, QStringLiteral("is missing")));
        const qint64 size = sizeOfFile(segment.filePath);
        if (size != segment.byteLength) {
            throw DamagedSegmentError(damagedText(
                segment, QStringLiteral("has changed since it was recorded (%1 bytes instead of %2)")
                             .arg(size)
                             .arg(segment.byteLength)));
        }
        if (sha256OfFile(segment.filePath).compare(segment.sha256, Qt::CaseInsensitive) != 0) {
            throw DamagedSegmentError(damagedText(
                segment, QStringLiteral("has changed since it was recorded (its SHA-256 digest differs)")));
        }
    }
}

QStringList staleAssemblyFiles(const QString &directory) {
    // The host writes the final file under a hidden name first (".assembled.m4a.<pid>.partial", with a
    // ".moov" scratch file beside it) and renames it when done; a join that was killed leaves them behind.
    static const QRegularExpression leftover(
        QStringLiteral("^\\.%1\\.\\d+\\.(partial|moov)$")
            .arg(QRegularExpression::escape(QString::fromLatin1(kAssembledFileName))));
    const QDir dir(directory);
    QStringList stale;
    const QStringList hidden = dir.entryList(QDir::Files | QDir::Hidden);
    for (const QString &name : hidden) {
        if (leftover.match(name).hasMatch())
            stale.append(dir.filePath(name));
    }
    return stale;
}

QString sha256OfFile(const QString &filePath) {
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw FileSystemError(QStringLiteral("open"), filePath, file.errorString());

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

qint64 sizeOfFile(const QString &filePath) {
    const QFileInfo info(filePath);
    if (!info.exists())
        throw FileSystemError(QStringLiteral("read the size of"), filePath, QStringLiteral("No such file"));
    if (info.isDir())
        throw FileSystemError(QStringLiteral("read the size of"), filePath, QStringLiteral("Is a directory"));
    return info.size();
}

RecordingAssemblyService::RecordingAssemblyService(NativeRecorderBridge &recorderBridge)
    : m_recorderBridge(recorderBridge) {}

QCoro::Task<PreparedFinalAudio>
RecordingAssemblyService::prepareFinalAudio(RecordingManifest manifest, QList<RecordingSegment> segments) {
    if (segments.isEmpty())
        throw StateError(QStringLiteral("Cannot assemble a recording with no sealed segments."));

    if (manifest.assembledFilePath) {
        const QString storedPath = *manifest.assembledFilePath;
        auto checkExists = [storedPath] { return fileExists(storedPath); };
        const bool stillThere = co_await runOffEventLoop(std::move(checkExists));
        if (stillThere) {
            PreparedFinalAudio prepared;
            prepared.filePath = storedPath;
            if (manifest.assembledByteLength)
                prepared.byteLength = *manifest.assembledByteLength;
            else {
                auto measure = [storedPath] { return sizeOfFile(storedPath); };
                prepared.byteLength = co_await runOffEventLoop(std::move(measure));
            }
            if (manifest.assembledSha256)
                prepared.sha256 = *manifest.assembledSha256;
            else
                prepared.sha256 = co_await computeSha256(storedPath);
            co_return prepared;
        }
    }

    // Damaged audio must never replace the good copy at the service: the local files go once it holds the
    // upload, so a segment that changed or vanished since it was sealed stops the upload here.
    auto verify = [segments] { verifySealedSegments(segments); };
    co_await runOffEventLoop(std::move(verify));

    const QString outputPath =
        QDir(directoryOf(segments.first().filePath)).filePath(QString::fromLatin1(kAssembledFileName));
    QStringList segmentPaths;
    segmentPaths.reserve(segments.size());
    for (const RecordingSegment &segment : segments)
        segmentPaths.append(segment.filePath);
    co_await m_recorderBridge.assembleRecording(outputPath, segmentPaths);

    PreparedFinalAudio prepared;
    prepared.filePath = outputPath;
    auto measure = [outputPath] { return sizeOfFile(outputPath); };
    prepared.byteLength = co_await runOffEventLoop(std::move(measure));
    prepared.sha256 = co_await computeSha256(outputPath);
    co_return prepared;
}

QCoro::Task<void> RecordingAssemblyService::deleteLocalArtifacts(RecordingManifest manifest,
                                                                 QList<RecordingSegment> segments) {
    QStringList segmentPaths;
    for (const RecordingSegment &segment : segments)
        segmentPaths.append(segment.filePath);
    const std::optional<QString> assembledPath = manifest.assembledFilePath;

    auto removeAll = [segmentPaths, assembledPath] {
        for (const QString &path : segmentPaths) {
            if (fileExists(path))
                deleteFile(path);
        }
        if (assembledPath && fileExists(*assembledPath))
            deleteFile(*assembledPath);
        if (segmentPaths.isEmpty())
            return;
        const QString directory = directoryOf(segmentPaths.first());
        for (const QString &stale : staleAssemblyFiles(directory))
            deleteFile(stale);
        // Only an empty directory goes: the host may have put other things there, and those are not ours
        // to remove.
        const QDir dir(directory);
        if (!dir.exists())
            return;
        if (!dir.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
            return;
        if (!QDir().rmdir(directory))
            throw FileSystemError(QStringLiteral("delete the directory"), directory,
                                  QStringLiteral("the directory could not be removed"));
    };
    co_await runOffEventLoop(std::move(removeAll));
}

QCoro::Task<QString> RecordingAssemblyService::computeSha256(QString filePath) {
    auto digest = [filePath] { return sha256OfFile(filePath); };
    co_return co_await runOffEventLoop(std::move(digest));
}

} // namespace quillmarch
