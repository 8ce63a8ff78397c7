#pragma once

// A PulseAudio daemon of the test's own, with null outputs only: "speakers" (the default), "headset", and
// "micsink", whose monitor is remapped into the source "mic" (the default input) and carries a 440 Hz tone
// played by a module, the way a loopback plays: a stream without a client. Fake applications are
// gst-launch-1.0 processes playing tones into it. Everything lives in a temporary folder, and the
// daemon runs as whoever runs the test (root included: a private runtime folder and no system bus).

#include "linux_host/gst_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>
#include <vector>

namespace quillmarch::testing {

constexpr double micTone = 440.0;

class PrivateSoundServer {
public:
    ~PrivateSoundServer() {
        stopApps();
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.terminate();
            if (!m_daemon.waitForFinished(3000))
                m_daemon.kill();
            m_daemon.waitForFinished(3000);
        }
        if (m_hadServer)
            qputenv("PULSE_SERVER", m_previousServer);
        else
            qunsetenv("PULSE_SERVER");
    }

    // Starts the daemon and points this process (and every child it starts) at it. On failure returns
    // false with the reason.
    bool start(QString *why) {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
        if (daemon.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0")).isEmpty()) {
            *why =
                QStringLiteral("pulseaudio, pactl or gst-launch-1.0 is not installed (scripts/install-deps)");
            return false;
        }
        const QDir root(m_folder.path());
        for (const char *sub : {"home", "runtime", "state"})
            root.mkpath(QString::fromLatin1(sub));
        QFile::setPermissions(root.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QString socket = root.filePath(QStringLiteral("runtime/native"));
        QFile config(root.filePath(QStringLiteral("server.pa")));
        if (!config.open(QIODevice::WriteOnly)) {
            *why = QStringLiteral("the server configuration cannot be written");
            return false;
        }
        config.write(QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n"
                                    "load-module module-null-sink sink_name=speakers\n"
                                    "load-module module-null-sink sink_name=headset\n"
                                    "load-module module-null-sink sink_name=micsink\n"
                                    "load-module module-remap-source source_name=mic master=micsink.monitor\n"
                                    "load-module module-sine sink=micsink frequency=%2\n"
                                    "set-default-sink speakers\n"
                                    "set-default-source mic\n")
                         .arg(socket)
                         .arg(int(micTone))
                         .toUtf8());
        config.close();

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("runtime")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("PULSE_STATE_PATH"), root.filePath(QStringLiteral("state")));
        environment.insert(QStringLiteral("PULSE_RUNTIME_PATH"), root.filePath(QStringLiteral("runtime")));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        environment.remove(QStringLiteral("PULSE_SERVER"));
        m_daemon.setProcessEnvironment(environment);
        m_daemon.setProcessChannelMode(QProcess::MergedChannels);
        // -n: none of the usual modules (no stream restore, no D-Bus); the process stays in front so that the
        // test can end it.
        m_daemon.start(daemon, {QStringLiteral("-n"), QStringLiteral("-F"), config.fileName(),
                                QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                                QStringLiteral("--use-pid-file=no"), QStringLiteral("--log-target=stderr"),
                                QStringLiteral("--log-level=error")});
        if (!m_daemon.waitForStarted(5000)) {
            *why = QStringLiteral("pulseaudio did not start: ") + m_daemon.errorString();
            return false;
        }
        m_hadServer = qEnvironmentVariableIsSet("PULSE_SERVER");
        m_previousServer = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", (QStringLiteral("unix:") + socket).toUtf8());
        const bool answers = QTest::qWaitFor(
            [&] { return m_daemon.state() == QProcess::Running && pactl({QStringLiteral("info")}).ok; },
            10000);
        if (!answers) {
            *why = QStringLiteral("pulseaudio did not answer: ") + QString::fromLocal8Bit(m_daemon.readAll());
            return false;
        }
        return true;
    }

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
                       qint64 claimedProcessId = 0) {
        QStringList arguments{QStringLiteral("-q")};
        for (const double tone : tones) {
            if (arguments.size() > 1)
                arguments << QStringLiteral(" ");
            arguments << QStringLiteral("audiotestsrc") << QStringLiteral("is-live=true")
                      << QStringLiteral("volume=0.3") << QStringLiteral("freq=%1").arg(tone)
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

    void stopApps() {
        for (const auto &app : m_apps) {
            app->kill();
            app->waitForFinished(3000);
        }
        m_apps.clear();
    }

    // The sink-input indexes of a process, once it has opened the given number of streams.
    QStringList streamsOf(qint64 pid, int count, int timeoutMs = 10000) const {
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
    QTemporaryDir m_folder;
    QProcess m_daemon;
    std::vector<std::unique_ptr<QProcess>> m_apps;
    bool m_hadServer = false;
    QByteArray m_previousServer;
};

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
