/*
 * Guards a folder with a flock on a single open descriptor. acquire() makes the folder, opens the
 * file, checks that it is a regular one and then polls for the lock; only success stores the
 * descriptor in m_fd, and every other way out closes what was opened. The destructor gives the
 * lock up by closing m_fd.
 */
#include "platform/data_folder_lock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmarch {

DataFolderLock::DataFolderLock(QString path)
    : m_path(std::move(path)) {}

DataFolderLock::~DataFolderLock() {
    // Closing the descriptor releases the lock; the file itself stays on disk for the next holder.
    if (m_fd >= 0)
        ::close(m_fd);
}

DataFolderLock::Result DataFolderLock::acquire(std::chrono::milliseconds patience) {
    // Without this early return a second call would open the file anew, and flock would treat that
    // descriptor as a rival of the one already held.
    if (m_fd >= 0)
        return Result::acquired;
    const auto unusable = [this](const QString &what, int error) {
        m_problem = QStringLiteral("The lock file %1 cannot be used: %2 (%3).")
                        .arg(m_path, what, QString::fromLocal8Bit(std::strerror(error)));
        return Result::unusable;
    };
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(folder)) {
        m_problem = QStringLiteral("The lock file %1 cannot be used: its folder %2 cannot be made.")
                        .arg(m_path, folder);
        return Result::unusable;
    }
    int fd = -1;
    do {
        // O_CLOEXEC matters for the lock too: a started program that inherited the descriptor
        // would keep the lock alive after this process ended.
        fd = ::open(QFile::encodeName(m_path).constData(),
                    O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Copied at once, since later calls may overwrite errno.
        const int error = errno;
        switch (error) {
        case EISDIR:
            return unusable(QStringLiteral("it is a folder"), error);
        case ELOOP:
            return unusable(QStringLiteral("it is a symbolic link"), error);
        case EACCES:
        case EPERM: {
            struct stat existing {};
            // lstat looks at the entry itself; when it finds none, creating the file was what
            // failed.
            if (::lstat(QFile::encodeName(m_path).constData(), &existing) != 0)
                return unusable(QStringLiteral("this user may not create it in its folder"), error);
            return unusable(QStringLiteral("this user may not open it; it belongs to user %1, mode %2")
                                .arg(existing.st_uid)
                                .arg(existing.st_mode & 07777, 4, 8, QLatin1Char('0')),
                            error);
        }
        case EROFS:
            return unusable(QStringLiteral("its folder is read-only"), error);
        default:
            return unusable(QStringLiteral("it cannot be opened"), error);
        }
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        const int error = errno != 0 ? errno : EINVAL;
        ::close(fd);
        return unusable(QStringLiteral("it is not a regular file"), error);
    }

    // The steady clock keeps the wait unaffected by changes to the wall clock.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_fd = fd;
            return Result::acquired;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error != EWOULDBLOCK) {
            ::close(fd);
            return unusable(QStringLiteral("it cannot be locked"), error);
        }
        // Tested after an attempt, so even a patience of zero tries the lock once.
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(fd);
    return Result::heldElsewhere;
}

} // namespace quillmarch
