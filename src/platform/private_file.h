#pragma once

#include "platform/file_io.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace quillmarch::blocking {

// What reading a small file that holds a secret found.
struct PrivateFileRead : SmallFileRead {
    // The permission bits found when they let others than the owner in (0 otherwise), and whether they
    // were narrowed to owner-only on the spot.
    mode_t widerMode = 0;
    bool narrowed = false;
};

// Reads the file as readSmallFile does (no link followed, a regular file only, at most `maxBytes`) and,
// through that one descriptor, narrows permissions that let anyone but the owner in to read and write for
// the owner alone.
PrivateFileRead readPrivateFile(const QString &path, qint64 maxBytes);

// Renames the file to "<name>.<tag>-<UTC time>" (with "-2", "-3"... when that is taken) in the same
// folder, never replacing anything, and returns the new path. Throws FileSystemError.
QString moveAside(const QString &path, const QString &tag);

} // namespace quillmarch::blocking
