/*
 * Runs the recorder as a child process apart from the user's own session and drives it through
 * short-lived command runs. RecorderHome prepares the folders, the session file and an
 * environment; that same environment has to go to both Child and control(), because its runtime
 * folder is where the two processes meet. PrivateDisplay supplies the display name for it, so it
 * comes first. Cleanup happens in destructors, so a home or display belongs before the Child that
 * uses it.
 */
#pragma once

// The recorder as separate processes for the benchmarks that measure it from outside: a home of its own
// signed in to the stand-in service, the child process, its command-line control, and a private X display.

#include "platform/json.h"
#include "support/dev_service_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

namespace quillmarch::bench {

using quillmarch::testing::DevServiceFixture;

// Ends the benchmark with one line naming the program.
[[noreturn]] inline void fail(const QString &message) {
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(QCoreApplication::applicationName()),
                 qUtf8Printable(message));
    std::exit(1);
}

// Polls on the calling thread, sleeping 100 ms between tries. The condition is tested before the
// clock, so one that already holds succeeds even with a limit of zero. The limit is checked
// between calls, so a slow condition can overrun it by its own running time.
inline bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limit.count())
            return false;
        QThread::msleep(100);
    }
    return true;
}

// A home of its own (data, settings, runtime folder for the recorder's socket), signed in to the service.
class RecorderHome {
public:
    RecorderHome(const DevServiceFixture &service, const QString &microphone, const QString &platform,
                 const QString &display) {
        const QString support = m_home.filePath(QStringLiteral("data/Quillmarch/Quillmarch Recorder"));
        const QString runtime = m_home.filePath(QStringLiteral("runtime"));
        QDir().mkpath(support);
        QDir().mkpath(runtime);
        // The XDG base directory rules want the runtime folder open to its owner alone, and
        // programs may refuse one with wider access.
        QFile::setPermissions(runtime,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile session(QDir(support).filePath(QStringLiteral("quillmarch_session.json")));
        if (!session.open(QIODevice::WriteOnly))
            fail(QStringLiteral("cannot write a session file in ") + support);
        // Narrowed while the file is still empty, before the token goes into it.
        session.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        session.write(dumpCompact(Json{{"baseUrl", toStdString(service.apiBaseUrl())},
                                       {"token", toStdString(service.token())},
                                       {"userId", "dev-user"},
                                       {"email", "dev@quillmarch.test"}}));
        session.close();

        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("HOME"), m_home.path());
        m_environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
        m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        m_environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_home.filePath(QStringLiteral("cache")));
        m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        m_environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
        m_environment.insert(QStringLiteral("QUILLMARCH_WEB_APP_URL"), service.baseUrl());
        m_environment.insert(QStringLiteral("QUILLMARCH_MIC_SOURCE"), microphone);
        m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        // The inherited display variables go first. With an empty display the recorder is then
        // left with neither, instead of falling back to the desktop the benchmark was started
        // from.
        m_environment.remove(QStringLiteral("DISPLAY"));
        m_environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        if (!display.isEmpty())
            m_environment.insert(QStringLiteral("DISPLAY"), display);
    }

    const QProcessEnvironment &environment() const { return m_environment; }
    QString path(const QString &name) const { return m_home.filePath(name); }

private:
    QTemporaryDir m_home;
    QProcessEnvironment m_environment;
};

// A child process that is terminated (then killed) when the bench ends.
class Child {
public:
    Child(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
          const QString &logFile = {}) {
        m_process.setProcessEnvironment(environment);
        if (!logFile.isEmpty()) {
            m_process.setProcessChannelMode(QProcess::MergedChannels);
            m_process.setStandardOutputFile(logFile);
        }
        m_process.start(program, arguments);
        if (!m_process.waitForStarted(10000))
            fail(QStringLiteral("cannot start %1: %2").arg(program, m_process.errorString()));
    }
    ~Child() {
        // SIGTERM gives the program up to 10 seconds to finish by itself. After SIGKILL the second
        // wait collects the ended process before the member is destroyed.
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    QProcess &process() { return m_process; }
    qint64 pid() const { return m_process.processId(); }
    bool running() const { return m_process.state() == QProcess::Running; }

private:
    QProcess m_process;
};

// A recorder is driven as a person would from a terminal: its own control commands.
inline QByteArray control(const QString &recorder, const QProcessEnvironment &environment,
                          const QString &command) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(recorder, {command});
    // After 15 seconds without an end, the output so far is returned, possibly empty, and the
    // command is killed as its QProcess goes out of scope.
    process.waitForFinished(15000);
    return process.readAllStandardOutput();
}

// An absent field and an answer whose parsing throws both give an empty string, so a polling
// caller simply tries again.
inline QString statusField(const QByteArray &status, const char *name) {
    try {
        return optionalString(parseJson(status), name).value_or(QString());
    } catch (const std::exception &) {
        return {}; // not answered yet
    }
}

// A private Xvfb server; display() is empty when Xvfb is not installed.
class PrivateDisplay {
public:
    PrivateDisplay() {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (program.isEmpty())
            return;
        // With -displayfd the server picks a free display itself and writes its number to
        // descriptor 1, its standard output. No log file is passed, since that would divert the
        // number from the pipe read below.
        m_server = std::make_unique<Child>(program,
                                           QStringList{QStringLiteral("-displayfd"), QStringLiteral("1"),
                                                       QStringLiteral("-screen"), QStringLiteral("0"),
                                                       QStringLiteral("1280x800x24"),
                                                       QStringLiteral("-nolisten"), QStringLiteral("tcp")},
                                           QProcessEnvironment::systemEnvironment());
        // It prints the display number it took.
        if (!waitUntil(
                [&] {
                    // No event loop runs here, so this wait is what moves the server's output into
                    // the buffer canReadLine() looks at.
                    m_server->process().waitForReadyRead(100);
                    return m_server->process().canReadLine();
                },
                std::chrono::seconds(15)))
            fail(QStringLiteral("Xvfb did not say which display it took"));
        // A line holding 99 becomes ":99".
        m_display = QLatin1Char(':') + QString::fromLatin1(m_server->process().readLine().trimmed());
    }
    QString display() const { return m_display; }

private:
    std::unique_ptr<Child> m_server;
    QString m_display;
};

} // namespace quillmarch::bench
