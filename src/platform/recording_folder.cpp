/*
 * Gives access to one recording's folder through a descriptor that is opened once and kept until
 * destruction. A path from a stored row first goes through fileNamed(), which checks it and
 * returns a bare name; the other methods take such names and look them up relative to the
 * descriptor. Each of them checks the file type again, because the folder's content can change
 * between two calls. A missing folder leaves the descriptor at -1, which every method has to
 * handle before using it.
 */
#include "platform/recording_folder.h"

#include "platform/app_paths.h"
#include "platform/console.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmarch {

namespace {

QString systemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// `what` continues the sentence after "This recording's", so it needs a noun with its verb, as in
// "id cannot name a folder".
QString refusal(const QString &what) {
    return QStringLiteral("This recording's %1, so nothing was read, uploaded or deleted through it; every "
                          "other file was kept.")
        .arg(what);
}

// An id that could step out of "recordings/" or into a subfolder names no folder of ours.
bool isFolderName(const QString &name) {
    // A NUL would end the name early in the C calls, so the name that was checked and the name
    // that is opened would differ.
    return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(u'\0'));
}

} // namespace

// Only joins text and does not check the id; the RecordingFolder constructor does that before it
// opens anything.
QString recordingFolderPath(const QString &recordingId) {
    return QDir(applicationSupportPath(QStringLiteral("recordings"))).filePath(recordingId);
}

OutsidePathError::OutsidePathError(const QString &recordingId, const QString &text)
    : DamagedSegmentError(text)
    , m_recordingId(recordingId) {}

RecordingFolder::RecordingFolder(const QString &recordingId)
    : m_recordingId(recordingId)
    , m_path(QDir::cleanPath(recordingFolderPath(recordingId))) {
    // m_path is already built from the id here, but only as text. The check has to come before
    // open(), since an id of ".." would be cleaned to the parent of "recordings".
    if (!isFolderName(recordingId))
        throw OutsidePathError(recordingId, refusal(QStringLiteral("id cannot name a folder")));
    const QByteArray native = QFile::encodeName(m_path);
    // O_NOFOLLOW covers the last part of the path only, which is the recording's own folder. Once
    // open, the descriptor stays with that folder even if its path is renamed or replaced.
    m_descriptor = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_descriptor >= 0)
        return;
    const int error = errno;
    // The object stays usable with the descriptor at -1: fileNamed() finds nothing, fileNames() is
    // empty and the removals do nothing, while sizeOf() and openForReading() throw with the text
    // for ENOENT.
    if (error == ENOENT)
        return;
    // O_NOFOLLOW and O_DIRECTORY each have their own error for a link, so both errors lead to the
    // same refusal.
    if (error == ELOOP || error == ENOTDIR)
        throw OutsidePathError(
            recordingId,
            refusal(QStringLiteral("folder (%1) is a symbolic link or not a folder").arg(m_path)));
    throw FileSystemError(QStringLiteral("open the folder"), m_path, systemReason(error));
}

RecordingFolder::~RecordingFolder() {
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

std::optional<QString> RecordingFolder::fileNamed(const QString &storedPath, const QString &column) const {
    // Resolved by its text alone: ".." must not climb out of the folder, and only the folder itself is
    // then opened, never a link on the way.
    const QString cleaned = QDir::isAbsolutePath(storedPath) ? QDir::cleanPath(storedPath) : QString();
    // With the folder "/d/recordings/r1", "/d/recordings/r1/x/../a.wav" cleans to a path directly
    // inside it and gives "a.wav". "/d/recordings/r1/../r2/a.wav" and "/d/recordings/r1/x/a.wav"
    // have another left part and are refused. A relative path became an empty string above, so no
    // slash is found and it is refused too.
    const qsizetype slash = cleaned.lastIndexOf(QLatin1Char('/'));
    const QString name = slash < 0 ? QString() : cleaned.mid(slash + 1);
    if (slash < 0 || cleaned.left(slash) != m_path || !isFolderName(name)) {
        throw OutsidePathError(m_recordingId,
                               refusal(QStringLiteral("%1 (%2) points outside its folder")
                                           .arg(column, withoutControlCharacters(storedPath))));
    }
    // Tested after the path check, so a path pointing elsewhere throws even when the folder is
    // missing.
    if (m_descriptor < 0)
        return std::nullopt;
    struct stat status {};
    const QByteArray native = QFile::encodeName(name);
    // AT_SYMLINK_NOFOLLOW describes the link itself; without it the S_ISLNK test below could never
    // hold and a link to a regular file would pass.
    if (::fstatat(m_descriptor, native.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        if (error == ENOENT)
            return std::nullopt;
        throw FileSystemError(QStringLiteral("read the status of"), pathOf(name), systemReason(error));
    }
    if (S_ISLNK(status.st_mode)) {
        throw OutsidePathError(m_recordingId,
                               refusal(QStringLiteral("%1 (%2) names a symbolic link")
                                           .arg(column, withoutControlCharacters(storedPath))));
    }
    if (!S_ISREG(status.st_mode)) {
        throw OutsidePathError(m_recordingId,
                               refusal(QStringLiteral("%1 (%2) names something other than a file")
                                           .arg(column, withoutControlCharacters(storedPath))));
    }
    return name;
}

QString RecordingFolder::pathOf(const QString &name) const {
    return m_path + QLatin1Char('/') + name;
}

qint64 RecordingFolder::sizeOf(const QString &name) const {
    struct stat status {};
    const QByteArray native = QFile::encodeName(name);
    if (m_descriptor < 0)
        throw FileSystemError(QStringLiteral("read the size of"), pathOf(name), systemReason(ENOENT));
    if (::fstatat(m_descriptor, native.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        throw FileSystemError(QStringLiteral("read the size of"), pathOf(name), systemReason(errno));
    // The name may have been given to something else since fileNamed() returned it. For a link,
    // st_size would be the length of its target's path.
    if (!S_ISREG(status.st_mode))
        throw FileSystemError(QStringLiteral("read the size of"), pathOf(name),
                              QStringLiteral("Not a regular file"));
    return status.st_size;
}

int RecordingFolder::openForReading(const QString &name) const {
    if (m_descriptor < 0)
        throw FileSystemError(QStringLiteral("open"), pathOf(name), systemReason(ENOENT));
    const QByteArray native = QFile::encodeName(name);
    const int file = ::openat(m_descriptor, native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (file < 0)
        throw FileSystemError(QStringLiteral("open"), pathOf(name), systemReason(errno));
    struct stat status {};
    // Asks the opened descriptor rather than the name, so the type belongs to the very file the
    // caller gets. Nothing owns the descriptor yet, so it must be closed before the throw.
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(file);
        throw FileSystemError(QStringLiteral("open"), pathOf(name), QStringLiteral("Not a regular file"));
    }
    return file;
}

void RecordingFolder::removeFile(const QString &name) const {
    if (m_descriptor < 0)
        return;
    const QByteArray native = QFile::encodeName(name);
    struct stat status {};
    // A file or folder that is already gone counts as deleted, so a repeated call succeeds.
    if (::fstatat(m_descriptor, native.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return;
        throw FileSystemError(QStringLiteral("delete"), pathOf(name), systemReason(errno));
    }
    if (!S_ISREG(status.st_mode))
        throw FileSystemError(QStringLiteral("delete"), pathOf(name), QStringLiteral("Not a regular file"));
    // unlinkat removes the name itself and does not follow a link that appeared after the check.
    // ENOENT here means that something else removed the file in between, which is the wanted end
    // state.
    if (::unlinkat(m_descriptor, native.constData(), 0) != 0 && errno != ENOENT)
        throw FileSystemError(QStringLiteral("delete"), pathOf(name), systemReason(errno));
}

QStringList RecordingFolder::fileNames() const {
    QStringList names;
    if (m_descriptor < 0)
        return names;
    // closedir() also closes the descriptor given to fdopendir(), so the listing gets a duplicate
    // and m_descriptor stays open. Both share one read position, which is why the listing is
    // rewound first: a second call would otherwise start at the end and find nothing.
    const int copy = ::fcntl(m_descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        throw FileSystemError(QStringLiteral("list"), m_path, systemReason(errno));
    DIR *listing = ::fdopendir(copy);
    if (!listing) {
        const int error = errno;
        ::close(copy);
        throw FileSystemError(QStringLiteral("list"), m_path, systemReason(error));
    }
    ::rewinddir(listing);
    while (const dirent *entry = ::readdir(listing)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name == QStringLiteral(".") || name == QStringLiteral(".."))
            continue;
        struct stat status {};
        // The raw d_name is used, so the lookup does not depend on how the name was decoded. An
        // entry that vanished since it was read is skipped without an error.
        if (::fstatat(m_descriptor, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode))
            names.append(name);
    }
    ::closedir(listing);
    return names;
}

void RecordingFolder::removeIfEmpty() const {
    if (m_descriptor < 0)
        return;
    // rmdir refuses a folder that is not empty and never follows a link put in the folder's place, so the
    // check and the removal are one step.
    const QByteArray native = QFile::encodeName(m_path);
    // The descriptor stays open after the removal, so exists() still returns true for this object.
    if (::rmdir(native.constData()) == 0)
        return;
    const int error = errno;
    // POSIX allows either ENOTEMPTY or EEXIST for a folder with content. ENOENT means it is
    // already gone, and ENOTDIR is what a link in its place gives.
    if (error == ENOTEMPTY || error == EEXIST || error == ENOENT || error == ENOTDIR)
        return;
    throw FileSystemError(QStringLiteral("delete the folder"), m_path, systemReason(error));
}

} // namespace quillmarch
