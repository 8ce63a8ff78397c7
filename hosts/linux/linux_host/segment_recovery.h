#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>

namespace quillmarch::linux_host {

// After a crash, the segment files of a recording from `fromIndex` on are the ones the recorder never
// sealed: normally one, the segment that was open, written as fragments so that all but the last second
// can still be read. Each such file is finalised: a trailing fragment without its index is cut off, the
// rest is flushed to disk and digested, and it is described exactly like a "segment_sealed" event (its
// sealing instant is the file's last write). A file with no readable audio is removed, and so is the
// recording's directory when nothing is left in it. Blocking.
QList<QVariantMap> recoverUnsealedSegments(const QString &directory, quint32 fromIndex);

// The length of the leading part of an MP4 file that a reader can use: the whole file when every box in
// it is complete, otherwise up to the end of the last complete index box ("moov" or "moof"), since a
// fragment's data is written before its index. 0 when no index box is complete. Blocking.
qint64 readableMp4Length(const QString &path);

} // namespace quillmarch::linux_host
