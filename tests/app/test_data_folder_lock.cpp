#include "support/dev_service_fixture.h"
#include "support/recorder_home.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>

#include <memory>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quillmarch;
using namespace quillmarch::testing;

namespace {

// What stands where the data folder's lock file belongs.
enum class LockPath {
    // A folder of that name.
    folder,
    // A symbolic link to a file outside the data folder that does not exist yet.
    link,
    // A file another user left there, open to its owner alone (as a run with sudo leaves it).
    otherOwnersFile,
    // Nothing, in a data folder the user may not write to.
    readOnlyFolder,
    // The lock file, locked by another process.
    heldByAnotherCopy,
};

// Gives every folder and file of `path` to `uid`, except `keep`.
bool giveTo(const QString &path, uid_t uid, gid_t gid, const QString &keep) {
    bool ok = ::chown(QFile::encodeName(path).constData(), uid, gid) == 0;
    QDirIterator entries(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString entry = entries.next();
        if (entry != keep)
            ok = ::lchown(QFile::encodeName(entry).constData(), uid, gid) == 0 && ok;
    }
    return ok;
}

} // namespace

Q_DECLARE_METATYPE(LockPath)

// The recorder program on a data folder whose lock file it cannot use: it says what is wrong with which
// path and exits 4, and only a lock another process holds makes it say that another copy runs (status 3).
class DataFolderLockTest : public QObject {
    Q_OBJECT

    std::unique_ptr<DevServiceFixture> m_service;

private Q_SLOTS:
    void initTestCase() { m_service = std::make_unique<DevServiceFixture>(); }
    void cleanupTestCase() { m_service.reset(); }

    void lockPaths_data() {
        QTest::addColumn<LockPath>("lockPath");
        QTest::addColumn<bool>("asAnotherUser");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("says");
        QTest::newRow("a folder") << LockPath::folder << false << 4 << QStringLiteral("it is a folder");
        QTest::newRow("a link") << LockPath::link << false << 4 << QStringLiteral("it is a symbolic link");
        QTest::newRow("another owner's file")
            << LockPath::otherOwnersFile << true << 4
            << QStringLiteral("this user may not open it; it belongs to user 0, mode 0600");
        QTest::newRow("a read-only folder") << LockPath::readOnlyFolder << true << 4
                                            << QStringLiteral("this user may not create it in its folder");
        QTest::newRow("held by another copy") << LockPath::heldByAnotherCopy << false << 3
                                              << QStringLiteral("is already running on this data folder");
    }

    void lockPaths() {
        QFETCH(LockPath, lockPath);
        QFETCH(bool, asAnotherUser);
        QFETCH(int, exitCode);
        QFETCH(QString, says);

        const passwd *nobody = ::getpwnam("nobody");
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (asAnotherUser && (::geteuid() != 0 || !nobody || setpriv.isEmpty()))
            QSKIP("running the recorder as another user needs root, the user nobody and setpriv");

        RecorderHome home(*m_service);
        const QString support = home.supportDirectory();
        QVERIFY(QDir().mkpath(support));
        const QString lock = QDir(support).filePath(QStringLiteral("quillmarch_recorder.lock"));
        const QString outside = QDir(home.path()).filePath(QStringLiteral("outside.txt"));
        int held = -1;
        switch (lockPath) {
        case LockPath::folder:
            QVERIFY(QDir().mkpath(lock));
            break;
        case LockPath::link:
            QVERIFY(QFile::link(outside, lock));
            break;
        case LockPath::otherOwnersFile: {
            QFile file(lock);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
            break;
        }
        case LockPath::readOnlyFolder:
            break;
        case LockPath::heldByAnotherCopy:
            held = ::open(QFile::encodeName(lock).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            QVERIFY(held >= 0);
            QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
            break;
        }

        QString program = QStringLiteral(QUILLMARCH_BIN_DIR "/quillmarch-recorder");
        QStringList arguments;
        if (asAnotherUser) {
            QVERIFY(giveTo(home.path(), nobody->pw_uid, nobody->pw_gid, lock));
            if (lockPath == LockPath::readOnlyFolder)
                QCOMPARE(::chmod(QFile::encodeName(support).constData(), 0500), 0);
            arguments = {QStringLiteral("--reuid=%1").arg(nobody->pw_uid),
                         QStringLiteral("--regid=%1").arg(nobody->pw_gid), QStringLiteral("--clear-groups"),
                         program};
            program = setpriv;
        }
        const RecorderHome::Run run = home.run(program, arguments);
        if (held >= 0)
            ::close(held);

        QCOMPARE(run.exitCode, exitCode);
        const QString error = QString::fromUtf8(run.standardError);
        QVERIFY2(error.contains(says), qPrintable(error));
        if (exitCode == 4) {
            QVERIFY2(error.contains(lock), qPrintable(error));
            QVERIFY2(!error.contains(QStringLiteral("already running")), qPrintable(error));
        }
        // Nothing was made through the link, and what stood there is as it was.
        QVERIFY(!QFileInfo::exists(outside));
        if (lockPath == LockPath::folder)
            QVERIFY(QFileInfo(lock).isDir());
        if (lockPath == LockPath::otherOwnersFile)
            QCOMPARE(QFileInfo(lock).ownerId(), uint(::geteuid()));
    }
};

QTEST_GUILESS_MAIN(DataFolderLockTest)
#include "test_data_folder_lock.moc"
