#pragma once

#include "linux_host/mp4_box_walk.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <atomic>

namespace quillmarch::linux_host {

// After a crash, the segment files of a recording from `fromIndex` on are the ones the recorder never
// sealed: normally one, the segment that was open, written as fragments so that all but the last second
// can still be read. Each such file is finalised: a trailing fragment without its index is cut off, the
// rest is flushed to disk and digested, and it is described exactly like a "segment_sealed" event (its
// sealing instant is the file's last write). A file with no readable audio is removed, and so is the
// recording's directory when nothing is left in it. Blocking.
//
// Nothing is followed through a symbolic link: a recording folder that is a link is refused (throws
// FileSystemError), and an entry of the folder that is a link, or not a regular file, is left alone.
// Throws FileSystemError when a file cannot be read or cut; the files already finalised stay finalised.
// When `cancelled` becomes true (the app is exiting) the work stops before the next file is changed and
// PlatformError "CANCELLED" is thrown; a file is never left half-finalised by it.
QList<QVariantMap> recoverUnsealedSegments(const QString &directory, quint32 fromIndex,
                                           const std::atomic_bool *cancelled = nullptr);

// The box walk of one file, opened without following a link. Blocking.
Mp4BoxWalk walkMp4File(const QString &path);

} // namespace quillmarch::linux_host
