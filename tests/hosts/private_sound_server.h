#pragma once

// A sound server of the test's own: PulseAudio, or PipeWire with WirePlumber and its PulseAudio server
// (pipewire-pulse) on a session bus of its own. Either way it has null outputs only: "speakers" (the
// default), "headset" and "loopsink", and "mic", a source that hears a stereo 440 Hz tone (see
// addMicrophone()), as the default input. On PulseAudio a tone module also plays
// into "loopsink", the way a loopback plays: a stream without a client. Fake applications are
// gst-launch-1.0 processes playing tones into it. Everything lives in a temporary folder, and the daemons
// run as whoever runs the test (root included: a private runtime folder and no system bus).

#include "linux_host/gst_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <cmath>
#include <csignal>
#include <memory>
#include <vector>

#include <signal.h>
#include <sys/types.h>

namespace quillmarch::testing {

constexpr double micTone = 440.0;
// The amplitude of the microphone's tone, on both of its channels.
constexpr double micLevel = 0.3;

class PrivateSoundServer {
public:
    enum class Kind { PulseAudio, PipeWire };

    explicit PrivateSoundServer(Kind kind = Kind::PulseAudio)
        : m_kind(kind) {}

    ~PrivateSoundServer() {
        stopDaemons();
        if (!m_pointed)
            return;
        if (m_hadServer)
            qputenv("PULSE_SERVER", m_previousServer);
        else
            qunsetenv("PULSE_SERVER");
    }

    // Ends every process the server runs (applications, the microphone's feed, the daemons and their bus);
    // this process stays pointed at the server, which is now gone.
    void stopDaemons() {
        stopApps();
        stopProcess(m_micFeed);
        for (const auto &feed : m_otherInputFeeds)
            stopProcess(*feed);
        // The PulseAudio server first, so that no client sees PipeWire vanish under it.
        for (auto daemon = m_daemons.rbegin(); daemon != m_daemons.rend(); ++daemon)
            stopProcess(**daemon);
        if (m_busProcess > 0) {
            ::kill(pid_t(m_busProcess), SIGTERM);
            m_busProcess = 0;
        }
        m_daemons.clear();
    }

    // Starts the stopped server again at the same address, set up as start() sets it up: what a restart
    // of the server (by hand, by an update, after a crash) looks like to its clients.
    bool startAgain(QString *why, bool withMicrophone = true) {
        // A socket the killed daemons left behind would pass for the new one before it listens.
        const QDir runtime(QDir(m_folder.path()).filePath(QStringLiteral("runtime")));
        for (const QString &name :
             {QStringLiteral("native"), QStringLiteral("pipewire-0"), QStringLiteral("pipewire-0.lock"),
              QStringLiteral("pipewire-0-manager"), QStringLiteral("pipewire-0-manager.lock"),
              QStringLiteral("pulse/native")})
            QFile::remove(runtime.filePath(name));
        return start(why, withMicrophone);
    }

    // Stops the server where it stands (SIGSTOP), or lets it go on (SIGCONT): a server that hangs, as one
    // stuck in a driver does, with its sockets open and its clients connected. On PipeWire that is the
    // daemon that moves the audio; pipewire-pulse runs on in front of it and its clients' streams stall
    // (stopping pipewire-pulse instead, or both, hangs them the same way).
    void setHung(bool hung) {
        const QString hanging =
            m_kind == Kind::PulseAudio ? QStringLiteral("pulseaudio") : QStringLiteral("pipewire");
        for (const auto &daemon : m_daemons) {
            if (daemon->state() == QProcess::Running && QFileInfo(daemon->program()).fileName() == hanging)
                ::kill(pid_t(daemon->processId()), hung ? SIGSTOP : SIGCONT);
        }
    }

    // Whether the daemons started and answered (a later failure is one of the set-up, not of the machine).
    bool answered() const { return m_answered; }

    static QString nameOf(Kind kind) {
        return kind == Kind::PulseAudio ? QStringLiteral("PulseAudio") : QStringLiteral("PipeWire");
    }

    // Starts the daemons and points this process (and every child it starts) at them. withMicrophone
    // false leaves the server without any input device, so that its default source is an output's
    // monitor. On failure returns false with the reason.
    bool start(QString *why, bool withMicrophone = true) {
        const QDir root(m_folder.path());
        for (const char *sub : {"home", "runtime", "state"})
            root.mkpath(QString::fromLatin1(sub));
        QFile::setPermissions(root.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("runtime")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("XDG_STATE_HOME"), root.filePath(QStringLiteral("state")));
        // PulseAudio's own folders; pipewire-pulse would take the runtime one for its socket too.
        if (m_kind == Kind::PulseAudio) {
            environment.insert(QStringLiteral("PULSE_STATE_PATH"), root.filePath(QStringLiteral("state")));
            environment.insert(QStringLiteral("PULSE_RUNTIME_PATH"),
                               root.filePath(QStringLiteral("runtime")));
        } else {
            environment.remove(QStringLiteral("PULSE_STATE_PATH"));
            environment.remove(QStringLiteral("PULSE_RUNTIME_PATH"));
        }
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        environment.remove(QStringLiteral("PULSE_SERVER"));
        environment.remove(QStringLiteral("PIPEWIRE_REMOTE"));
        const bool started =
            m_kind == Kind::PulseAudio ? startPulseAudio(environment, why) : startPipeWire(environment, why);
        if (!started)
            return false;
        const QString socket = m_kind == Kind::PulseAudio
                                   ? root.filePath(QStringLiteral("runtime/native"))
                                   : root.filePath(QStringLiteral("runtime/pulse/native"));
        if (!m_pointed) {
            m_pointed = true;
            m_hadServer = qEnvironmentVariableIsSet("PULSE_SERVER");
            m_previousServer = qgetenv("PULSE_SERVER");
        }
        qputenv("PULSE_SERVER", (QStringLiteral("unix:") + socket).toUtf8());
        const bool answers = QTest::qWaitFor(
            [&] {
                for (const auto &daemon : m_daemons) {
                    if (daemon->state() != QProcess::Running)
                        return false;
                }
                return pactl({QStringLiteral("info")}).ok;
            },
            15000);
        if (!answers) {
            QStringList states;
            for (const auto &daemon : m_daemons)
                states.append(QStringLiteral("%1 %2")
                                  .arg(daemon->program())
                                  .arg(daemon->state() == QProcess::Running
                                           ? QStringLiteral("running")
                                           : QStringLiteral("ended (%1)").arg(daemon->exitCode())));
            *why =
                nameOf(m_kind) +
                QStringLiteral(" did not answer (%1; pactl: %2): ")
                    .arg(states.join(QStringLiteral(", ")), pactl({QStringLiteral("info")}).error.trimmed()) +
                daemonOutput();
            return false;
        }
        m_answered = true;
        QStringList failed;
        for (const char *sink : {"speakers", "headset", "loopsink"}) {
            if (!pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                        QStringLiteral("sink_name=%1").arg(QLatin1String(sink))})
                     .ok)
                failed.append(QLatin1String(sink));
        }
        if (m_kind == Kind::PulseAudio &&
            !pactl({QStringLiteral("load-module"), QStringLiteral("module-sine"),
                    QStringLiteral("sink=loopsink"), QStringLiteral("frequency=3300")})
                 .ok)
            failed.append(QStringLiteral("module-sine"));
        // PipeWire makes the outputs a moment after it has loaded their modules.
        const bool defaultSink = QTest::qWaitFor(
            [&] {
                pactl({QStringLiteral("set-default-sink"), QStringLiteral("speakers")});
                return pactl({QStringLiteral("get-default-sink")}).text.trimmed() ==
                       QLatin1String("speakers");
            },
            10000);
        if (!defaultSink)
            failed.append(QStringLiteral("default sink"));
        // Without a microphone the default input is what such a server offers: an output's monitor.
        if (!withMicrophone &&
            !QTest::qWaitFor([&] { return setDefaultSource(QStringLiteral("speakers.monitor")); }, 10000))
            failed.append(QStringLiteral("default source"));
        if (withMicrophone && !addMicrophone(micLevel))
            failed.append(QStringLiteral("microphone"));
        if (!failed.isEmpty()) {
            *why = nameOf(m_kind) + QStringLiteral(" could not be set up: ") + failed.join(u',');
            return false;
        }
        return true;
    }

    // Connects the input device "mic", playing the microphone's tone at this amplitude on both channels, and
    // makes it the default input: a null output "micsink" whose monitor is remapped into a source of its
    // own, fed by a process playing the tone as an event sound (which no application list shows). A pipe
    // source would do without the client, but PulseAudio fills it with silence wherever the writer's clock
    // lags its own.
    bool addMicrophone(double level) {
        return addMicrophoneFed({QStringLiteral("audiotestsrc"), QStringLiteral("is-live=true"),
                                 QStringLiteral("freq=%1").arg(micTone),
                                 QStringLiteral("volume=%1").arg(level), QStringLiteral("!"),
                                 QStringLiteral("audio/x-raw,channels=2")});
    }

    // The same microphone, hearing a raw 48 kHz float file (mono) over and over, on both of its channels.
    bool addMicrophonePlaying(const QString &rawFile) {
        QStringList feed = loopedFile(rawFile, 1);
        feed << QStringLiteral("!") << QStringLiteral("audio/x-raw,channels=2");
        return addMicrophoneFed(feed);
    }

    // Connects one more input device, `name`, described as `description` and playing `tone` at `level`,
    // built like "mic" (a null output's monitor remapped into a source) and left as it is: not the default.
    bool addOtherInput(const QString &name, const QString &description, double tone, double level) {
        const QString sink = name + QStringLiteral("sink");
        if (!pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                    QStringLiteral("sink_name=") + sink})
                 .ok ||
            !pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                    QStringLiteral("source_name=") + name, QStringLiteral("master=%1.monitor").arg(sink),
                    QStringLiteral("source_properties='device.description=\"%1\"'").arg(description)})
                 .ok)
            return false;
        auto feed = std::make_unique<QProcess>();
        feed->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        feed->start(QStringLiteral("gst-launch-1.0"),
                    {QStringLiteral("-q"), QStringLiteral("audiotestsrc"), QStringLiteral("is-live=true"),
                     QStringLiteral("freq=%1").arg(tone), QStringLiteral("volume=%1").arg(level),
                     QStringLiteral("!"), QStringLiteral("audio/x-raw,channels=2"), QStringLiteral("!"),
                     QStringLiteral("pulsesink"), QStringLiteral("device=") + sink,
                     QStringLiteral("client-name=%1 Feed").arg(description),
                     QStringLiteral("stream-properties=props,media.role=event")});
        const bool started = feed->waitForStarted(5000);
        m_otherInputFeeds.push_back(std::move(feed));
        return started;
    }

    // Sets the default input and reads it back (WirePlumber applies it a moment later).
    bool setDefaultSource(const QString &name) const {
        pactl({QStringLiteral("set-default-source"), name});
        return pactl({QStringLiteral("get-default-source")}).text.trimmed() == name;
    }

    Kind kind() const { return m_kind; }

    struct Output {
        bool ok = false;
        QString text;
        QString error;
    };

    Output pactl(const QStringList &arguments) const {
        QProcess process;
        process.start(QStringLiteral("pactl"), arguments);
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished();
            return {};
        }
        return {process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
                QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

    // A fake application: one process playing a tone on each given frequency, one stream per tone, as the
    // named client. role "event" marks its streams as event sounds. A claimed process id stands for one
    // application that closes its streams and opens new ones later (each fake is a process of its own).
    QProcess *startApp(const QString &name, const std::vector<double> &tones, const QString &role = {},
                       qint64 claimedProcessId = 0, double volume = 0.3) {
        QStringList arguments{QStringLiteral("-q")};
        for (const double tone : tones) {
            if (arguments.size() > 1)
                arguments << QStringLiteral(" ");
            // Stereo, the same on both channels, as most applications play.
            arguments << QStringLiteral("audiotestsrc") << QStringLiteral("is-live=true")
                      << QStringLiteral("volume=%1").arg(volume) << QStringLiteral("freq=%1").arg(tone)
                      << QStringLiteral("!") << QStringLiteral("audio/x-raw,channels=2")
                      << QStringLiteral("!") << QStringLiteral("pulsesink")
                      << QStringLiteral("client-name=%1").arg(name);
            if (!role.isEmpty())
                arguments << QStringLiteral("stream-properties=props,media.role=%1").arg(role);
        }
        arguments.removeAll(QStringLiteral(" "));
        auto process = std::make_unique<QProcess>();
        if (claimedProcessId) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("PULSE_PROP"),
                               QStringLiteral("application.process.id=%1").arg(claimedProcessId));
            process->setProcessEnvironment(environment);
        }
        process->start(QStringLiteral("gst-launch-1.0"), arguments);
        process->waitForStarted();
        m_apps.push_back(std::move(process));
        return m_apps.back().get();
    }

    // A fake application playing a raw 48 kHz float file of `channels` channels over and over, in one
    // stream of that many channels (a mono file is a mono stream, as `paplay` of a mono file plays it).
    QProcess *startAppPlaying(const QString &name, const QString &rawFile, int channels) {
        QStringList arguments{QStringLiteral("-q")};
        arguments << loopedFile(rawFile, channels) << QStringLiteral("!") << QStringLiteral("pulsesink")
                  << QStringLiteral("client-name=%1").arg(name);
        auto process = std::make_unique<QProcess>();
        process->start(QStringLiteral("gst-launch-1.0"), arguments);
        process->waitForStarted();
        m_apps.push_back(std::move(process));
        return m_apps.back().get();
    }

    void stopApps() {
        for (const auto &app : m_apps) {
            app->kill();
            app->waitForFinished(3000);
        }
        m_apps.clear();
    }

    // The sink-input indexes of a process, once it has opened the given number of streams.
    QStringList streamsOf(qint64 pid, int count, int timeoutMs = 30000) const {
        QStringList found;
        const bool opened = QTest::qWaitFor(
            [&] {
                found = streamsOf(pid);
                return found.size() >= count;
            },
            timeoutMs);
        return opened ? found : QStringList();
    }

    // GStreamer's pulsesink opens a short-lived "pulsesink probe" stream before its real one; it is not
    // one of the process's streams, and its index is gone a moment later.
    QStringList streamsOf(qint64 pid) const {
        const QString owner = QStringLiteral("application.process.id = \"%1\"").arg(pid);
        QStringList found;
        const QString listing = pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")}).text;
        for (const QString &stream : listing.split(QStringLiteral("Sink Input #"), Qt::SkipEmptyParts)) {
            if (stream.contains(owner) && !stream.contains(QLatin1String("media.name = \"pulsesink probe\"")))
                found.append(stream.section(u'\n', 0, 0).trimmed());
        }
        return found;
    }

    // What the user set up for the streams and outputs: which output each stream plays to, its volume and
    // mute, and the loaded modules. The recorder must leave all of it as it found it.
    QString routing() const {
        QStringList kept;
        QString stream;
        const QStringList lines =
            pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")}).text.split(u'\n');
        for (const QString &line : lines) {
            const QString trimmed = line.trimmed();
            if (trimmed.startsWith(QLatin1String("Sink Input #")))
                stream = trimmed;
            if (trimmed.startsWith(QLatin1String("Sink:")) || trimmed.startsWith(QLatin1String("Volume:")) ||
                trimmed.startsWith(QLatin1String("Mute:")))
                kept.append(stream + u' ' + trimmed);
        }
        kept.append(pactl({QStringLiteral("list"), QStringLiteral("modules"), QStringLiteral("short")}).text);
        return kept.join(u'\n');
    }

private:
    // A gst-launch-1.0 pipeline, up to its sink, playing a raw 48 kHz float file of `channels` channels
    // (interleaved) over and over.
    static QStringList loopedFile(const QString &rawFile, int channels) {
        return {QStringLiteral("multifilesrc"),
                QStringLiteral("location=") + rawFile,
                QStringLiteral("loop=true"),
                QStringLiteral("!"),
                QStringLiteral("rawaudioparse"),
                QStringLiteral("use-sink-caps=false"),
                QStringLiteral("format=pcm"),
                QStringLiteral("pcm-format=f32le"),
                QStringLiteral("sample-rate=48000"),
                QStringLiteral("num-channels=%1").arg(channels),
                QStringLiteral("!"),
                QStringLiteral("audioconvert")};
    }

    bool addMicrophoneFed(const QStringList &feed) {
        if (!pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                    QStringLiteral("sink_name=micsink")})
                 .ok ||
            !pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                    QStringLiteral("source_name=mic"), QStringLiteral("master=micsink.monitor")})
                 .ok)
            return false;
        m_micFeed.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_micFeed.start(QStringLiteral("gst-launch-1.0"),
                        QStringList{QStringLiteral("-q")}
                            << feed
                            << QStringList{QStringLiteral("!"), QStringLiteral("pulsesink"),
                                           QStringLiteral("device=micsink"),
                                           QStringLiteral("client-name=Microphone Feed"),
                                           QStringLiteral("stream-properties=props,media.role=event")});
        if (!m_micFeed.waitForStarted(5000))
            return false;
        return QTest::qWaitFor([&] { return setDefaultSource(QStringLiteral("mic")); }, 10000);
    }

    static void stopProcess(QProcess &process) {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(3000))
            process.kill();
        process.waitForFinished(3000);
    }

    QProcess *startDaemon(const QProcessEnvironment &environment, const QString &program,
                          const QStringList &arguments) {
        m_daemons.push_back(std::make_unique<QProcess>());
        QProcess *daemon = m_daemons.back().get();
        daemon->setProcessEnvironment(environment);
        daemon->setProcessChannelMode(QProcess::MergedChannels);
        daemon->start(program, arguments);
        return daemon->waitForStarted(5000) ? daemon : nullptr;
    }

    QString daemonOutput() const {
        QString output;
        for (const auto &daemon : m_daemons)
            output += QString::fromLocal8Bit(daemon->readAll());
        return output;
    }

    bool startPulseAudio(const QProcessEnvironment &environment, QString *why) {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
        if (daemon.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0")).isEmpty()) {
            *why =
                QStringLiteral("pulseaudio, pactl or gst-launch-1.0 is not installed (scripts/install-deps)");
            return false;
        }
        const QDir root(m_folder.path());
        QFile config(root.filePath(QStringLiteral("server.pa")));
        if (!config.open(QIODevice::WriteOnly)) {
            *why = QStringLiteral("the server configuration cannot be written");
            return false;
        }
        config.write(QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n")
                         .arg(root.filePath(QStringLiteral("runtime/native")))
                         .toUtf8());
        config.close();
        // -n: none of the usual modules (no stream restore, no D-Bus); the process stays in front so that the
        // test can end it.
        if (!startDaemon(environment, daemon,
                         {QStringLiteral("-n"), QStringLiteral("-F"), config.fileName(),
                          QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                          QStringLiteral("--use-pid-file=no"), QStringLiteral("--log-target=stderr"),
                          QStringLiteral("--log-level=error")})) {
            *why = QStringLiteral("pulseaudio did not start");
            return false;
        }
        return true;
    }

    bool startPipeWire(QProcessEnvironment environment, QString *why) {
        for (const char *program : {"pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon", "pactl"}) {
            if (QStandardPaths::findExecutable(QLatin1String(program)).isEmpty()) {
                *why =
                    QStringLiteral("%1 is not installed (scripts/install-deps)").arg(QLatin1String(program));
                return false;
            }
        }
        // WirePlumber wants a session bus; this one is the server's alone.
        QProcess bus;
        bus.setProcessEnvironment(environment);
        bus.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--fork"), QStringLiteral("--print-address=1"),
                   QStringLiteral("--print-pid=1")});
        if (!bus.waitForFinished(10000) || bus.exitCode() != 0) {
            *why = QStringLiteral("no session bus could be started: ") +
                   QString::fromLocal8Bit(bus.readAllStandardError());
            return false;
        }
        const QStringList lines = QString::fromLocal8Bit(bus.readAllStandardOutput()).split(u'\n');
        if (lines.size() < 2) {
            *why = QStringLiteral("the session bus did not tell its address");
            return false;
        }
        m_busProcess = lines.at(1).trimmed().toLongLong();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), lines.at(0).trimmed());
        const QString runtime = environment.value(QStringLiteral("XDG_RUNTIME_DIR"));
        QProcess *pipewire = startDaemon(environment, QStringLiteral("pipewire"), {});
        if (!pipewire ||
            !QTest::qWaitFor([&] { return QFile::exists(runtime + QStringLiteral("/pipewire-0")); }, 10000)) {
            *why = QStringLiteral("pipewire did not start: ") + daemonOutput();
            return false;
        }
        if (!startDaemon(environment, QStringLiteral("wireplumber"), {}) ||
            !startDaemon(environment, QStringLiteral("pipewire-pulse"), {})) {
            *why = QStringLiteral("wireplumber or pipewire-pulse did not start: ") + daemonOutput();
            return false;
        }
        return true;
    }

    Kind m_kind;
    QTemporaryDir m_folder;
    std::vector<std::unique_ptr<QProcess>> m_daemons;
    QProcess m_micFeed;
    std::vector<std::unique_ptr<QProcess>> m_otherInputFeeds;
    qint64 m_busProcess = 0;
    bool m_answered = false;
    std::vector<std::unique_ptr<QProcess>> m_apps;
    bool m_pointed = false;
    bool m_hadServer = false;
    QByteArray m_previousServer;
};

// The server of one test row, or nothing with the row skipped (its daemons cannot start here) or failed
// (they started, but the server could not be set up); the test returns when it gets nothing.
inline std::unique_ptr<PrivateSoundServer> startPrivateSoundServer(PrivateSoundServer::Kind kind,
                                                                   bool withMicrophone) {
    auto server = std::make_unique<PrivateSoundServer>(kind);
    QString why;
    if (server->start(&why, withMicrophone))
        return server;
    const QString message =
        QStringLiteral("No private %1 could be started here: %2").arg(PrivateSoundServer::nameOf(kind), why);
    if (server->answered())
        QTest::qFail(qPrintable(message), __FILE__, __LINE__);
    else
        QTest::qSkip(qPrintable(message), __FILE__, __LINE__);
    return nullptr;
}

// The source id under which the host lists a fake application (a gst-launch-1.0 process).
inline QString appSourceId(qint64 processId, const QString &name) {
    return QStringLiteral("pid:%1:%2")
        .arg(processId)
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("gst-launch-1.0/") + name, "/")));
}

// The mono samples of an AAC-in-MP4 file, decoded to 48 kHz floats.
inline std::vector<float> decodedSamples(const QString &path) {
    using namespace quillmarch::linux_host;
    ensureGStreamer();
    std::vector<float> samples;
    GError *raw = nullptr;
    const ElementPtr pipeline(
        gst_parse_launch("filesrc name=file ! qtdemux ! avdec_aac ! audioconvert ! "
                         "audioresample ! audio/x-raw,format=F32LE,rate=48000,channels=1 "
                         "! appsink name=sink sync=false",
                         &raw));
    const ErrorPtr error(raw);
    if (!pipeline || error)
        return samples;
    const ElementPtr file(gst_bin_get_by_name(GST_BIN(pipeline.get()), "file"));
    const ElementPtr sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    g_object_set(file.get(), "location", QFile::encodeName(path).constData(), nullptr);
    const PadPtr pad(gst_element_get_static_pad(sink.get(), "sink"));
    gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *info, gpointer data) {
            GstMapInfo map;
            GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                auto *out = static_cast<std::vector<float> *>(data);
                const auto *floats = reinterpret_cast<const float *>(map.data);
                out->insert(out->end(), floats, floats + map.size / sizeof(float));
                gst_buffer_unmap(buffer, &map);
            }
            return GST_PAD_PROBE_DROP;
        },
        &samples, nullptr);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    const BusPtr bus(gst_element_get_bus(pipeline.get()));
    const MessagePtr message(gst_bus_timed_pop_filtered(bus.get(), 60 * GST_SECOND,
                                                        GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return samples;
}

// The amplitude of one frequency in a stretch of samples (a single-bin DFT over a Hann window).
inline double toneAmplitude(const std::vector<float> &samples, double frequency, std::size_t from = 0,
                            std::size_t count = std::size_t(-1)) {
    const std::size_t end =
        std::min(samples.size(), count == std::size_t(-1) ? samples.size() : from + count);
    if (end <= from + 1)
        return 0.0;
    const std::size_t n = end - from;
    double real = 0.0;
    double imaginary = 0.0;
    double weight = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n - 1));
        const double phase = 2.0 * M_PI * frequency * double(i) / 48000.0;
        real += window * samples[from + i] * std::cos(phase);
        imaginary += window * samples[from + i] * std::sin(phase);
        weight += window;
    }
    return 2.0 * std::hypot(real, imaginary) / weight;
}

} // namespace quillmarch::testing
