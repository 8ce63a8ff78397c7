/*
 * Prepares a temporary home with its own environment, runs programs in it and reads back what they
 * answer. The constructor builds the environment that startRecorder() and run() both hand to their
 * processes, and the path methods derive every location from the same temporary folder.
 * startRecorder() keeps one long-running recorder, while statusOf() starts the program a second
 * time through runRecorder() and parses what it prints. The destructor stops the long-running one
 * before the temporary folder is removed.
 */
#include "support/recorder_home.h"

#include "platform/json.h"
#include "support/dev_service_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace quillmarch::testing {

namespace {

// QUILLMARCH_BIN_DIR has to be defined by the build as a string literal, because it is joined to
// the program name at compile time.
QString recorderProgram() {
    return QStringLiteral(QUILLMARCH_BIN_DIR "/quillmarch-recorder");
}

} // namespace

// Short, so that the socket path stays well inside the limit of a Unix socket address.
RecorderHome::RecorderHome(const DevServiceFixture &service)
    : m_service(service)
    , m_dir(QDir::tempPath() + QStringLiteral("/qmr-XXXXXX")) {
    const QDir home(m_dir.path());
    for (const char *folder : {"data", "config", "cache", "runtime", "share"})
        home.mkpath(QString::fromLatin1(folder));
    // mkpath() leaves the mode to the umask, so the runtime folder is set to 0700 explicitly, as
    // the XDG base directory specification requires of it.
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // This is a copy of the test's own environment: variables not touched below, such as PATH,
    // still reach the programs, and the test process itself is unaffected. Changes made through
    // environment() count only for processes started afterwards.
    m_environment = QProcessEnvironment::systemEnvironment();
    // No desktop environment: desktop tools take their generic paths, as on a bare window manager.
    for (const char *name :
         {"XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID",
          "KDE_FULL_SESSION", "KDE_SESSION_VERSION", "MATE_DESKTOP_SESSION_ID", "WAYLAND_DISPLAY", "BROWSER"})
        m_environment.remove(QString::fromLatin1(name));
    m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_environment.insert(QStringLiteral("HOME"), home.path());
    m_environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    m_environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
    // The machine's own desktop entries and handlers stay out of sight.
    m_environment.insert(QStringLiteral("XDG_DATA_DIRS"), home.filePath(QStringLiteral("share")));
    m_environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), home.filePath(QStringLiteral("share")));
    // Leaving the variable unset would let a D-Bus library look for a session bus by other means,
    // whereas an address without a usable transport makes the connection fail.
    m_environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    m_environment.insert(QStringLiteral("QUILLMARCH_WEB_APP_URL"), service.baseUrl());
    m_environment.insert(QStringLiteral("QUILLMARCH_MIC_SOURCE"), QStringLiteral("test-tone"));
}

RecorderHome::~RecorderHome() {
    // The pointer is null when startRecorder() was never called. A running recorder gets ten
    // seconds to end after the polite request and is then killed. This happens in the destructor's
    // body, so the members, and with them the home folder, still exist while it shuts down.
    if (m_recorder && m_recorder->state() != QProcess::NotRunning) {
        m_recorder->terminate();
        if (!m_recorder->waitForFinished(10'000)) {
            m_recorder->kill();
            m_recorder->waitForFinished();
        }
    }
}

QString RecorderHome::supportDirectory() const {
    return QDir(m_dir.path()).filePath(QStringLiteral("data/Quillmarch/Quillmarch Recorder"));
}

QString RecorderHome::sessionFile() const {
    return QDir(supportDirectory()).filePath(QStringLiteral("quillmarch_session.json"));
}

QString RecorderHome::recorderLog() const {
    return QDir(m_dir.path()).filePath(QStringLiteral("recorder.log"));
}

// startRecorder() takes the appearance of this file as the sign of readiness, so the path has to
// match the one the recorder uses below XDG_RUNTIME_DIR. If they differ, the start runs into its
// timeout.
QString RecorderHome::socketPath() const {
    return QDir(m_dir.path()).filePath(QStringLiteral("runtime/quillmarch-recorder/instance"));
}

bool RecorderHome::writeSession(const QString &token) const {
    QFile file(sessionFile());
    // mkpath() is evaluated first and also succeeds for an existing folder, so the file is opened
    // only once its folder is there.
    if (!QDir().mkpath(supportDirectory()) || !file.open(QIODevice::WriteOnly))
        return false;
    // The session carries the service's apiBaseUrl(), while the environment variable for the web
    // app carries its baseUrl().
    const QByteArray session = dumpCompact(Json{{"baseUrl", toStdString(m_service.apiBaseUrl())},
                                                {"token", toStdString(token)},
                                                {"userId", "dev-user"},
                                                {"email", "dev@quillmarch.test"}});
    return file.write(session) == session.size() &&
           file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

bool RecorderHome::startRecorder(const QStringList &arguments) {
    // Replacing the pointer destroys an earlier QProcess, which kills its program if that is still
    // running, so one home has at most one recorder.
    m_recorder = std::make_unique<QProcess>();
    m_recorder->setProcessEnvironment(m_environment);
    m_recorder->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The recorder writes straight to this file, so recorderOutput() can read it while the program
    // runs. Each start truncates it. Standard error goes to the test's own error output instead.
    m_recorder->setStandardOutputFile(recorderLog());
    m_recorder->start(recorderProgram(), arguments);
    if (!m_recorder->waitForStarted(30'000))
        return false;
    // The wait ends on the socket or on an early exit, so a recorder that fails at once does not
    // cost the full minute; the state check afterwards turns that exit into false. qWaitFor()
    // keeps the event loop going, which also lets QProcess notice the exit. After a timeout the
    // recorder is left running for the destructor to stop.
    return QTest::qWaitFor(
               [this] {
                   return QFileInfo::exists(socketPath()) || m_recorder->state() == QProcess::NotRunning;
               },
               60'000) &&
           m_recorder->state() == QProcess::Running;
}

RecorderHome::Run RecorderHome::run(const QString &program, const QStringList &arguments,
                                    int timeoutMs) const {
    QProcess process;
    process.setProcessEnvironment(m_environment);
    process.start(program, arguments);
    Run result;
    if (!process.waitForStarted(30'000))
        return result;
    // The recorder under test answers from its own process, but a test may serve things from this loop.
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs)) {
        // A killed program counts as a crash exit, so the exit code stays -1 below, but whatever
        // it had printed by then is still collected.
        process.kill();
        process.waitForFinished();
    }
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    // exitCode() means something only after a normal exit: a program that returns 2 gives 2, one
    // ended by a signal gives -1.
    if (process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    return result;
}

RecorderHome::Run RecorderHome::runRecorder(const QStringList &arguments, int timeoutMs) const {
    return run(recorderProgram(), arguments, timeoutMs);
}

QByteArray RecorderHome::recorderOutput() const {
    QFile output(recorderLog());
    // A missing log and an empty one look the same to the caller.
    return output.open(QIODevice::ReadOnly) ? output.readAll() : QByteArray();
}

std::optional<Json> statusOf(const RecorderHome &home, int timeoutMs) {
    const RecorderHome::Run run = home.runRecorder({QStringLiteral("--status")}, timeoutMs);
    // This covers a failing status call as well as the -1 of a program that did not start, crashed
    // or ran out of time.
    if (run.exitCode != 0)
        return std::nullopt;
    try {
        const Json parsed = parseJson(run.standardOutput.trimmed());
        // Valid JSON that is not an object, such as a bare null or a list, counts as no answer,
        // just like text that does not parse.
        if (parsed.is_object())
            return parsed;
    } catch (const std::exception &) {
    }
    return std::nullopt;
}

} // namespace quillmarch::testing
