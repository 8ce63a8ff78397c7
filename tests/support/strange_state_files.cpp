/*
 * Places something other than a small regular file at a path and describes what stands at a path.
 * A test can call makeStrangeFile() first and shapeOf() later to see whether the code under test
 * replaced or removed it. Both work on the entry itself, without following a link there.
 */
#include "support/strange_state_files.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace quillmarch::testing {

namespace {

// This is 314,572,800 bytes, the number shapeOf() then reports.
constexpr qint64 kHugeBytes = 300LL * 1024 * 1024;

bool writeFile(const QString &path, const QByteArray &content) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// symlink() does not check that the target exists, which is what allows a link to itself, but it
// fails when `path` is already taken.
bool link(const QByteArray &target, const QString &path) {
    return ::symlink(target.constData(), QFile::encodeName(path).constData()) == 0;
}

} // namespace

QString linkTarget(const QString &path) {
    return path + QStringLiteral(".elsewhere");
}

QString shapeOf(const QString &path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat status {};
    // Any lstat() failure ends here, including a parent folder that may not be searched.
    if (::lstat(native.constData(), &status) != 0)
        return QStringLiteral("nothing");
    if (S_ISLNK(status.st_mode)) {
        QByteArray target(4096, '\0');
        const ssize_t length = ::readlink(native.constData(), target.data(), size_t(target.size()));
        // readlink() adds no terminator and returns the length, so the buffer is cut to it; on
        // failure the target comes out empty.
        return QStringLiteral("link to ") + QFile::decodeName(target.left(length < 0 ? 0 : length));
    }
    if (S_ISDIR(status.st_mode))
        return QStringLiteral("folder");
    if (S_ISFIFO(status.st_mode))
        return QStringLiteral("named pipe");
    if (S_ISREG(status.st_mode))
        return QStringLiteral("file of %1 bytes").arg(status.st_size);
    return QStringLiteral("something else");
}

bool makeStrangeFile(StrangeFile kind, const QString &path, const QByteArray &goodContent) {
    switch (kind) {
    case StrangeFile::huge: {
        QFile file(path);
        // Growing the empty file writes no data, which leaves it sparse on file systems that
        // support holes.
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.resize(kHugeBytes);
    }
    case StrangeFile::linkToAFile:
        return writeFile(linkTarget(path), goodContent) && link(QFile::encodeName(linkTarget(path)), path);
    case StrangeFile::linkToItself:
        return link(QFile::encodeName(path), path);
    case StrangeFile::linkIntoProc:
        return link("/proc/self/pagemap", path);
    case StrangeFile::namedPipe:
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
    case StrangeFile::folder:
        return QDir().mkdir(path);
    }
    return false;
}

} // namespace quillmarch::testing
