#pragma once

#include "platform/errors.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace quillmarch {

// <application support>/recordings/<recording id>: the one folder whose files the app reads, uploads or
// deletes on a recording's behalf.
QString recordingFolderPath(const QString &recordingId);

// A path read from a row that does not name a regular file directly inside its recording's folder (after
// resolving "." and ".."), names a symbolic link (even one to a file in the folder), or a recording folder
// that is itself a link. The database is a file other programs can write, so such a row is damaged:
// nothing is read, uploaded or deleted through it. The text names the column and says so.
class OutsidePathError : public DamagedSegmentError {
public:
    OutsidePathError(const QString &recordingId, const QString &text);
    QString recordingId() const { return m_recordingId; }

private:
    QString m_recordingId;
};

// A recording's folder, opened without following a link, and the files directly inside it reached by name
// relative to that opened folder (fstatat, openat with O_NOFOLLOW, unlinkat): a folder or file swapped for
// a link after the check still leads nowhere else. Every call blocks; use it off the event loop.
class RecordingFolder {
public:
    // Throws OutsidePathError when the folder is a link or not a folder. A folder that does not exist is
    // no error: every file in it then reads as missing.
    explicit RecordingFolder(const QString &recordingId);
    ~RecordingFolder();
    RecordingFolder(const RecordingFolder &) = delete;
    RecordingFolder &operator=(const RecordingFolder &) = delete;

    const QString &path() const { return m_path; }
    bool exists() const { return m_descriptor >= 0; }

    // The name of the regular file `storedPath` names in this folder, or nullopt when nothing is there.
    // Throws OutsidePathError, naming `column` ("segment 3 path", "assembled file path"), when the path
    // lies outside the folder, or what it names is a link, a folder or anything but a regular file.
    std::optional<QString> fileNamed(const QString &storedPath, const QString &column) const;

    // The folder's path joined with a name that fileNamed() gave.
    QString pathOf(const QString &name) const;

    // Size of a regular file in the folder; FileSystemError when it is not one (any more).
    qint64 sizeOf(const QString &name) const;
    // A descriptor of a regular file in the folder, opened read-only without following a link; the caller
    // closes it. FileSystemError when it cannot be opened or is not a regular file.
    int openForReading(const QString &name) const;
    // Deletes a regular file of the folder (a link or folder of that name is refused, never followed).
    void removeFile(const QString &name) const;
    // Names of the regular files directly in the folder, hidden ones included.
    QStringList fileNames() const;
    // Removes the folder when nothing at all is left in it; a link put in its place is never removed.
    void removeIfEmpty() const;

private:
    QString m_recordingId;
    QString m_path;
    int m_descriptor = -1;
};

} // namespace quillmarch
