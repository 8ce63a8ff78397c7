#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "platform/json.h"

#include <memory>
#include <optional>

namespace quillmarch::testing {

class DevServiceFixture;

// A fresh home for running the recorder program as a user would: its own XDG folders (the runtime folder
// private, as a session's is), offscreen, no session bus, the stand-in service as the web app, and no
// desktop environment named. Programs started through it get that environment; the recorder started by
// startRecorder() is stopped when the home goes away.
class RecorderHome {
public:
    explicit RecorderHome(const DevServiceFixture &service);
    ~RecorderHome();
    RecorderHome(const RecorderHome &) = delete;
    RecorderHome &operator=(const RecorderHome &) = delete;

    QString path() const { return m_dir.path(); }
    QProcessEnvironment &environment() { return m_environment; }
    // The application support directory, where the session file and the database live.
    QString supportDirectory() const;
    // Signs the program in through the session file (there is no keychain without a session bus); false
    // when the file could not be written.
    bool writeSession(const QString &token) const;
    QString sessionFile() const;

    // Starts build/bin/quillmarch-recorder with these arguments and waits until it listens on its socket.
    bool startRecorder(const QStringList &arguments = {});
    QProcess *recorder() const { return m_recorder.get(); }
    // What that recorder printed on its standard output so far, and the file that holds it.
    QByteArray recorderOutput() const;
    QString recorderLog() const;
    QString socketPath() const;

    struct Run {
        int exitCode = -1; // -1: did not start, crashed or timed out
        QByteArray standardOutput;
        QByteArray standardError;
    };
    // Runs a program in this home to its end, while this thread's event loop keeps running.
    Run run(const QString &program, const QStringList &arguments, int timeoutMs = 60'000) const;
    // The recorder program itself.
    Run runRecorder(const QStringList &arguments, int timeoutMs = 60'000) const;

private:
    const DevServiceFixture &m_service;
    QTemporaryDir m_dir;
    QProcessEnvironment m_environment;
    std::unique_ptr<QProcess> m_recorder;
};

// What the recorder running in `home` answers to --status, or nothing when it did not answer.
std::optional<Json> statusOf(const RecorderHome &home, int timeoutMs = 60'000);

} // namespace quillmarch::testing
