#include "support/dev_service_fixture.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace quillmarch;
using namespace quillmarch::testing;

// The recorder program itself, started offscreen in a fresh home against the stand-in service, with no
// keychain to be had: the session comes from the fallback file.
class RecorderProcessTest : public QObject {
    Q_OBJECT

private:
    struct Run {
        int exitCode = -1;
        QByteArray output;
    };

    static QString supportDirectory(const QTemporaryDir &home) {
        return home.filePath(QStringLiteral("data/Quillmarch/Quillmarch Recorder"));
    }

    static void writeSessionFile(const QTemporaryDir &home, const DevServiceFixture &service,
                                 const QString &token) {
        QVERIFY(QDir().mkpath(supportDirectory(home)));
        QFile file(QDir(supportDirectory(home)).filePath(QStringLiteral("quillmarch_session.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(dumpCompact(Json{{"baseUrl", toStdString(service.apiBaseUrl())},
                                    {"token", toStdString(token)},
                                    {"userId", "dev-user"},
                                    {"email", "dev@quillmarch.test"}}));
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    static Run runSelfTest(const QTemporaryDir &home, const DevServiceFixture &service) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        QDir().mkpath(home.filePath(QStringLiteral("runtime")));
        QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
        environment.insert(QStringLiteral("QUILLMARCH_WEB_APP_URL"), service.baseUrl());

        QProcess recorder;
        recorder.setProcessEnvironment(environment);
        recorder.setProcessChannelMode(QProcess::MergedChannels);
        recorder.start(QStringLiteral(QUILLMARCH_BIN_DIR "/quillmarch-recorder"),
                       {QStringLiteral("--self-test")});
        Run run;
        if (!recorder.waitForStarted(30'000) || !recorder.waitForFinished(120'000)) {
            recorder.kill();
            recorder.waitForFinished();
            run.output = recorder.readAll();
            return run;
        }
        run.output = recorder.readAll();
        run.exitCode = recorder.exitStatus() == QProcess::NormalExit ? recorder.exitCode() : -1;
        return run;
    }

    static QStringList campaignRequests(const DevServiceFixture &service) {
        QStringList seen;
        for (const Json &request : service.requests()) {
            if (request.value("target", std::string()) != "/api/campaigns")
                continue;
            QString authorization;
            for (const Json &header : request.value("headers", Json::array())) {
                if (header.is_array() && header.size() == 2 && header[0] == "Authorization")
                    authorization = toQString(header[1].get<std::string>());
                if (header.is_object() && header.value("name", std::string()) == "Authorization")
                    authorization = toQString(header.value("value", std::string()));
            }
            seen.append(QStringLiteral("%1 %2").arg(request.value("status", 0)).arg(authorization));
        }
        return seen;
    }

private Q_SLOTS:
    void startsFromAnEmptyHomeWithTheFallbackSession() {
        DevServiceFixture service;
        QTemporaryDir home;
        writeSessionFile(home, service, service.token());

        const Run run = runSelfTest(home, service);
        QVERIFY2(run.exitCode == 0, run.output.constData());
        QVERIFY2(run.output.contains("self-test: passed"), run.output.constData());
        QVERIFY2(!run.output.contains(service.token().toUtf8()), run.output.constData());

        const QString database =
            QDir(supportDirectory(home)).filePath(QStringLiteral("quillmarch_recorder.db"));
        QVERIFY(QFileInfo::exists(database));
        SQLite::Database opened(QFile::encodeName(database).toStdString(), SQLite::OPEN_READONLY);
        QCOMPARE(opened.execAndGet("PRAGMA user_version").getInt(), 2);

        QCOMPARE(campaignRequests(service), QStringList{QStringLiteral("200 Bearer ") + service.token()});
        QVERIFY(QFileInfo::exists(
            QDir(supportDirectory(home)).filePath(QStringLiteral("quillmarch_session.json"))));
    }

    void removesTheSessionTheServiceRejects() {
        DevServiceFixture service;
        QTemporaryDir home;
        writeSessionFile(home, service, QStringLiteral("revoked-token"));

        const Run run = runSelfTest(home, service);
        QVERIFY2(run.exitCode == 0, run.output.constData());
        QVERIFY2(!run.output.contains("revoked-token"), run.output.constData());
        QCOMPARE(campaignRequests(service), QStringList{QStringLiteral("401 Bearer revoked-token")});
        QVERIFY(!QFileInfo::exists(
            QDir(supportDirectory(home)).filePath(QStringLiteral("quillmarch_session.json"))));
    }
};

QTEST_GUILESS_MAIN(RecorderProcessTest)
#include "test_recorder_process.moc"
