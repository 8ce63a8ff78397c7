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

PrivateFileRead unreadable(const QString &problem) {
    PrivateFileRead result;
    result.outcome = PrivateFileRead::Outcome::unreadable;
    result.problem = problem;
    return result;
}

} // namespace

PrivateFileRead readPrivateFile(const QString &path, qint64 maxBytes) {
    const QByteArray native = QFile::encodeName(path);
    int fd = -1;
    do {
        fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT)
            return {};
        return unreadable(reasonFor(errno));
    }

    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return unreadable(reasonFor(errno));
    if (!S_ISREG(info.st_mode))
        return unreadable(QStringLiteral("not a regular file"));

    PrivateFileRead result;
    if ((info.st_mode & 0077) != 0) {
        result.widerMode = info.st_mode & 07777;
        result.narrowed = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    }
    if (info.st_size > maxBytes) {
        result.outcome = PrivateFileRead::Outcome::tooLarge;
        result.problem = QStringLiteral("larger than %1 bytes").arg(maxBytes);
        return result;
    }

    // Read to one byte past the limit, in case the file grew after the size was looked at.
    QByteArray content;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            PrivateFileRead failed = unreadable(reasonFor(error));
            failed.widerMode = result.widerMode;
            failed.narrowed = result.narrowed;
            return failed;
        }
        if (count == 0)
            break;
        content.append(buffer, static_cast<qsizetype>(count));
        if (content.size() > maxBytes) {
            result.outcome = PrivateFileRead::Outcome::tooLarge;
            result.problem = QStringLiteral("larger than %1 bytes").arg(maxBytes);
            return result;
        }
    }
    result.outcome = PrivateFileRead::Outcome::read;
    result.content = std::move(content);
    return result;
}

QString moveAside(const QString &path, const QString &tag) {
    const QByteArray from = QFile::encodeName(path);
    const QString base =
        QStringLiteral("%1.%2-%3")
            .arg(path, tag, QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    for (int attempt = 1;; ++attempt) {
        const QString candidate = attempt == 1 ? base : QStringLiteral("%1-%2").arg(base).arg(attempt);
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, QFile::encodeName(candidate).constData(),
                        RENAME_NOREPLACE) == 0)
            return candidate;
        if (errno != EEXIST || attempt >= 1000)
            throw FileSystemError(QStringLiteral("move aside"), path, reasonFor(errno));
    }
}

} // namespace quillmarch::blocking
