#pragma once

#include "models/recording_manifest.h"
#include "models/recording_segment.h"

#include <QCoroTask>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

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
    // their order, into "assembled.m4a" in the recording's folder, then measures and digests it off the
    // event loop. Every stored path must name a regular file directly in the recording's folder
    // (OutsidePathError otherwise, with nothing read).
    QCoro::Task<PreparedFinalAudio> prepareFinalAudio(RecordingManifest manifest,
                                                      QList<RecordingSegment> segments);

    // removeRecordingFiles() off the event loop.
    QCoro::Task<void> deleteLocalArtifacts(RecordingManifest manifest, QList<RecordingSegment> segments);

private:
    QCoro::Task<QString> computeSha256(QString recordingId, QString filePath);

    NativeRecorderBridge &m_recorderBridge;
};

// Name of the final file, placed in the recording's folder.
inline constexpr auto kAssembledFileName = "assembled.m4a";

// The SHA-256 digest of a file's bytes as 64 lower-case hexadecimal characters. Blocking: reads the file
// in fixed-size chunks, so memory stays flat whatever its size. Throws FileSystemError when the file
// cannot be opened or read.
QString sha256OfFile(const QString &filePath);
// The same for a file already open; `filePath` only names it in errors.
QString sha256OfOpenFile(QFile &file, const QString &filePath);

// Throws OutsidePathError when a segment's stored path is not a regular file directly in the recording's
// folder, and DamagedSegmentError naming the first segment whose file is missing, or whose size or SHA-256
// differs from what was stored when it was sealed. Blocking: reads every segment.
void verifySealedSegments(const QString &recordingId, const QList<RecordingSegment> &segments);

// Deletes a recording's segment files, its assembled file and what a killed join left behind, then its
// folder when nothing is left in it. Every stored path is checked first (OutsidePathError, and nothing
// deleted, when one is not a regular file directly in the recording's folder); files already gone are
// skipped; the first failing deletion stops the rest. Blocking.
void removeRecordingFiles(const QString &recordingId, const QList<RecordingSegment> &segments,
                          const std::optional<QString> &assembledFilePath);

// Of a recording folder's file names, those that a join killed part-way left behind (the host's hidden
// partial output and its scratch file, named after "assembled.m4a").
QStringList staleAssemblyFiles(const QStringList &fileNames);

} // namespace quillmarch
