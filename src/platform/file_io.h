#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <functional>

#include <sys/types.h>

struct stat;

namespace quillmarch {

// Permission bits for new files, before the process's umask narrows them.
inline constexpr mode_t ordinaryFileMode = 0666;
// Readable and writable by the owning user alone: for files that hold a secret.
inline constexpr mode_t ownerOnlyFileMode = 0600;

// The most a state file of the application support folder (settings, session, microphone choice) is read
// to. Each holds a few short texts; anything larger is not such a file and is not read into memory.
inline constexpr qint64 stateFileMaxBytes = 64 * 1024;

// What reading a small file found.
struct SmallFileRead {
    enum class Outcome {
        // Nothing at the path, or the path runs through something that is not a folder.
        absent,
        // `content` holds the whole file.
        read,
        // Larger than the limit: not read past it.
        tooLarge,
        // There, but a symbolic link, not a regular file, or not readable; `problem` says why.
        unreadable,
    };

    Outcome outcome = Outcome::absent;
    QByteArray content;
    QString problem;
};

// The blocking forms, for code that already runs off the event loop (a worker job). Every failure is a
// FileSystemError that names the path and the system's reason.
namespace blocking {

// Whether a regular file is found at the path (links followed). A missing path, or one that runs through
// something that is not a folder, is no file; any other failure to look throws.
bool isFile(const QString &path);

// Creates the folder together with any missing parents; an existing folder is fine.
void makeDirectories(const QString &path);

// Reads a small file whole, never more than `maxBytes` of it. A symbolic link in the last place of the path
// is not followed and anything but a regular file (a folder, a named pipe, a device) is refused without
// being read or waited for: a state file that was replaced by a link into /proc or by a pipe costs one
// open. `inspect`, when given, sees the open descriptor of a regular file and its status before anything
// is read. Never throws for what it finds; `problem` names it.
SmallFileRead readSmallFile(const QString &path, qint64 maxBytes,
                            const std::function<void(int fd, const struct stat &status)> &inspect = {});

// Replaces the file's whole content so that a crash leaves either the old file or the new one, never a
// torn one: the content goes to a new file beside it, created with `mode` from the moment it exists, is
// flushed to the disk and then renamed over the target. The folder must exist.
void replaceFile(const QString &path, const QByteArray &content, mode_t mode = ordinaryFileMode);

// Appends the bytes in one piece, creating the file with `mode` when it is absent. When the write fails
// part-way the file is cut back to its earlier length, so a failed append leaves no fragment for the
// next one to run into.
void appendToFile(const QString &path, const QByteArray &content, mode_t mode = ordinaryFileMode);

// Deletes the file when there is one (see isFile); tells whether it did.
bool removeFileIfPresent(const QString &path);

} // namespace blocking

// The same operations as awaitable tasks that do their work off the event loop.
QCoro::Task<bool> isFile(QString path);
QCoro::Task<void> makeDirectories(QString path);
QCoro::Task<SmallFileRead> readSmallFile(QString path, qint64 maxBytes);
QCoro::Task<void> replaceFile(QString path, QByteArray content, mode_t mode = ordinaryFileMode);
QCoro::Task<void> appendToFile(QString path, QByteArray content, mode_t mode = ordinaryFileMode);
QCoro::Task<bool> removeFileIfPresent(QString path);

} // namespace quillmarch
