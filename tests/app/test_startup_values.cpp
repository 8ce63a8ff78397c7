#include "app/app_info.h"
#include "app/plugin_registration.h"
#include "app/scene_graph.h"
#include "platform/errors.h"

#include <QQuickWindow>
#include <QTest>

#include <stdexcept>

using namespace quillmarch;

class StartupValuesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void versionText_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("buildNumber");
        QTest::addColumn<QString>("expected");
        QTest::newRow("build number")
            << QStringLiteral("1.4.0") << QStringLiteral("87") << QStringLiteral("1.4.0+87");
        QTest::newRow("build number trimmed")
            << QStringLiteral("1.4.0") << QStringLiteral("  87 \n") << QStringLiteral("1.4.0+87");
        QTest::newRow("blank build number")
            << QStringLiteral("1.4.0") << QStringLiteral(" \t ") << QStringLiteral("1.4.0");
        QTest::newRow("no build number") << QStringLiteral("1.4.0") << QString() << QStringLiteral("1.4.0");
        QTest::newRow("version not trimmed")
            << QStringLiteral(" 1.4.0 ") << QStringLiteral("2") << QStringLiteral(" 1.4.0 +2");
    }

    void versionText() {
        QFETCH(QString, version);
        QFETCH(QString, buildNumber);
        QFETCH(QString, expected);
        QCOMPARE(composeVersionText(version, buildNumber), expected);
    }

    // The software scene graph unless the person running the app names another through Qt's variable.
    void sceneGraph_data() {
        QTest::addColumn<QByteArray>("requested");
        QTest::addColumn<QString>("expected");
        QTest::newRow("not named") << QByteArray() << QStringLiteral("software");
        QTest::newRow("another named") << QByteArray("rhi") << QString();
    }

    void sceneGraph() {
        QFETCH(QByteArray, requested);
        QFETCH(QString, expected);
        QQuickWindow::setSceneGraphBackend(QString());
        if (requested.isEmpty())
            qunsetenv("QT_QUICK_BACKEND");
        else
            qputenv("QT_QUICK_BACKEND", requested);
        chooseSceneGraph();
        qunsetenv("QT_QUICK_BACKEND");
        QCOMPARE(QQuickWindow::sceneGraphBackend(), expected);
    }

    void thisBuildsVersionTextStartsWithTheProjectVersion() {
        QVERIFY(applicationVersionText().startsWith(QStringLiteral(QUILLMARCH_VERSION)));
    }

    void platformWord_data() {
        QTest::addColumn<QString>("productType");
        QTest::addColumn<QString>("kernelType");
        QTest::addColumn<QString>("expected");
        QTest::newRow("macos") << QStringLiteral("macos") << QStringLiteral("darwin")
                               << QStringLiteral("macos");
        QTest::newRow("older macos name")
            << QStringLiteral("osx") << QStringLiteral("darwin") << QStringLiteral("macos");
        QTest::newRow("windows") << QStringLiteral("windows") << QStringLiteral("winnt")
                                 << QStringLiteral("windows");
        QTest::newRow("debian") << QStringLiteral("debian") << QStringLiteral("linux")
                                << QStringLiteral("linux");
        QTest::newRow("kernel lower-cased")
            << QStringLiteral("unknown") << QStringLiteral("FreeBSD") << QStringLiteral("freebsd");
    }

    void platformWord() {
        QFETCH(QString, productType);
        QFETCH(QString, kernelType);
        QFETCH(QString, expected);
        QCOMPARE(platformWordFor(productType, kernelType), expected);
    }

    void thisMachinesPlatformWordIsLowerCase() {
        const QString word = currentPlatformWord();
        QVERIFY(!word.isEmpty());
        QCOMPARE(word, word.toLower());
    }

    void aThrowingRegistrationIsReportedAndTheNextStillRuns() {
        QStringList ran;
        const int failures = registerPlugins({
            {QStringLiteral("application support directory"),
             [&] {
                 ran << QStringLiteral("first");
                 throw StateError(QStringLiteral("no provider"));
             }},
            {QStringLiteral("database factory"), [&] { ran << QStringLiteral("second"); }},
            {QStringLiteral("odd one"), [] { throw 42; }},
        });
        QCOMPARE(failures, 2);
        QCOMPARE(ran, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    }
};

QTEST_GUILESS_MAIN(StartupValuesTest)
#include "test_startup_values.moc"
