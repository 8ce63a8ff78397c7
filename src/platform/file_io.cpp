#include "platform/file_io.h"

#include "platform/background.h"
#include "platform/errors.h"
#include "platform/unique_descriptor.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmarch {

namespace {

QString reasonFor(int error) {
    return QString::fromStdString(std::generic_category().message(error));
}

[[noreturn]] void fail(const char *operation, const QString &path, int error) {
    throw FileSystemError(QString::fromLatin1(operation), path, reasonFor(error));
}

QByteArray nativePath(const QString &path) {
    return QFile::encodeName(path);
}

// What a file that is not a regular one is, for a message.
QString kindOfFile(mode_t mode) {
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    return QStringLiteral("something else");
}

// Writes every byte, going on after short writes and interruptions. Returns 0 or the errno.
int writeAll(int fd, const QByteArray &content) {
    const char *data = content.constData();
    qsizetype remaining = content.size();
    while (remaining > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(remaining));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += written;
        remaining -= written;
    }
    return 0;
}

} // namespace

namespace blocking {

bool isFile(const QString &path) {
    struct stat info {};
    if (::stat(nativePath(path).constData(), &info) == 0)
        return S_ISREG(info.st_mode);
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    fail("look up", path, errno);
}

void makeDirectories(const QString &path) {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(nativePath(path).toStdString()), error);
    if (error)
        throw FileSystemError(QStringLiteral("create the folder"), path,
                              QString::fromStdString(error.message()));
}

SmallFileRead readSmallFile(const QString &path, qint64 maxBytes,
                            const std::function<void(int fd, const struct stat &status)> &inspect) {
    SmallFileRead result;
    const auto refuse = [&result](SmallFileRead::Outcome outcome, QString problem) {
        result.outcome = outcome;
        result.content.clear();
        result.problem = std::move(problem);
        return result;
    };

    // O_NONBLOCK: opening a named pipe or a device waits for nothing; the status below refuses both.
    int fd = -1;
    do {
        fd = ::open(nativePath(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return result;
        if (errno == ELOOP)
            return refuse(SmallFileRead::Outcome::unreadable,
                          QStringLiteral("a symbolic link, not followed"));
        return refuse(SmallFileRead::Outcome::unreadable, reasonFor(errno));
    }
    UniqueDescriptor file(fd);

    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return refuse(SmallFileRead::Outcome::unreadable, reasonFor(errno));
    if (!S_ISREG(status.st_mode))
        return refuse(SmallFileRead::Outcome::unreadable,
                      QStringLiteral("not a regular file but %1").arg(kindOfFile(status.st_mode)));
    if (inspect)
        inspect(file.get(), status);
    const QString tooLarge = QStringLiteral("larger than %1 bytes").arg(maxBytes);
    if (status.st_size > maxBytes)
        return refuse(SmallFileRead::Outcome::tooLarge, tooLarge);

    // Read to one byte past the limit, in case the file grew after its size was looked at (or a file whose
    // size says nothing of its content, as in /proc).
    char buffer[16 * 1024];
    for (;;) {
        const qint64 wanted = std::min<qint64>(qint64(sizeof buffer), maxBytes + 1 - result.content.size());
        const ssize_t count = ::read(file.get(), buffer, static_cast<size_t>(wanted));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return refuse(SmallFileRead::Outcome::unreadable, reasonFor(errno));
        }
        if (count == 0)
            break;
        result.content.append(buffer, static_cast<qsizetype>(count));
        if (result.content.size() > maxBytes)
            return refuse(SmallFileRead::Outcome::tooLarge, tooLarge);
    }
    result.outcome = SmallFileRead::Outcome::read;
    return result;
}

void replaceFile(const QString &path, const QByteArray &content, mode_t mode) {
    const QFileInfo target(path);
    const QString folder = target.absolutePath();

    // A hidden name beside the target: the rename must stay within one file system to be atomic.
    QString temporaryPath;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporaryPath = QStringLiteral("%1/.%2.%3.tmp")
                            .arg(folder, target.fileName())
                            .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
        // O_EXCL: the file is ours alone and carries `mode` from its first moment, so a secret never
        // sits in a file that others could open.
        fd = ::open(nativePath(temporaryPath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && !((errno == EEXIST || errno == EINTR) && attempt < 100))
            fail("create a file for", path, errno);
    }
    UniqueDescriptor file(fd);
    const QByteArray temporaryNative = nativePath(temporaryPath);
    auto abandon = [&](const char *operation, int error) {
        if (file.get() >= 0)
            file.close();
        ::unlink(temporaryNative.constData());
        fail(operation, path, error);
    };

    if (const int error = writeAll(file.get(), content))
        abandon("write", error);
    if (::fsync(file.get()) != 0)
        abandon("flush", errno);
    if (file.close() != 0)
        abandon("write", errno);
    if (::rename(temporaryNative.constData(), nativePath(path).constData()) != 0)
        abandon("replace", errno);

    // Makes the rename itself durable. The new content is in place whatever this says, so a failure here
    // is not the caller's failure.
    const int folderFd = ::open(nativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
}

void appendToFile(const QString &path, const QByteArray &content, mode_t mode) {
    int fd = -1;
    do {
        fd = ::open(nativePath(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        fail("open", path, errno);
    UniqueDescriptor file(fd);

    struct stat before {};
    if (::fstat(file.get(), &before) != 0)
        fail("append to", path, errno);
    if (const int error = writeAll(file.get(), content)) {
        // Best effort: a fragment left behind would run into the next line.
        [[maybe_unused]] const int ignored = ::ftruncate(file.get(), before.st_size);
        fail("append to", path, error);
    }
    if (file.close() != 0)
        fail("append to", path, errno);
}

bool removeFileIfPresent(const QString &path) {
    if (!isFile(path))
        return false;
    if (::unlink(nativePath(path).constData()) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    fail("delete", path, errno);
}

} // namespace blocking

// Plain functions handing back the worker's task, so no lambda is written inside a co_await expression.
QCoro::Task<bool> isFile(QString path) {
    return runOffEventLoop([path] { return blocking::isFile(path); });
}

QCoro::Task<void> makeDirectories(QString path) {
    return runOffEventLoop([path] { blocking::makeDirectories(path); });
}

QCoro::Task<SmallFileRead> readSmallFile(QString path, qint64 maxBytes) {
    return runOffEventLoop([path, maxBytes] { return blocking::readSmallFile(path, maxBytes); });
}

QCoro::Task<void> replaceFile(QString path, QByteArray content, mode_t mode) {
    return runOffEventLoop([path, content, mode] { blocking::replaceFile(path, content, mode); });
}

QCoro::Task<void> appendToFile(QString path, QByteArray content, mode_t mode) {
    return runOffEventLoop([path, content, mode] { blocking::appendToFile(path, content, mode); });
}

QCoro::Task<bool> removeFileIfPresent(QString path) {
    return runOffEventLoop([path] { return blocking::removeFileIfPresent(path); });
}

} // namespace quillmarch
