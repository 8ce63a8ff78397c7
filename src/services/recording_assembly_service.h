#pragma once

#include "models/recording_manifest.h"
#include "models/recording_segment.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

namespace quillmarch {

class NativeRecorderBridge;

// The one file that is uploaded for a recording.
struct PreparedFinalAudio {
    QString filePath;
    qint64 byteLength = 0;
    // 64 lower-case hexadecimal characters.
    QString sha256;
    QString mimeType = QStringLiteral("audio/mp4");

    friend bool operator==(const PreparedFinalAudio &, const PreparedFinalAudio &) = default;
};

// Turns a stopped recording's sealed segments into its final audio file (the native host does the
// joining), describes that file, and removes the recording's local audio once the service holds it.
// Holds no state besides the bridge.
class RecordingAssemblyService {
public:
    explicit RecordingAssemblyService(NativeRecorderBridge &recorderBridge);

    // Reuses an earlier assembly recorded on the manifest when its file still exists (the stored size and
    // digest are trusted as they are); otherwise checks every segment against its stored size and digest
    // (DamagedSegmentError naming the first that is missing or differs), has the host join `segments`, in
    // their order, into "assembled.m4a" beside the first segment, then measures and digests it off the
    // event loop.
    QCoro::Task<PreparedFinalAudio> prepareFinalAudio(RecordingManifest manifest,
                                                      QList<RecordingSegment> segments);

    // Deletes the segment files, then the assembled file and what a killed join left behind, then the first
    // segment's directory when it is left empty. Files already gone are skipped; the first failing deletion
    // stops the rest.
    QCoro::Task<void> deleteLocalArtifacts(RecordingManifest manifest, QList<RecordingSegment> segments);

private:
    QCoro::Task<QString> computeSha256(QString filePath);

    NativeRecorderBridge &m_recorderBridge;
};

// Name of the final file, placed in the directory of the first segment.
inline constexpr auto kAssembledFileName = "assembled.m4a";

// The SHA-256 digest of a file's bytes as 64 lower-case hexadecimal characters. Blocking: reads the file
// in fixed-size chunks, so memory stays flat whatever its size. Throws FileSystemError when the file
// cannot be opened or read.
QString sha256OfFile(const QString &filePath);

// Throws DamagedSegmentError naming the first segment whose file is missing, or whose size or SHA-256
// differs from what was stored when it was sealed. Blocking: reads every segment.
void verifySealedSegments(const QList<RecordingSegment> &segments);

// Files that a join killed part-way left in a recording's directory (the host's hidden partial output
// and its scratch file, named after "assembled.m4a"). Blocking.
QStringList staleAssemblyFiles(const QString &directory);

// The size of a file in bytes; throws FileSystemError when it cannot be read. Blocking.
qint64 sizeOfFile(const QString &filePath);

} // namespace quillmarch
