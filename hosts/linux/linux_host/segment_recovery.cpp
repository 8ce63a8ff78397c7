/*
 * Turns the segment files left in a recording folder into sealed segments with their events. A
 * first pass collects the candidate names in a map keyed by segment number; a second takes them in
 * rising order through finalise(), which walks the boxes, cuts the file to its readable length,
 * measures the audio, seals it and appends the event. Here entries are looked up, opened and
 * removed relative to one folder descriptor, so these steps keep meaning the same folder even if
 * its path is renamed meanwhile.
 */
#include "linux_host/segment_recovery.h"

#include "linux_host/media_probe.h"
#include "linux_host/recorder_events.h"
#include "linux_host/segment_sealer.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/instant.h"
#include "platform/unique_descriptor.h"

#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmarch::linux_host {

namespace {

QString systemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

Mp4BoxWalk walkDescriptor(int fd, qint64 size) {
    return walkMp4Boxes(readAtDescriptor(fd), size);
}

void throwIfCancelled(const std::atomic_bool *cancelled) {
    if (cancelled && cancelled->load())
        throw PlatformError(QStringLiteral("CANCELLED"),
                            QStringLiteral("The recovery of the unsealed audio stopped because the app is "
                                           "exiting."));
}

// The entries of an open folder, read through a descriptor of their own (closedir closes it).
QStringList entriesOf(int folder, const QString &directory) {
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        throw FileSystemError(QStringLiteral("list"), directory, systemReason(errno));
    DIR *listing = ::fdopendir(copy);
    if (!listing) {
        // Saved first because close() may overwrite errno; fdopendir() takes no ownership when it
        // fails, so the copy is closed here.
        const int error = errno;
        ::close(copy);
        throw FileSystemError(QStringLiteral("list"), directory, systemReason(error));
    }
    // The copy shares its position with the folder's own descriptor: start from the first entry.
    ::rewinddir(listing);
    // The list includes "." and "..", which the emptiness test in recoverUnsealedSegments() counts
    // on.
    QStringList names;
    while (const dirent *entry = ::readdir(listing))
        names.append(QFile::decodeName(entry->d_name));
    ::closedir(listing);
    return names;
}

// Finalises one unsealed file in place and describes it; a file with nothing readable is removed instead.
void finalise(int folder, const QString &name, const QString &path, quint32 index,
              const std::atomic_bool *cancelled, QList<QVariantMap> &recovered) {
    const QByteArray native = QFile::encodeName(name);
    // O_NONBLOCK: should the entry have been swapped for a pipe since it was looked at, opening it must
    // not wait for a writer.
    const UniqueDescriptor file(
        ::openat(folder, native.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        const int error = errno;
        // A link (ELOOP) is left alone; it was never the recorder's file.
        if (error == ELOOP)
            return;
        throw FileSystemError(QStringLiteral("open"), path, systemReason(error));
    }
    // Type and size come from the open descriptor, so they describe the file actually opened even
    // if the name was replaced after the scan.
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        throw FileSystemError(QStringLiteral("open"), path, systemReason(errno));
    if (!S_ISREG(status.st_mode))
        return;
    // Taken before the file is cut, which counts as a write.
    const Instant lastWrite = instantFromMilliseconds(qint64(status.st_mtim.tv_sec) * 1000 +
                                                      qint64(status.st_mtim.tv_nsec) / 1000000);
    const Mp4BoxWalk walk = walkDescriptor(file.get(), qint64(status.st_size));
    if (walk.readFailed)
        throw FileSystemError(QStringLiteral("read"), path, systemReason(errno));
    // Last point at which to stop: beyond it the file is removed, or cut and then sealed, with no
    // further check.
    throwIfCancelled(cancelled);
    if (walk.readableLength <= 0) {
        ::unlinkat(folder, native.constData(), 0);
        return;
    }
    // With 1,000 bytes of which 900 are readable, the file is cut to 900; when the two lengths
    // agree, nothing is written and the modification time stays.
    if (walk.readableLength < qint64(status.st_size) && ::ftruncate(file.get(), walk.readableLength) != 0)
        throw FileSystemError(QStringLiteral("shorten"), path, QStringLiteral("the file cannot be cut"));
    // Read through this very descriptor, so that what is measured is the file that was checked.
    const QString opened = QStringLiteral("/proc/self/fd/%1").arg(file.get());
    qint64 durationMs = 0;
    try {
        durationMs = readableAudioDurationMs(opened);
    } catch (const PlatformError &) {
        // A failed measurement counts as no audio, so the file is removed below instead of ending
        // the whole recovery.
        durationMs = 0;
    }
    if (durationMs <= 0) {
        ::unlinkat(folder, native.constData(), 0);
        return;
    }
    // The duration is already known, so sealFile() is told not to measure; it flushes the
    // shortened file and digests what remains after the cut.
    const SealedFile sealed = sealFile(path, false);
    recovered.append(
        segmentSealedEvent(index, path, durationMs, sealed.byteLength, sealed.sha256, lastWrite));
}

} // namespace

Mp4BoxWalk walkMp4File(const QString &path) {
    const QByteArray native = QFile::encodeName(path);
    const UniqueDescriptor file(
        ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat status {};
    // A failed open, a failed fstat and anything but a regular file come back as readFailed, where
    // finalise() would throw or skip.
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        Mp4BoxWalk failed;
        failed.readFailed = true;
        return failed;
    }
    return walkDescriptor(file.get(), qint64(status.st_size));
}

QList<QVariantMap> recoverUnsealedSegments(const QString &directory, quint32 fromIndex,
                                           const std::atomic_bool *cancelled) {
    // At least five digits: segment-00012.m4a gives 12 and segment-100000.m4a gives 100000, but
    // segment-12.m4a does not match.
    static const QRegularExpression pattern(QStringLiteral("^segment-(\\d{5,})\\.m4a$"));
    QList<QVariantMap> recovered;
    const QByteArray nativeDirectory = QFile::encodeName(directory);
    struct stat folderStatus {};
    // lstat looks at the entry itself, so a link shows up as a link; a folder that does not exist
    // means nothing to recover.
    if (::lstat(nativeDirectory.constData(), &folderStatus) != 0) {
        if (errno == ENOENT)
            return recovered;
        throw FileSystemError(QStringLiteral("open"), directory, systemReason(errno));
    }
    if (S_ISLNK(folderStatus.st_mode))
        throw FileSystemError(QStringLiteral("recover"), directory,
                              QStringLiteral("the recording's folder is a symbolic link"));
    if (!S_ISDIR(folderStatus.st_mode))
        throw FileSystemError(QStringLiteral("recover"), directory,
                              QStringLiteral("the recording's folder is not a folder"));
    const UniqueDescriptor folder(
        ::open(nativeDirectory.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0)
        throw FileSystemError(QStringLiteral("open"), directory, systemReason(errno));

    // Ordered by number, since readdir gives names in no set order. emplace keeps the first name
    // found for a number, so if segment-00012.m4a and segment-000012.m4a both exist, one of them
    // is left untouched.
    std::map<quint32, QString> unsealed;
    for (const QString &name : entriesOf(folder.get(), directory)) {
        const QRegularExpressionMatch match = pattern.match(name);
        bool isNumber = false;
        // toUInt fails above 4294967295, which leaves isNumber false and skips the name.
        const quint32 index = match.hasMatch() ? match.captured(1).toUInt(&isNumber) : 0;
        if (!isNumber || index < fromIndex)
            continue;
        struct stat entry {};
        const QByteArray nativeName = QFile::encodeName(name);
        if (::fstatat(folder.get(), nativeName.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISREG(entry.st_mode)) {
            printConsoleLine(QStringLiteral("Quillmarch Recorder left %1 alone while recovering: it is not a "
                                            "regular file (a symbolic link or other).")
                                 .arg(directory + QLatin1Char('/') + name));
            continue;
        }
        unsealed.emplace(index, name);
    }
    for (const auto &[index, name] : unsealed) {
        throwIfCancelled(cancelled);
        finalise(folder.get(), name, directory + QLatin1Char('/') + name, index, cancelled, recovered);
    }
    // Two entries are just "." and "..", so the folder is empty. rmdir refuses a folder that has
    // gained a file since, and its result is not needed.
    if (entriesOf(folder.get(), directory).size() <= 2)
        ::rmdir(nativeDirectory.constData());
    return recovered;
}

} // namespace quillmarch::linux_host
