#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <sys/types.h>

namespace quillmarch {

// Permission bits for new files, before the process's umask narrows them.
inline constexpr mode_t ordinaryFileMode = 0666;
// Readable and writable by the owning user alone: for files that hold a secret.
inline constexpr mode_t ownerOnlyFileMode = 0600;

// The blocking forms, for code that already runs off the event loop (a worker job). Every failure is a
// FileSystemError that names the path and the system's reason.
namespace blocking {

// Whether a regular file is found at the path (links followed). A missing path, or one that runs through
// something that is not a folder, is no file; any other failure to look throws.
bool isFile(const QString &path);

// Creates the folder together with any missing parents; an existing folder is fine.
void makeDirectories(const QString &path);

// The whole content of the file.
QByteArray readFile(const QString &path);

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
QCoro::Task<QByteArray> readFile(QString path);
QCoro::Task<void> replaceFile(QString path, QByteArray content, mode_t mode = ordinaryFileMode);
QCoro::Task<void> appendToFile(QString path, QByteArray content, mode_t mode = ordinaryFileMode);
QCoro::Task<bool> removeFileIfPresent(QString path);

} // namespace quillmarch
