#include "services/keychain_store.h"
#include "support/coro.h"

#include <QElapsedTimer>
#include <QTest>

using namespace quillmarch;
using namespace quillmarch::testing;

// The tests run with DBUS_SESSION_BUS_ADDRESS set to "disabled:", so no secret store can answer. The store
// must say so promptly and as a failure, which is what sends the session store to its file.
class KeychainStoreTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void failsPromptlyWithoutASecretStore_data() {
        QTest::addColumn<QString>("operation");
        QTest::newRow("read") << QStringLiteral("read");
        QTest::newRow("write") << QStringLiteral("write");
        QTest::newRow("deleteAll") << QStringLiteral("deleteAll");
    }

    void failsPromptlyWithoutASecretStore() {
        QFETCH(QString, operation);
        QCOMPARE(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
        // Far longer than any honest failure takes, so a failure seen here comes from the backend and not
        // from the store's own time-out.
        QtKeychainStore store(std::chrono::minutes(2));
        QElapsedTimer elapsed;
        elapsed.start();
        QString failure;
        if (operation == QLatin1String("read"))
            failure = failureText(store.read(QStringLiteral("quillmarch.token")));
        else if (operation == QLatin1String("write"))
            failure = failureText(
                store.write(QStringLiteral("quillmarch.token"), QStringLiteral("tok-never-printed")));
        else
            failure = failureText(store.deleteAll());
        qInfo("%s failed after %lld ms: %s", qPrintable(operation), elapsed.elapsed(), qPrintable(failure));
        QVERIFY(failure.startsWith(QStringLiteral("Keychain error: ")));
        QVERIFY2(!failure.contains(QStringLiteral("no answer within")), qPrintable(failure));
        QVERIFY(!failure.contains(QStringLiteral("tok-never-printed")));
        QVERIFY2(elapsed.elapsed() < 60'000, "the secret store call should fail at once");
    }
};

QTEST_GUILESS_MAIN(KeychainStoreTest)
#include "test_keychain_store.moc"
