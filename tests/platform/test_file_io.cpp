/*
 * Runs the file helpers against real files: replacing, appending, presence, removal, reading up to
 * a limit and making folders. A test arranges paths in a QTemporaryDir of its own, drives the
 * coroutine to its end with await, awaitFailure or failureText, then looks at the disk, partly
 * through the small helpers below that use plain Qt and POSIX calls. Tests with a _data slot run
 * once per row of its table. No slot uses files left by another, so their order does not matter.
 */
#include "platform/errors.h"
#include "platform/file_io.h"
#include "support/coro.h"
#include "support/strange_state_files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace quillmarch;
using namespace quillmarch::testing;

Q_DECLARE_METATYPE(quillmarch::SmallFileRead::Outcome)

namespace {
// Gives the permission bits with setuid, setgid and sticky; the mask drops the file type that
// st_mode also carries. A failed stat gives 0, which matches none of the modes expected here.
mode_t permissionBits(const QString &path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

QByteArray readAll(const QString &path) {
    QFile file(path);
    // The marker keeps a file that cannot be opened distinct from an empty one, which gives an
    // empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
}

// A socket file at the path, left behind by a listener that has gone (the path must be short).
bool makeSocketFile(const QString &path) {
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Refusing an equal length keeps one byte for the terminating zero, already there because the
    // address starts zeroed. With the 108 bytes of Linux, a path of 107 bytes still fits.
    if (native.size() >= qsizetype(sizeof address.sun_path))
        return false;
    std::copy(native.cbegin(), native.cend(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    // It is bind that creates the file. Closing the descriptor does not remove it, so the name
    // stays with nobody listening.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}
} // namespace

class FileIoTest : public QObject {
    Q_OBJECT

    // Arrangements beside the strange files of the support library.
    static constexpr int kSocket = 100;
    // These values share the "kind" column with StrangeFile values cast to int, so they must stay
    // clear of that enum's range: the switch that builds the arrangement takes any other number
    // for a StrangeFile.
    static constexpr int kDanglingLink = 101;
    static constexpr int kNothing = 102;
    static constexpr int kBelowAFile = 103;

private Q_SLOTS:
    void replaceCreatesTheFileWithTheRequestedBits_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("umask");
        QTest::addColumn<int>("expected");
        // The expected bits are the mode without those set in the umask: 0666 with 022 leaves
        // 0644, while 0600 has no bit that 022 could take away.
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
        // Longer than the new content, so a replacement that wrote over the start without
        // truncating would leave a visible tail.
        earlier.write("an earlier, longer content");
        earlier.close();
        // Wide permissions on the old file show that the result takes its bits from the requested
        // mode and not from what it replaces.
        QVERIFY(earlier.setPermissions(QFileDevice::Permissions(0x7777)));

        // The umask belongs to the whole process. It is put back before the first check, because a
        // failing QCOMPARE returns at once and would leave the changed mask to later tests.
        const mode_t previous = ::umask(mode_t(umask));
        const QString failure = failureText(replaceFile(path, "new", mode_t(mode)));
        ::umask(previous);
        QCOMPARE(failure, QString());
        QCOMPARE(readAll(path), QByteArray("new"));
        QCOMPARE(permissionBits(path), mode_t(expected));
        // Hidden names are listed too, so a temporary file left beside the target would show up.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList({QStringLiteral("target.json")}));
    }

    void failedReplaceLeavesNothingBehind() {
        QTemporaryDir dir;
        // A folder with content cannot be renamed over.
        const QString path = dir.filePath(QStringLiteral("target.json"));
        // Creates target.json itself as a folder, with "inner" as its content.
        QVERIFY(QDir().mkpath(QDir(path).filePath(QStringLiteral("inner"))));
        const auto failure = awaitFailure(replaceFile(path, "new"));
        // Must come before the rethrow, since rethrowing a null exception_ptr is undefined.
        QVERIFY(failure);
        QVERIFY_THROWS_EXCEPTION(FileSystemError, std::rethrow_exception(failure));
        // Folders are included because the target is one here; it must still be the single entry
        // after the failure.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList({QStringLiteral("target.json")}));
    }

    void appendCreatesAndGrowsTheFile() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("log"));
        // The first call has to create the file and the second to add to it. Awaiting them one
        // after the other fixes the order of the lines.
        await(appendToFile(path, "one\n"));
        await(appendToFile(path, "two\n"));
        QCOMPARE(readAll(path), QByteArray("one\ntwo\n"));
    }

    void presenceAndRemoval() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("file"));
        QCOMPARE(await(isFile(path)), false);
        QCOMPARE(await(isFile(dir.path())), false);
        // Removing what is not there is an answer, not a failure: false here, and true further
        // down once a file really went away.
        QCOMPARE(await(removeFileIfPresent(path)), false);
        await(replaceFile(path, "x"));
        QCOMPARE(await(isFile(path)), true);
        // The limit is inclusive: one byte of content passes a limit of 1.
        QCOMPARE(await(readSmallFile(path, 1)).content, QByteArray("x"));
        QCOMPARE(await(removeFileIfPresent(path)), true);
        QVERIFY(!QFile::exists(path));
        // A path that runs through a file is simply absent.
        QCOMPARE(await(isFile(dir.filePath(QStringLiteral("file/below")))), false);
    }

    void readSmallFileReadsUpToItsLimit_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<SmallFileRead::Outcome>("outcome");
        const QByteArray atTheLimit(stateFileMaxBytes, '[');
        QTest::newRow("empty") << QByteArray() << SmallFileRead::Outcome::read;
        QTest::newRow("a few bytes") << QByteArray("{\"a\": 1}") << SmallFileRead::Outcome::read;
        QTest::newRow("exactly the limit") << atTheLimit << SmallFileRead::Outcome::read;
        // One byte more than the row above, 65537 against a limit of 65536, so the two rows pin
        // the boundary from both sides.
        QTest::newRow("a byte past the limit") << atTheLimit + ']' << SmallFileRead::Outcome::tooLarge;
    }

    void readSmallFileReadsUpToItsLimit() {
        QFETCH(QByteArray, content);
        QFETCH(SmallFileRead::Outcome, outcome);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("state.json"));
        await(replaceFile(path, content));
        const SmallFileRead read = await(readSmallFile(path, stateFileMaxBytes));
        QCOMPARE(read.outcome, outcome);
        // Content and problem exclude each other: a successful read has no problem text, and a
        // refused one hands out no partial content.
        if (outcome == SmallFileRead::Outcome::read) {
            QCOMPARE(read.content, content);
            QCOMPARE(read.problem, QString());
        } else {
            QCOMPARE(read.content, QByteArray());
            // The number is spelled out, so changing stateFileMaxBytes means changing this text
            // and the one for the huge file.
            QCOMPARE(read.problem, QStringLiteral("larger than 65536 bytes"));
        }
    }

    // Nothing here is read past the limit, followed or waited for; a link is refused whatever it leads to.
    void readSmallFileRefusesAnythingButARegularFile_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<SmallFileRead::Outcome>("outcome");
        QTest::addColumn<QString>("problem");
        const QString link = QStringLiteral("a symbolic link, not followed");
        // Looked up with value(), which gives a default-made pair for a missing key. A kind added
        // to kStrangeFiles therefore needs its entry here, or its row expects something
        // meaningless.
        const QMap<StrangeFile, std::pair<SmallFileRead::Outcome, QString>> expected{
            {StrangeFile::huge,
             {SmallFileRead::Outcome::tooLarge, QStringLiteral("larger than 65536 bytes")}},
            {StrangeFile::linkToAFile, {SmallFileRead::Outcome::unreadable, link}},
            {StrangeFile::linkToItself, {SmallFileRead::Outcome::unreadable, link}},
            {StrangeFile::linkIntoProc, {SmallFileRead::Outcome::unreadable, link}},
            {StrangeFile::namedPipe,
             {SmallFileRead::Outcome::unreadable, QStringLiteral("not a regular file but a named pipe")}},
            {StrangeFile::folder,
             {SmallFileRead::Outcome::unreadable, QStringLiteral("not a regular file but a folder")}},
        };
        for (const auto &[name, kind] : kStrangeFiles)
            QTest::newRow(name) << int(kind) << expected.value(kind).first << expected.value(kind).second;
        // This text is the system's own for ENXIO, which Linux returns when open() meets a socket
        // file.
        QTest::newRow("socket") << kSocket << SmallFileRead::Outcome::unreadable
                                << QStringLiteral("No such device or address");
        QTest::newRow("link to nothing") << kDanglingLink << SmallFileRead::Outcome::unreadable << link;
        QTest::newRow("nothing") << kNothing << SmallFileRead::Outcome::absent << QString();
        QTest::newRow("below a file") << kBelowAFile << SmallFileRead::Outcome::absent << QString();
    }

    void readSmallFileRefusesAnythingButARegularFile() {
        QFETCH(int, kind);
        QFETCH(SmallFileRead::Outcome, outcome);
        QFETCH(QString, problem);
        QTemporaryDir dir;
        QString path = dir.filePath(QStringLiteral("state.json"));
        switch (kind) {
        case kSocket:
            QVERIFY(makeSocketFile(path));
            break;
        case kDanglingLink:
            // The target is relative to the link's folder, where no gone.json is ever made, so the
            // link dangles.
            QCOMPARE(::symlink("gone.json", QFile::encodeName(path).constData()), 0);
            break;
        case kNothing:
            break;
        case kBelowAFile:
            // With state.json a plain file, the path state.json/below cannot be resolved. That has
            // to count as absent, like a missing name, and not as unreadable.
            await(replaceFile(path, "{}"));
            path += QStringLiteral("/below");
            break;
        default:
            QVERIFY(makeStrangeFile(StrangeFile(kind), path, "{}"));
        }
        bool inspected = false;
        const auto inspect = [&inspected](int, const struct stat &) { inspected = true; };
        // The blocking form is called directly because it takes the inspect callback; the flag can
        // be checked as soon as it returns.
        const SmallFileRead read = blocking::readSmallFile(path, stateFileMaxBytes, inspect);
        QCOMPARE(read.outcome, outcome);
        QCOMPARE(read.problem, problem);
        QCOMPARE(read.content, QByteArray());
        // Only a regular file is looked at through its descriptor.
        QCOMPARE(inspected, kind == int(StrangeFile::huge));
    }

    void makeDirectoriesReportsTheReason() {
        QTemporaryDir dir;
        await(replaceFile(dir.filePath(QStringLiteral("plain")), "x"));
        await(makeDirectories(dir.filePath(QStringLiteral("a/b/c"))));
        QVERIFY(QFileInfo(dir.filePath(QStringLiteral("a/b/c"))).isDir());
        // A folder cannot be made below a plain file. Just the start of the message is compared,
        // and the whole text is printed if that fails.
        const QString failure = failureText(makeDirectories(dir.filePath(QStringLiteral("plain/sub"))));
        QVERIFY2(failure.startsWith(QStringLiteral("Cannot create the folder ")), qPrintable(failure));
    }
};

QTEST_GUILESS_MAIN(FileIoTest)
#include "test_file_io.moc"
