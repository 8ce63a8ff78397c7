/*
 * Checks which stored paths a recording's folder takes, which it refuses with OutsidePathError,
 * and what it agrees to delete. Each test first sets up a TemporaryDataHome and keeps it to its
 * end, then builds real files, subfolders and symbolic links below it. The path rows fold three
 * outcomes into one string: a file name, nothing there, or words from the refusal.
 */
#include "platform/errors.h"
#include "platform/recording_folder.h"
#include "support/temporary_data_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

using namespace quillmarch;
using namespace quillmarch::testing;

namespace {

const QString kId = QStringLiteral("5e1f0c2a-1111-4222-8333-444455556666");

void writeFile(const QString &path, const QByteArray &bytes) {
    // Makes the parent folders too, so callers can name a folder that does not exist yet; writing
    // sub/segment-00000.m4a also creates sub.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A failed check here returns from writeFile alone: the test counts as failed, but its body
    // goes on.
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

} // namespace

// What a stored path may name: a regular file directly in the recording's folder, found by its text with
// "." and ".." resolved, and never through a link.
class RecordingFolderTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void storedPaths_data() {
        QTest::addColumn<QString>("relative");
        // The file name it reaches, "" when nothing is there, or the refusal's words.
        QTest::addColumn<QString>("expected");
        QTest::newRow("a file in the folder")
            << QStringLiteral("segment-00000.m4a") << QStringLiteral("segment-00000.m4a");
        // Climbs out and comes back by the recording's own id, so the resolved text is again a
        // file directly in the folder.
        QTest::newRow("dot-dot that comes back in")
            << QStringLiteral("../") + kId + QStringLiteral("/./segment-00000.m4a")
            << QStringLiteral("segment-00000.m4a");
        // A missing file is no refusal: fileNamed() returns an empty optional, which compares as
        // "".
        QTest::newRow("missing file") << QStringLiteral("segment-00009.m4a") << QString();
        QTest::newRow("dot-dot to a sibling's file")
            << QStringLiteral("../other/segment-00000.m4a") << QStringLiteral("points outside its folder");
        QTest::newRow("the folder itself")
            << QStringLiteral(".") << QStringLiteral("points outside its folder");
        // Inside the folder but not directly in it, so it is refused for its place. "sub" in the
        // next row is in the right place and is refused for its kind.
        QTest::newRow("a file in a subfolder")
            << QStringLiteral("sub/segment-00000.m4a") << QStringLiteral("points outside its folder");
        QTest::newRow("a subfolder") << QStringLiteral("sub")
                                     << QStringLiteral("names something other than a file");
        // Refused although its target would be accepted: the link itself is judged, not what it
        // leads to.
        QTest::newRow("a link to a file in the folder")
            << QStringLiteral("link.m4a") << QStringLiteral("names a symbolic link");
        // QFile::exists() follows links and would call this one missing, so the row tells a
        // dangling link from an absent file.
        QTest::newRow("a dangling link")
            << QStringLiteral("dangling.m4a") << QStringLiteral("names a symbolic link");
    }

    void storedPaths() {
        QFETCH(QString, relative);
        QFETCH(QString, expected);
        const TemporaryDataHome home;
        const QString folderPath = recordingFolderPath(kId);
        writeFile(QDir(folderPath).filePath(QStringLiteral("segment-00000.m4a")), "audio");
        // This file and the one in "other" really exist, so the refusals of their paths cannot
        // come from a missing file.
        writeFile(QDir(folderPath).filePath(QStringLiteral("sub/segment-00000.m4a")), "audio");
        writeFile(recordingFolderPath(QStringLiteral("other")) + QStringLiteral("/segment-00000.m4a"),
                  "audio");
        QVERIFY(QFile::link(QDir(folderPath).filePath(QStringLiteral("segment-00000.m4a")),
                            QDir(folderPath).filePath(QStringLiteral("link.m4a"))));
        QVERIFY(QFile::link(QDir(folderPath).filePath(QStringLiteral("gone.m4a")),
                            QDir(folderPath).filePath(QStringLiteral("dangling.m4a"))));

        const RecordingFolder folder(kId);
        const QString stored = folderPath + QLatin1Char('/') + relative;
        try {
            const std::optional<QString> name = folder.fileNamed(stored, QStringLiteral("segment 0 path"));
            // A row that expects a refusal fails here if fileNamed() returns instead of throwing.
            QCOMPARE(name.value_or(QString()), expected);
            // "audio" is five bytes. The returned name is relative to the folder and serves as the
            // key for sizeOf().
            if (name)
                QCOMPARE(folder.sizeOf(*name), qint64(5));
        } catch (const OutsidePathError &error) {
            QVERIFY2(error.text().startsWith(QStringLiteral("This recording's segment 0 path (") + stored),
                     qPrintable(error.text()));
            // Every text contains the empty string, so without the first test the missing-file row
            // would accept any refusal.
            QVERIFY2(!expected.isEmpty() && error.text().contains(expected), qPrintable(error.text()));
            QCOMPARE(error.recordingId(), kId);
        }
        // Nothing of the folder was touched by asking.
        QVERIFY(QFile::exists(QDir(folderPath).filePath(QStringLiteral("segment-00000.m4a"))));
    }

    void idsThatCannotNameAFolderAreRefused_data() {
        QTest::addColumn<QString>("id");
        // Joined to a parent path, an empty id names the parent itself and ".." the folder above
        // it.
        QTest::newRow("empty") << QString();
        QTest::newRow("dot-dot") << QStringLiteral("..");
        QTest::newRow("with a slash") << QStringLiteral("../../outside");
    }

    void idsThatCannotNameAFolderAreRefused() {
        QFETCH(QString, id);
        const TemporaryDataHome home;
        // The refusal comes from the constructor, so no RecordingFolder exists for such an id.
        QVERIFY_THROWS_EXCEPTION(OutsidePathError, RecordingFolder{id});
    }

    void removalDeletesOnlyRegularFilesAndAnEmptyFolder() {
        const TemporaryDataHome home;
        const QString folderPath = recordingFolderPath(kId);
        const QString elsewhere = QDir(home.path()).filePath(QStringLiteral("elsewhere.txt"));
        writeFile(elsewhere, "keep");
        writeFile(QDir(folderPath).filePath(QStringLiteral("segment-00000.m4a")), "audio");
        QVERIFY(QFile::link(elsewhere, QDir(folderPath).filePath(QStringLiteral("link.m4a"))));

        const RecordingFolder folder(kId);
        QVERIFY_THROWS_EXCEPTION(FileSystemError, folder.removeFile(QStringLiteral("link.m4a")));
        // The link is left out of the listing, so an empty list does not prove an empty folder.
        QCOMPARE(folder.fileNames(), QStringList{QStringLiteral("segment-00000.m4a")});
        folder.removeFile(QStringLiteral("segment-00000.m4a"));
        // Only the link remains. It still counts as content, so the folder has to stay.
        folder.removeIfEmpty();
        QVERIFY(QDir(folderPath).exists());
        // QFile::remove() takes away the link, not its target, and leaves the folder truly empty.
        QVERIFY(QFile::remove(QDir(folderPath).filePath(QStringLiteral("link.m4a"))));
        folder.removeIfEmpty();
        QVERIFY(!QDir(folderPath).exists());
        // The link's target still holds the four bytes of "keep".
        QCOMPARE(QFile(elsewhere).size(), qint64(4));
    }
};

QTEST_GUILESS_MAIN(RecordingFolderTest)
#include "test_recording_folder.moc"
