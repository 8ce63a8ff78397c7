/*
 * Reads small files that hold a secret and renames files out of the way. readPrivateFile() gives
 * readSmallFile() a callback that works on the open descriptor, so the mode checked and the mode
 * changed belong to the file being read, whatever its path names by then.
 */
#include "platform/private_file.h"

#include "platform/errors.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmarch::blocking {

namespace {

QString reasonFor(int error) {
    return QString::fromStdString(std::generic_category().message(error));
}

} // namespace

PrivateFileRead readPrivateFile(const QString &path, qint64 maxBytes) {
    PrivateFileRead result;
    const auto narrow = [&result](int fd, const struct stat &status) {
        // Any group or other bit counts: 0644 & 0077 is 044, so widerMode becomes 0644 and the
        // file 0600. A failed fchmod only leaves narrowed false.
        if ((status.st_mode & 0077) != 0) {
            result.widerMode = status.st_mode & 07777;
            result.narrowed = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
        }
    };
    static_cast<SmallFileRead &>(result) = readSmallFile(path, maxBytes, narrow);
    return result;
}

QString moveAside(const QString &path, const QString &tag) {
    const QByteArray from = QFile::encodeName(path);
    const QString base =
        QStringLiteral("%1.%2-%3")
            .arg(path, tag, QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    for (int attempt = 1;; ++attempt) {
        const QString candidate = attempt == 1 ? base : QStringLiteral("%1-%2").arg(base).arg(attempt);
        // RENAME_NOREPLACE makes the test for a free name and the rename one step. A taken name
        // gives EEXIST and the next suffix is tried.
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, QFile::encodeName(candidate).constData(),
                        RENAME_NOREPLACE) == 0)
            return candidate;
        if (errno != EEXIST || attempt >= 1000)
            throw FileSystemError(QStringLiteral("move aside"), path, reasonFor(errno));
    }
}

} // namespace quillmarch::blocking
