#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace quillmarch::blocking {

// What reading a small file that holds a secret found. Blocking; for code that runs off the event loop.
struct PrivateFileRead {
    enum class Outcome {
        // Nothing at the path.
        absent,
        // `content` holds the whole file.
        read,
        // Larger than the limit: not read into memory.
        tooLarge,
        // There, but not a regular file or not readable; `problem` says why.
        unreadable,
    };

    Outcome outcome = Outcome::absent;
    QByteArray content;
    QString problem;
    // The permission bits found when they let others than the owner in (0 otherwise), and whether they
    // were narrowed to owner-only on the spot.
    mode_t widerMode = 0;
    bool narrowed = false;
};

// Opens the file once and, through that one descriptor, narrows permissions that let anyone but the owner
// in to read and write for the owner alone, checks its size against `maxBytes` and reads it whole.
PrivateFileRead readPrivateFile(const QString &path, qint64 maxBytes);

// Renames the file to "<name>.<tag>-<UTC time>" (with "-2", "-3"... when that is taken) in the same
// folder, never replacing anything, and returns the new path. Throws FileSystemError.
QString moveAside(const QString &path, const QString &tag);

} // namespace quillmarch::blocking
