#pragma once

#include <QString>
#include <QStringList>

namespace quillmarch::linux_host {

// Joins the given AAC-in-MP4 segment files, in the given order, into one MP4 at outputPath without
// re-encoding: the AAC frames are copied, their timestamps run on from one file to the next, and the index
// is written at the front (fast start) so the file plays while it streams. The output appears only once it
// is complete and on disk. One segment is open at a time, and nothing but the output is written, whatever
// the number of segments. Blocking. Throws PlatformError; a missing or unreadable segment names its file (and
// one whose index claims more than its bytes can hold, what it claims), and a join short of open files, disk
// space or memory says which.
void assembleSegments(const QStringList &segmentPaths, const QString &outputPath);

} // namespace quillmarch::linux_host
