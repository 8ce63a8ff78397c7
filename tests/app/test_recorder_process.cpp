#include "support/dev_service_fixture.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <signal.h>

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

    // The recorder's environment in that home; `runtime` names the runtime folder inside it, so two
    // processes can share a data folder without meeting on the single-instance socket.
    static QProcessEnvironment environmentFor(const QTemporaryDir &home, const DevServiceFixture &service,
                                              const QString &runtime = QStringLiteral("runtime")) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        QDir().mkpath(home.filePath(runtime));
        QFile::setPermissions(home.filePath(runtime),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(runtime));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
        environment.insert(QStringLiteral("QUILLMARCH_WEB_APP_URL"), service.baseUrl());
        return environment;
    }

    // Starts the recorder as a person would (no self-test) and waits until it has started up: the
    // stand-in has answered its request for the campaigns.
    static bool startRecorder(QProcess &recorder, const QTemporaryDir &home, const DevServiceFixture &service,
                              const QStringList &arguments = {}) {
        recorder.setProcessEnvironment(environmentFor(home, service));
        recorder.setProcessChannelMode(QProcess::MergedChannels);
        recorder.start(QStringLiteral(QUILLMARCH_BIN_DIR "/quillmarch-recorder"), arguments);
        const auto startedUp = [&] {
            return campaignRequests(service).value(0).startsWith(QLatin1String("200 "));
        };
        return recorder.waitForStarted(30'000) &&
               QTest::qWaitFor([&] { return recorder.state() != QProcess::Running || startedUp(); },
                               60'000) &&
               recorder.state() == QProcess::Running;
    }

    // How the process ended: its exit code, or -1 when a signal ended it, or -2 when it did not end.
    static int waitForEnd(QProcess &recorder) {
        if (!QTest::qWaitFor([&] { return recorder.state() == QProcess::NotRunning; }, 30'000)) {
            recorder.kill();
            recorder.waitForFinished();
            return -2;
        }
        return recorder.exitStatus() == QProcess::NormalExit ? recorder.exitCode() : -1;
    }

    static QByteArray commandLineOf(const QProcess &process) {
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(process.processId()));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static Run runSelfTest(const QTemporaryDir &home, const DevServiceFixture &service) {
        QProcess recorder;
        recorder.setProcessEnvironment(environmentFor(home, service));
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
            // Null while the answer is still being written.
            const Json status = request.value("status", Json());
            seen.append(
                QStringLiteral("%1 %2").arg(status.is_number() ? status.get<int>() : 0).arg(authorization));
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

    // Once read, the link (and the token in it) is gone from the command line others can read.
    void theLinkDoesNotStayInTheCommandLine() {
        DevServiceFixture service;
        QTemporaryDir home;
        writeSessionFile(home, service, service.token());
        const QByteArray token = "token-from-the-command-line-5d1e";
        const QString link = QStringLiteral("quillmarch-recorder://auth/callback?status=complete&token=") +
                             QString::fromLatin1(token) + QStringLiteral("&userId=dev-user");
        QProcess recorder;
        QVERIFY2(startRecorder(recorder, home, service, {link}), recorder.readAll().constData());

        const QByteArray commandLine = commandLineOf(recorder);
        QVERIFY2(!commandLine.contains(token), commandLine.constData());
        QVERIFY(commandLine.contains("quillmarch-recorder:xxxx"));
        recorder.terminate();
        QCOMPARE(waitForEnd(recorder), 0);
    }

    // Logout, shutdown or Ctrl+C ends the app in order, with status 0.
    void signalsEndTheAppInOrder_data() {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGHUP") << SIGHUP;
    }

    void signalsEndTheAppInOrder() {
        QFETCH(int, signalNumber);
        DevServiceFixture service;
        QTemporaryDir home;
        writeSessionFile(home, service, service.token());
        QProcess recorder;
        QVERIFY2(startRecorder(recorder, home, service), recorder.readAll().constData());

        QCOMPARE(::kill(static_cast<pid_t>(recorder.processId()), signalNumber), 0);
        const int ended = waitForEnd(recorder);
        const QByteArray output = recorder.readAll();
        QVERIFY2(ended == 0, output.constData());
        QVERIFY2(output.contains("Quillmarch Recorder received "), output.constData());
    }

    // Another login session's recorder cannot be reached through the socket, but shares the data folder:
    // the second one says so in one line and exits without touching anything.
    void aSecondCopyOnTheSameDataFolderExits() {
        DevServiceFixture service;
        QTemporaryDir home;
        writeSessionFile(home, service, service.token());
        QProcess first;
        QVERIFY2(startRecorder(first, home, service), first.readAll().constData());
        service.clearRequests();

        QProcess second;
        second.setProcessEnvironment(environmentFor(home, service, QStringLiteral("other-runtime")));
        second.setProcessChannelMode(QProcess::MergedChannels);
        second.start(QStringLiteral(QUILLMARCH_BIN_DIR "/quillmarch-recorder"), QStringList());
        QVERIFY(second.waitForStarted(30'000));
        const int ended = waitForEnd(second);
        const QByteArray output = second.readAll();
        QVERIFY2(ended == 3, output.constData());
        QCOMPARE(output.trimmed().count('\n'), 0);
        QVERIFY2(output.contains("Quillmarch Recorder is already running on this data folder"),
                 output.constData());
        QVERIFY(service.requests().empty());
        QCOMPARE(first.state(), QProcess::Running);

        first.terminate();
        QCOMPARE(waitForEnd(first), 0);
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
