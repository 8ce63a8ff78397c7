#include "platform/errors.h"
#include "platform/file_io.h"
#include "support/coro.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace quillmarch;
using namespace quillmarch::testing;

namespace {
mode_t permissionBits(const QString &path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

QByteArray readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
}
} // namespace

class FileIoTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void replaceCreatesTheFileWithTheRequestedBits_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("umask");
        QTest::addColumn<int>("expected");
        QTest::newRow("owner only, open umask") << 0600 << 0 << 0600;
        QTest::newRow("owner only, usual umask") << 0600 << 022 << 0600;
        QTest::newRow("ordinary, usual umask") << 0666 << 022 << 0644;
    }

    void replaceCreatesTheFileWithTheRequestedBits() {
        QFETCH(int, mode);
        QFETCH(int, umask);
        QFETCH(int, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("target.json"));
        QFile earlier(path);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("an earlier, longer content");
        earlier.close();
        QVERIFY(earlier.setPermissions(QFileDevice::Permissions(0x7777)));

        const mode_t previous = ::umask(mode_t(umask));
        const QString failure = failureText(replaceFile(path, "new", mode_t(mode)));
        ::umask(previous);
        QCOMPARE(failure, QString());
        QCOMPARE(readAll(path), QByteArray("new"));
        QCOMPARE(permissionBits(path), mode_t(expected));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList({QStringLiteral("target.json")}));
    }

    void failedReplaceLeavesNothingBehind() {
        QTemporaryDir dir;
        // A folder with content cannot be renamed over.
        const QString path = dir.filePath(QStringLiteral("target.json"));
        QVERIFY(QDir().mkpath(QDir(path).filePath(QStringLiteral("inner"))));
        const auto failure = awaitFailure(replaceFile(path, "new"));
        QVERIFY(failure);
        QVERIFY_THROWS_EXCEPTION(FileSystemError, std::rethrow_exception(failure));
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList({QStringLiteral("target.json")}));
    }

    void appendCreatesAndGrowsTheFile() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("log"));
        await(appendToFile(path, "one\n"));
        await(appendToFile(path, "two\n"));
        QCOMPARE(readAll(path), QByteArray("one\ntwo\n"));
    }

    void presenceAndRemoval() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("file"));
        QCOMPARE(await(isFile(path)), false);
        QCOMPARE(await(isFile(dir.path())), false);
        QCOMPARE(await(removeFileIfPresent(path)), false);
        await(replaceFile(path, "x"));
        QCOMPARE(await(isFile(path)), true);
        QCOMPARE(await(readFile(path)), QByteArray("x"));
        QCOMPARE(await(removeFileIfPresent(path)), true);
        QVERIFY(!QFile::exists(path));
        // A path that runs through a file is simply absent.
        QCOMPARE(await(isFile(dir.filePath(QStringLiteral("file/below")))), false);
    }

    void makeDirectoriesReportsTheReason() {
        QTemporaryDir dir;
        await(replaceFile(dir.filePath(QStringLiteral("plain")), "x"));
        await(makeDirectories(dir.filePath(QStringLiteral("a/b/c"))));
        QVERIFY(QFileInfo(dir.filePath(QStringLiteral("a/b/c"))).isDir());
        const QString failure = failureText(makeDirectories(dir.filePath(QStringLiteral("plain/sub"))));
        QVERIFY2(failure.startsWith(QStringLiteral("Cannot create the folder ")), qPrintable(failure));
    }
};

QTEST_GUILESS_MAIN(FileIoTest)
#include "test_file_io.moc"
