/*
 * Turns a free-byte count into a status with optional warning and refusal texts. The count comes
 * from the environment override or from statvfs, and both pass through storageStatusFor, so the
 * same limits apply.
 */
#include "linux_host/storage_status.h"

#include "linux_host/host_settings.h"
#include "platform/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/statvfs.h>

namespace quillmarch::linux_host {

namespace {

// Units are powers of 1024: 1610612736 bytes gives "1.5 GB", while under 1 GiB the division drops
// the remainder, so 1048575 bytes gives "0 MB".
QString sizeText(qint64 bytes) {
    constexpr double gib = 1024.0 * 1024.0 * 1024.0;
    if (bytes >= qint64(gib))
        return QStringLiteral("%1 GB").arg(double(bytes) / gib, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(bytes / (1024 * 1024));
}

} // namespace

QVariantMap StorageStatus::toReply() const {
    QVariantMap reply{{QStringLiteral("freeBytes"), freeBytes}};
    if (warning)
        reply.insert(QStringLiteral("warning"), *warning);
    return reply;
}

StorageStatus storageStatusFor(qint64 freeBytes) {
    StorageStatus status;
    status.freeBytes = freeBytes;
    if (freeBytes < storageWarningBytes) {
        status.warning =
            QStringLiteral("Only %1 of disk space is left for recordings; a long session may not fit.")
                .arg(sizeText(freeBytes));
    }
    // Tested separately from the warning because the floor lies below that limit: 100 MiB free
    // sets both texts.
    if (freeBytes < storageFloorBytes) {
        status.refusal =
            QStringLiteral("Not enough disk space to record: only %1 is free. Free up at least %2 "
                           "and try again.")
                .arg(sizeText(freeBytes), sizeText(storageFloorBytes));
    }
    return status;
}

StorageStatus measureStorage() {
    if (const auto fake = fakeFreeBytesFromEnvironment())
        return storageStatusFor(*fake);
    // The recordings folder may not exist yet: its nearest existing ancestor is on the same volume.
    QString path = recordingsDirectory();
    // The root is its own absolutePath, which ends the climb even if nothing exists.
    while (!QFileInfo::exists(path) && QFileInfo(path).absolutePath() != path)
        path = QFileInfo(path).absolutePath();
    struct statvfs volume {};
    if (::statvfs(QFile::encodeName(path).constData(), &volume) != 0)
        throw FileSystemError(QStringLiteral("measure free space on"), path,
                              QString::fromLocal8Bit(std::strerror(errno)));
    // f_bavail counts the blocks available to unprivileged users, in units of f_frsize.
    return storageStatusFor(qint64(volume.f_bavail) * qint64(volume.f_frsize));
}

} // namespace quillmarch::linux_host
