/*
 * Drives the store's read, write and clear calls against a fake keychain and a temporary data
 * home, and checks which of the two places a session ends up in or comes from. A typical test
 * plants entries in the keychain, a JSON file at the fallback path, or both, then awaits a store
 * call and compares the returned session with what is left on disk. Text printed to stdout is
 * treated as part of the behaviour, so many tests compare it exactly or require it to be empty.
 * The fixtures are rebuilt around each test function and each data row, so nothing carries over
 * between cases.
 */
#include "platform/errors.h"
#include "services/secure_session_store.h"
#include "support/coro.h"
#include "support/fake_keychain_store.h"
#include "support/stdout_capture.h"
#include "support/strange_state_files.h"
#include "support/temporary_data_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using namespace quillmarch;
using namespace quillmarch::testing;

namespace {

// The two sessions differ in all four fields, so a value taken from the wrong place shows up
// whichever field it lands in.
const AuthSession keychainSession{QStringLiteral("https://app.example.test"),
                                  QStringLiteral("tok-keychain-51f2"), QStringLiteral("user-7"),
                                  QStringLiteral("ada@example.test")};
const AuthSession fileSession{QStringLiteral("https://file.example.test"), QStringLiteral("tok-file-9c0d"),
                              QStringLiteral("user-8"), QStringLiteral("grace@example.test")};

// Index i here belongs with index i of valuesOf(), so sessionKeys[1] is the token in both. The
// order is also the one in which the tests expect the store to read and write the entries.
const QStringList sessionKeys{QStringLiteral("quillmarch.base_url"), QStringLiteral("quillmarch.token"),
                              QStringLiteral("quillmarch.user_id"), QStringLiteral("quillmarch.email")};

// Keep this in the order of sessionKeys: putInKeychain() pairs the two lists by position, and a
// swap would file a value under the wrong key.
QStringList valuesOf(const AuthSession &session) {
    return {session.baseUrl, session.token, session.userId, session.email};
}

// Values are substituted without JSON escaping, so they must hold no quotes or backslashes. Tests
// of the fallback write compare the file with these bytes exactly, which fixes the member order
// and the absence of spaces.
QByteArray fileBytesOf(const AuthSession &session) {
    return QStringLiteral("{\"baseUrl\":\"%1\",\"token\":\"%2\",\"userId\":\"%3\",\"email\":\"%4\"}")
        .arg(session.baseUrl, session.token, session.userId, session.email)
        .toUtf8();
}

// A file that cannot be opened gives the same empty result as an empty file, so tests about
// absence ask QFile::exists() instead.
QByteArray readAll(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Follows links, as stat() does. A failed lookup gives 0, which cannot be mistaken for the 0600 or
// 0644 the tests expect.
mode_t permissionBits(const QString &path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    // Drops the file type and keeps the permission bits: a regular file's 0100600 becomes 0600.
    return info.st_mode & 07777;
}

} // namespace

class SecureSessionStoreTest : public QObject {
    Q_OBJECT

private:
    // The store works on the keychain object it is given, so m_keychain has to outlive m_store.
    // Members are destroyed in reverse order of declaration, which keeps to that as well.
    std::unique_ptr<TemporaryDataHome> m_home;
    std::unique_ptr<FakeKeychainStore> m_keychain;
    std::unique_ptr<SecureSessionStore> m_store;

    // The name has to match the one the store uses, because tests plant files here for it to find
    // and look here for what it wrote.
    QString fallbackPath() const {
        return QDir(m_home->supportDirectory()).filePath(QStringLiteral("quillmarch_session.json"));
    }

    // Fills items() directly instead of going through keychain calls, so calls() afterwards lists
    // only what the store itself did.
    void putInKeychain(const AuthSession &session, const QStringList &keys = sessionKeys) {
        const QStringList values = valuesOf(session);
        // Walks sessionKeys rather than keys so that positions stay aligned when an entry is left
        // out: without the base URL, the token is still values[1].
        for (int i = 0; i < sessionKeys.size(); ++i) {
            if (keys.contains(sessionKeys[i]))
                m_keychain->items().insert(sessionKeys[i], values[i]);
        }
    }

    // Replaces whatever content the file had. A QVERIFY that fails in this helper marks the test
    // as failed but by default returns only from the helper, so the calling test carries on.
    void putFallbackFile(const QByteArray &content) {
        QVERIFY(QDir().mkpath(m_home->supportDirectory()));
        QFile file(fallbackPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The bytes may sit in QFile's buffer until the file is closed, which its destructor does
        // on return, before the store gets to look.
        file.write(content);
        // As the store writes it: a file open to others is a case of its own.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    // Makes the application support directory impossible to create: a regular file stands in its place.
    void blockSupportDirectory() {
        // Only the parent is made as a directory; the last part of the path must stay free for the
        // regular file.
        const QString parent = QFileInfo(m_home->supportDirectory()).absolutePath();
        QVERIFY(QDir().mkpath(parent));
        QFile blocker(m_home->supportDirectory());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row. The keychain has to exist
    // before the store that is built on it.
    void init() {
        m_home = std::make_unique<TemporaryDataHome>();
        m_keychain = std::make_unique<FakeKeychainStore>();
        m_store = std::make_unique<SecureSessionStore>(*m_keychain);
    }

    // Runs after a failed test too. The order is the reverse of init(), so the store is gone
    // before the keychain it refers to.
    void cleanup() {
        m_store.reset();
        m_keychain.reset();
        m_home.reset();
    }

    // Both places hold a complete session, so only precedence decides the result.
    void completeKeychainSessionWinsOverTheFile() {
        putInKeychain(keychainSession);
        putFallbackFile(fileBytesOf(fileSession));
        StdoutCapture output;
        QCOMPARE(await(m_store->read()), std::optional<AuthSession>(keychainSession));
        QCOMPARE(output.text(), QByteArray());
        // Exactly four reads in key order: the store neither writes nor deletes anything while
        // reading.
        QCOMPARE(m_keychain->calls(),
                 QStringList(
                     {QStringLiteral("read quillmarch.base_url"), QStringLiteral("read quillmarch.token"),
                      QStringLiteral("read quillmarch.user_id"), QStringLiteral("read quillmarch.email")}));
    }

    // One row per key, so each of the four entries is missing once while the other three are
    // present.
    void incompleteKeychainSessionFallsBackToTheFileSilently_data() {
        QTest::addColumn<QString>("missingKey");
        for (const QString &key : sessionKeys)
            QTest::newRow(qPrintable(key)) << key;
    }

    // With only the token missing, say, the other three keychain values must be ignored and the
    // file's session returned whole, not a mix of both. An absent entry is not a keychain failure,
    // hence no output.
    void incompleteKeychainSessionFallsBackToTheFileSilently() {
        QFETCH(QString, missingKey);
        QStringList present = sessionKeys;
        present.removeAll(missingKey);
        putInKeychain(keychainSession, present);
        putFallbackFile(fileBytesOf(fileSession));
        StdoutCapture output;
        QCOMPARE(await(m_store->read()), std::optional<AuthSession>(fileSession));
        QCOMPARE(output.text(), QByteArray());
    }

    void nothingStoredReadsAsNoSessionAndPrintsNothing() {
        StdoutCapture output;
        QCOMPARE(await(m_store->read()), std::nullopt);
        QCOMPARE(output.text(), QByteArray());
    }

    // The file starts out with a different session, so a leftover would be a second, outdated
    // sign-in.
    void successfulWriteGoesToTheKeychainAndRemovesTheFile() {
        putFallbackFile(fileBytesOf(fileSession));
        StdoutCapture output;
        await(m_store->write(keychainSession));
        QVERIFY(!QFile::exists(fallbackPath()));
        // Compared before the read below, which would add four more entries to the list. No
        // deleteAll appears, since that is kept for a write that fails.
        QCOMPARE(m_keychain->calls(),
                 QStringList(
                     {QStringLiteral("write quillmarch.base_url"), QStringLiteral("write quillmarch.token"),
                      QStringLiteral("write quillmarch.user_id"), QStringLiteral("write quillmarch.email")}));
        QCOMPARE(m_keychain->items().value(sessionKeys[1]), keychainSession.token);
        QCOMPARE(await(m_store->read()), std::optional<AuthSession>(keychainSession));
        QCOMPARE(output.text(), QByteArray());
    }

    // Takes one store through write, read, clear and read again with the keychain refusing
    // throughout. None of these calls may throw, because the file can stand in for each of them.
    void keychainThatFailsEveryCallFallsBackToTheFile() {
        m_keychain->setFailEveryCall(true);
        StdoutCapture output;

        await(m_store->write(keychainSession));
        QCOMPARE(readAll(fallbackPath()), fileBytesOf(keychainSession));
        QCOMPARE(permissionBits(fallbackPath()), mode_t(0600));

        QCOMPARE(await(m_store->read()), std::optional<AuthSession>(keychainSession));

        // The keychain's refusal of deleteAll is printed but must not keep the file from being
        // removed.
        await(m_store->clear());
        QVERIFY(!QFile::exists(fallbackPath()));
        QCOMPARE(await(m_store->read()), std::nullopt);

        // Four operations give five lines: the write prints its failure and the notice about the
        // file's location, and the read, the clear and the second read print one each. Only the
        // first key is named for a write or read, so the store gives up on the keychain at the
        // first refusal.
        const QByteArray printed = output.text();
        // Where the sign-in is kept instead is said once.
        QCOMPARE(printed,
                 QByteArray("Quillmarch Recorder secure storage write failed, falling back to file: "
                            "Keychain error: test keychain refused write quillmarch.base_url\n"
                            "Without a working keyring, the sign-in is kept in ") +
                     fallbackPath().toUtf8() +
                     QByteArray(", readable only by you.\n"
                                "Quillmarch Recorder secure storage read failed, falling back to file: "
                                "Keychain error: test keychain refused read quillmarch.base_url\n"
                                "Quillmarch Recorder secure storage clear failed: "
                                "Keychain error: test keychain refused deleteAll\n"
                                "Quillmarch Recorder secure storage read failed, falling back to file: "
                                "Keychain error: test keychain refused read quillmarch.base_url\n"));
        // Covers all four values, not just the token; the failure message names the one that
        // leaked.
        for (const QString &value : valuesOf(keychainSession))
            QVERIFY2(!printed.contains(value.toUtf8()), qPrintable(value));
    }

    // Modes are octal. The value -1 stands for no earlier file, since 0 would itself be a valid
    // mode.
    void fallbackFileIsOwnerOnly_data() {
        QTest::addColumn<int>("earlierMode");
        QTest::newRow("no earlier file") << -1;
        QTest::newRow("earlier file 0644") << 0644;
        QTest::newRow("earlier file 0666") << 0666;
        QTest::newRow("earlier file 0600") << 0600;
    }

    void fallbackFileIsOwnerOnly() {
        QFETCH(int, earlierMode);
        // Even a process that would give everyone access to new files writes an owner-only session file.
        const mode_t previousUmask = ::umask(0);
        // The mode is set after planting because putFallbackFile() narrows the file to its owner.
        // Unlike file creation, chmod() is not subject to the umask.
        if (earlierMode >= 0) {
            putFallbackFile(fileBytesOf(fileSession));
            QCOMPARE(::chmod(QFile::encodeName(fallbackPath()).constData(), mode_t(earlierMode)), 0);
        }
        m_keychain->setFailEveryCall(true);
        StdoutCapture output;
        // The umask belongs to the whole process. Collecting the failure as text instead of
        // letting it throw allows the umask to be put back before the outcome is checked.
        const QString failure = failureText(m_store->write(keychainSession));
        ::umask(previousUmask);
        QCOMPARE(failure, QString());
        // With a umask of 0 nothing is masked off on creation, so 0600 has to come from the
        // store's own choice of mode.
        QCOMPARE(permissionBits(fallbackPath()), mode_t(0600));
        QCOMPARE(readAll(fallbackPath()), fileBytesOf(keychainSession));
        // The replacement leaves nothing else beside it.
        QCOMPARE(QDir(m_home->supportDirectory()).entryList(QDir::Files | QDir::Hidden),
                 QStringList({QStringLiteral("quillmarch_session.json")}));
    }

    void keychainWriteThatStopsPartWayLetsTheFileSpeak() {
        // An earlier complete session sits in the keychain; this write gets past the base URL only.
        putInKeychain(fileSession);
        // Only the token write is refused. Reads and deleteAll still work, which sets this case
        // apart from a keychain that refuses everything.
        m_keychain->failOn(FakeKeychainStore::Operation::write, sessionKeys[1]);
        StdoutCapture output;
        await(m_store->write(keychainSession));
        QCOMPARE(readAll(fallbackPath()), fileBytesOf(keychainSession));
        // Without this deletion the keychain would hold the new base URL beside the old token,
        // user and email. Those are four entries, so read() would take them for a complete session
        // and prefer them to the file.
        QVERIFY(m_keychain->calls().contains(QStringLiteral("deleteAll")));
        // The emptied keychain answers without error, so this read moves on to the file silently
        // and the output below holds only the write's two lines.
        QCOMPARE(await(m_store->read()), std::optional<AuthSession>(keychainSession));
        QCOMPARE(output.text(),
                 QByteArray("Quillmarch Recorder secure storage write failed, falling back to file: "
                            "Keychain error: test keychain refused write quillmarch.token\n"
                            "Without a working keyring, the sign-in is kept in ") +
                     fallbackPath().toUtf8() + QByteArray(", readable only by you.\n"));
    }

    // With the keychain refusing and the directory blocked, neither place can take the session, so
    // the error has to reach the caller.
    void failedFallbackWriteReachesTheCallerAndTheNextWriteWorks() {
        m_keychain->setFailEveryCall(true);
        blockSupportDirectory();
        StdoutCapture output;
        const auto failure = awaitFailure(m_store->write(keychainSession));
        QVERIFY(failure);
        QVERIFY_THROWS_EXCEPTION(FileSystemError, std::rethrow_exception(failure));

        // Removes only the blocking file. The keychain still refuses, so the same store object
        // must now create the directory and write the file.
        QVERIFY(QFile::remove(m_home->supportDirectory()));
        await(m_store->write(keychainSession));
        QCOMPARE(await(m_store->read()), std::optional<AuthSession>(keychainSession));
    }

    // The two places hold different sessions, so if either survived, the read below would return
    // it.
    void clearRemovesBothPlaces() {
        putInKeychain(keychainSession);
        putFallbackFile(fileBytesOf(fileSession));
        StdoutCapture output;
        await(m_store->clear());
        QVERIFY(m_keychain->items().isEmpty());
        QVERIFY(!QFile::exists(fallbackPath()));
        QCOMPARE(await(m_store->read()), std::nullopt);
        QCOMPARE(output.text(), QByteArray());
    }

    // The rows fall into three groups: JSON that is not an object, text that does not parse, and
    // an object with a member of the wrong type. The oversized row at the end is sound JSON.
    void damagedFallbackFileMeansSignedOut_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("JSON null") << QByteArray("null");
        QTest::newRow("array") << QByteArray("[\"https://file.example.test\",\"tok-file-9c0d\"]");
        QTest::newRow("number") << QByteArray("42");
        // Cut off inside the token's string, as a write that stopped half way would leave it.
        QTest::newRow("torn JSON") << QByteArray(
            "{\"baseUrl\":\"https://file.example.test\",\"token\":\"tok-file-9c0d");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("member not text") << QByteArray(
            "{\"baseUrl\":\"https://"
            "file.example.test\",\"token\":7,\"userId\":\"user-8\",\"email\":\"grace@example.test\"}");
        // A whole session, but past the limit: it is never read, so nothing of it is used.
        QTest::newRow("larger than 64 KiB") << fileBytesOf(fileSession) + QByteArray(64 * 1024, ' ');
    }

    // One line says what is wrong and where the file went, never what it holds; the file is kept beside
    // the place it had, byte for byte, and the next write starts afresh.
    void damagedFallbackFileMeansSignedOut() {
        QFETCH(QByteArray, content);
        putFallbackFile(content);
        StdoutCapture output;
        QCOMPARE(await(m_store->read()), std::nullopt);
        const QByteArray printed = output.text();

        QVERIFY(!QFile::exists(fallbackPath()));
        // The store chooses the end of the name, so the file is found by pattern.
        const QStringList aside =
            QDir(m_home->supportDirectory())
                .entryList({QStringLiteral("quillmarch_session.json.damaged-*")}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QCOMPARE(readAll(QDir(m_home->supportDirectory()).filePath(aside.first())), content);
        QCOMPARE(printed.count('\n'), 1);
        // Only the fixed start is compared, because the reason in the parentheses may differ from
        // row to row.
        QVERIFY2(printed.startsWith("Quillmarch Recorder session file could not be read ("),
                 printed.constData());
        QVERIFY2(printed.contains(aside.first().toUtf8()), printed.constData());
        // The planted token begins with this text, so even a partly quoted token would be caught.
        QVERIFY2(!printed.contains("tok-file"), printed.constData());

        // A second damaged file on the same second does not replace the first.
        putFallbackFile(content);
        QCOMPARE(await(m_store->read()), std::nullopt);
        QCOMPARE(QDir(m_home->supportDirectory())
                     .entryList({QStringLiteral("quillmarch_session.json.damaged-*")}, QDir::Files)
                     .size(),
                 2);
    }

    // Nothing that is not a small regular file is followed, read or waited for, and a link's target is
    // neither read nor narrowed: each means signed out, and what stood there is moved aside as it was.
    void strangeFallbackFileMeansSignedOut_data() {
        QTest::addColumn<StrangeFile>("kind");
        for (const auto &[name, kind] : kStrangeFiles)
            QTest::newRow(name) << kind;
    }

    void strangeFallbackFileMeansSignedOut() {
        QFETCH(StrangeFile, kind);
        QVERIFY(QDir().mkpath(m_home->supportDirectory()));
        QVERIFY(makeStrangeFile(kind, fallbackPath(), fileBytesOf(fileSession)));
        // Owner-only as the store writes it, so that nothing but what is strange about it is printed.
        if (kind == StrangeFile::huge)
            QCOMPARE(::chmod(QFile::encodeName(fallbackPath()).constData(), 0600), 0);
        // Taken before the read, which moves the link away from this path.
        const QString target = linkTarget(fallbackPath());
        // 0644 is a mode the store narrows on a regular fallback file, so finding it unchanged
        // afterwards shows that the link's target was left alone.
        if (kind == StrangeFile::linkToAFile)
            QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0644), 0);
        // Recorded so that the entry moved aside can be compared with what stood here before.
        const QString before = shapeOf(fallbackPath());
        StdoutCapture output;
        QCOMPARE(await(m_store->read()), std::nullopt);
        const QByteArray printed = output.text();

        QCOMPARE(printed.count('\n'), 1);
        QVERIFY2(printed.startsWith("Quillmarch Recorder session file could not be read ("),
                 printed.constData());
        QCOMPARE(shapeOf(fallbackPath()), QStringLiteral("nothing"));
        // QDir::Files alone, as used for damaged files, would miss directories, FIFOs, sockets and
        // dangling links.
        const QStringList aside = QDir(m_home->supportDirectory())
                                      .entryList({QStringLiteral("quillmarch_session.json.damaged-*")},
                                                 QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        QCOMPARE(aside.size(), 1);
        QCOMPARE(shapeOf(QDir(m_home->supportDirectory()).filePath(aside.first())), before);
        if (kind == StrangeFile::linkToAFile) {
            QCOMPARE(readAll(target), fileBytesOf(fileSession));
            QCOMPARE(permissionBits(target), mode_t(0644));
        }
    }

    // Covers read access for group and others together, for each of them alone, and write access
    // for both. The last row is the control that needs no change.
    void fallbackFileOpenToOthersIsNarrowed_data() {
        QTest::addColumn<int>("mode");
        QTest::newRow("0644") << 0644;
        QTest::newRow("0666") << 0666;
        QTest::newRow("0640") << 0640;
        QTest::newRow("0604") << 0604;
        QTest::newRow("0600 stays as it is") << 0600;
    }

    // Unlike a damaged file, one with too wide a mode is still used: the session is returned and
    // only the permissions change.
    void fallbackFileOpenToOthersIsNarrowed() {
        QFETCH(int, mode);
        putFallbackFile(fileBytesOf(fileSession));
        QCOMPARE(::chmod(QFile::encodeName(fallbackPath()).constData(), mode_t(mode)), 0);
        StdoutCapture output;
        QCOMPARE(await(m_store->read()), std::optional<AuthSession>(fileSession));
        QCOMPARE(permissionBits(fallbackPath()), mode_t(0600));
        const QByteArray printed = output.text();
        if (mode == 0600) {
            QCOMPARE(printed, QByteArray());
        } else {
            // The mode is formatted in base 8 with a width of 3, after a literal 0: octal 0644 is
            // the int 420, printed as 644 and so shown as 0644.
            QCOMPARE(printed, QStringLiteral("Quillmarch Recorder session file was open to other users (mode "
                                             "0%1); narrowed it to its owner (0600).\n")
                                  .arg(mode, 3, 8)
                                  .toUtf8());
        }
    }

    // These objects parse and hold no member of a wrong type. A null counts like an absent member,
    // whereas the number in the damaged rows does not.
    void fallbackObjectWithAMemberMissingOrNullIsNoSession_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("token missing")
            << QByteArray("{\"baseUrl\":\"https://"
                          "file.example.test\",\"userId\":\"user-8\",\"email\":\"grace@example.test\"}");
        QTest::newRow("email null") << QByteArray(
            "{\"baseUrl\":\"https://"
            "file.example.test\",\"token\":\"tok-file-9c0d\",\"userId\":\"user-8\",\"email\":null}");
        QTest::newRow("empty object") << QByteArray("{}");
    }

    // Only the returned value is checked here, not the output or what becomes of the file.
    void fallbackObjectWithAMemberMissingOrNullIsNoSession() {
        QFETCH(QByteArray, content);
        putFallbackFile(content);
        QCOMPARE(await(m_store->read()), std::nullopt);
    }

    void fallbackFileWhoseExistenceCannotBeTestedIsNoSessionButFailsClear() {
        QVERIFY(QDir().mkpath(m_home->supportDirectory()));
        // A link to itself: looking it up fails with a loop error rather than "not found".
        const auto makeLoop = [this] {
            // The relative target is resolved in the link's own directory, so the name leads back
            // to itself.
            return ::symlink("quillmarch_session.json", QFile::encodeName(fallbackPath()).constData()) == 0;
        };
        QVERIFY(makeLoop());
        StdoutCapture output;
        QCOMPARE(await(m_store->read()), std::nullopt);
        QVERIFY(output.text().startsWith("Quillmarch Recorder session file could not be read ("));
        // symlink() fails if the name is taken, so success here also shows that the read moved the
        // first loop away.
        QVERIFY(makeLoop());
        // When the file cannot even be looked up, clear() must report a failure rather than let
        // the caller believe the sign-in is gone.
        QVERIFY(!failureText(m_store->clear()).isEmpty());
        QVERIFY(m_keychain->items().isEmpty());
    }
};

// Supplies a main() with a QCoreApplication, so no display is needed. The .moc include has to
// follow because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(SecureSessionStoreTest)
#include "test_secure_session_store.moc"
