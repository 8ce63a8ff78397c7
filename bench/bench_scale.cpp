// What long sessions and a long history cost, each figure against its reference from the same run:
//
//   join   a session of real segments (made faster than real time with the host's own elements: test
//          signal -> voaacenc -> splitmuxsink/mp4mux, fragmented as the host writes them) joined by the
//          host's assembler under `prlimit --nofile=1024`, against `ffmpeg -f concat -c copy -movflags
//          +faststart` under the same limit: time, peak descriptors and peak extra disk.
//   rss    the real recorder (build/bin/quillmarch-recorder, offscreen, test tone) recording: the growth of
//          its resident set, as MiB per hour from the lows of the run's two halves after its first drop.
//   rest   two real recorders at rest, signed in to a stand-in service each, one with many finished
//          recordings and one with none: CPU and requests to the service a minute, after start-up's own
//          reads of the finished chapters.
//   start  the composition root with its window (offscreen) started on many recordings and on none: time
//          from the process's start to the dashboard's first frame (medians of nine each, taken in turns).
//   frame  the same with one six-hour session queued for upload (the joined segments above) against none.
//
//   bench_scale [--segments N] [--segment-seconds S] [--rss-seconds T] [--rest-seconds R]
//               [--rest-recordings M] [--startup-recordings K]
//   bench_scale --startup-only [--startup-recordings K]
//
// --startup-only measures start-up alone (no join, resident set, rest or queued session) and prints
// startup_ratio=... as its last line: a minute or so, for working on start-up's cost.
// Defaults: 360 segments of 10 s, T = 1200, R = 60, M = 1000, K = 10000 (about twenty-five minutes in all;
// the resident set needs twenty minutes to show two of its drops, see RssProbe).
// The full figures: --segment-seconds 60 (a six-hour session) --rest-seconds 300.
//
// Last line: join_ratio=<ours/ffmpeg> join_fds=<our peak> rss_mib_per_hour=... rest_cpu_percent=... (of one
// core, the recorder with the history) rest_requests_per_min=... startup_ratio=<K recordings / none>.
// Targets: join_ratio <= 2, join_fds <= 64, rss_mib_per_hour <= 2, rest_cpu_percent <= 0.2,
// rest_requests_per_min <= 10, startup_ratio <= 1.3.

#include "app/quillmarch_recorder_app.h"
#include "app/scene_graph.h"
#include "linux_host/gst_support.h"
#include "linux_host/linux_host.h"
#include "linux_host/recording_assembler.h"
#include "models/capture_mode.h"
#include "models/recording_manifest.h"
#include "models/recording_segment.h"
#include "models/recording_status.h"
#include "platform/clock.h"
#include "platform/host_messenger.h"
#include "platform/http_file_upload.h"
#include "platform/instant.h"
#include "platform/json.h"
#include "process_usage.h"
#include "services/recording_database.h"
#include "support/coro.h"
#include "support/dev_service_fixture.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gst/gst.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using namespace quillmarch;
using namespace quillmarch::testing;
using namespace std::chrono_literals;

namespace {

constexpr char joinChild[] = "--join-child";
constexpr char startupChild[] = "--startup-child";

[[noreturn]] void fail(const QString &message) {
    std::fprintf(stderr, "bench_scale: %s\n", qUtf8Printable(message));
    std::exit(1);
}

void say(const QString &line) {
    std::printf("%s\n", qUtf8Printable(line));
    std::fflush(stdout);
}

bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limit.count())
            return false;
        QThread::msleep(100);
    }
    return true;
}

double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0.0 : values.at(values.size() / 2);
}

// ---- Children ----

// Joins the segments listed one a line in `listFile` into `output` with the host's assembler.
int runJoin(const QString &listFile, const QString &output) {
    QFile list(listFile);
    if (!list.open(QIODevice::ReadOnly))
        return 2;
    const QStringList paths = QString::fromUtf8(list.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    try {
        linux_host::assembleSegments(paths, output);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}

// The composition root with its window, as the recorder starts it; prints the milliseconds from the
// process's start to the first frame drawn once the dashboard is its home, then ends at once (an upload
// still under way goes with it).
int runStartup(int argc, char *argv[]) {
    QElapsedTimer sinceStart;
    sinceStart.start();
    HttpFileUpload::initializeLibrary();
    QGuiApplication application(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    chooseSceneGraph();
    HostMessenger host;
    linux_host::LinuxHost nativeHost(host, application.arguments());
    nativeHost.registerAppChannel();
    nativeHost.registerRecorderChannel();
    SystemClock clock;
    QuillmarchRecorderApp root({.host = host, .clock = clock, .makeKeychainStore = {}});
    QQmlApplicationEngine engine;
    QuillmarchRecorderApp::prepareEngine(engine);
    engine.setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(&root)}});
    root.start();
    engine.load(QuillmarchRecorderApp::mainQmlUrl());
    auto *window =
        engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    if (!window)
        return 2;
    qint64 dashboardAt = -1;
    QObject::connect(window, &QQuickWindow::frameSwapped, &application, [&] {
        if (root.home() == QuillmarchRecorderApp::Home::StartupFailure) {
            std::printf("failed %s\n", qUtf8Printable(root.bootstrapError()));
            std::fflush(stdout);
            ::_exit(1);
        }
        if (root.home() != QuillmarchRecorderApp::Home::Dashboard)
            return;
        std::printf("dashboard_ms %lld first_frame_ms %lld\n", static_cast<long long>(dashboardAt),
                    static_cast<long long>(sinceStart.elapsed()));
        std::fflush(stdout);
        ::_exit(0);
    });
    // The offscreen platform draws only when asked; a frame is asked for whenever the home changes.
    QObject::connect(&root, &QuillmarchRecorderApp::homeChanged, window, [&] {
        if (root.home() == QuillmarchRecorderApp::Home::Dashboard && dashboardAt < 0)
            dashboardAt = sinceStart.elapsed();
        window->update();
    });
    return application.exec();
}

// ---- Homes ----

// A home of its own (data, settings, runtime folder), signed in to the service.
class RecorderHome {
public:
    explicit RecorderHome(const DevServiceFixture &service) {
        QDir().mkpath(supportDirectory());
        QDir().mkpath(m_home.filePath(QStringLiteral("runtime")));
        QFile::setPermissions(m_home.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QFile session(QDir(supportDirectory()).filePath(QStringLiteral("quillmarch_session.json")));
        if (!session.open(QIODevice::WriteOnly))
            fail(QStringLiteral("cannot write a session file"));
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
        m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("runtime")));
        m_environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
        m_environment.insert(QStringLiteral("QUILLMARCH_WEB_APP_URL"), service.baseUrl());
        m_environment.insert(QStringLiteral("QUILLMARCH_MIC_SOURCE"), QStringLiteral("test-tone"));
        m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_environment.remove(QStringLiteral("DISPLAY"));
        m_environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    }

    QString supportDirectory() const {
        return m_home.filePath(QStringLiteral("data/Quillmarch/Quillmarch Recorder"));
    }
    const QProcessEnvironment &environment() const { return m_environment; }

    // Takes the GStreamer plug-in registry another home's starts have built, so that this home's first start
    // is measured as a person's machine starts, not with the registry's one-time building.
    void adoptGStreamerRegistry(const RecorderHome &from) const {
        const QString folder = QStringLiteral("cache/gstreamer-1.0");
        QDir().mkpath(m_home.filePath(folder));
        const QDir source(from.m_home.filePath(folder));
        for (const QString &name : source.entryList(QDir::Files))
            QFile::copy(source.filePath(name), m_home.filePath(folder + QLatin1Char('/') + name));
    }

    // Opens the home's database as the recorder would (schema included), with this process's data home
    // pointed at it for the while.
    template <typename Work>
    void withDatabase(Work work) const {
        const QByteArray before = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", m_home.filePath(QStringLiteral("data")).toUtf8());
        {
            RecordingDatabase database;
            await(database.open());
            work(database);
        }
        qputenv("XDG_DATA_HOME", before);
    }

    // `count` finished recordings with chapters, changed a minute apart, written in one transaction.
    void addFinishedRecordings(int count) const {
        withDatabase([](RecordingDatabase &) {});
        SQLite::Database file(
            QDir(supportDirectory()).filePath(QStringLiteral("quillmarch_recorder.db")).toStdString(),
            SQLite::OPEN_READWRITE);
        SQLite::Transaction transaction(file);
        SQLite::Statement insert(
            file, "INSERT INTO recordings (id, campaign_id, capture_mode, platform, app_version, "
                  "status, started_at, stopped_at, total_duration_ms, total_bytes, chapter_id, "
                  "source_display_name, created_at, updated_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        const Instant start = instantFromMilliseconds(1'700'000'000'000);
        for (int i = 0; i < count; ++i) {
            const std::string at = formatInstant(start + std::chrono::minutes(i)).toStdString();
            insert.bind(1, QStringLiteral("finished-%1").arg(i).toStdString());
            insert.bind(2, "campaign-1");
            insert.bind(3, captureModeToWire(CaptureMode::micOnly).toStdString());
            insert.bind(4, "linux");
            insert.bind(5, "1.0.0");
            insert.bind(6, recordingStatusToDatabase(RecordingStatus::complete).toStdString());
            insert.bind(7, at);
            insert.bind(8, at);
            insert.bind(9, static_cast<int64_t>(3'600'000));
            insert.bind(10, static_cast<int64_t>(43'000'000));
            insert.bind(11, QStringLiteral("chapter-%1").arg(i).toStdString());
            insert.bind(12, "Microphone only");
            insert.bind(13, at);
            insert.bind(14, at);
            insert.exec();
            insert.reset();
        }
        transaction.commit();
    }

    // One recording queued for upload, as a crash leaves a stopped session: its segments are hard links to
    // the given files, each stored with its size and digest.
    void addQueuedRecording(const QStringList &segmentFiles, int segmentSeconds) const {
        const QString id = QStringLiteral("queued-session");
        const QString folder = QDir(supportDirectory()).filePath(QStringLiteral("recordings/") + id);
        QDir().mkpath(folder);
        const Instant start = instantFromMilliseconds(1'765'000'000'000);
        RecordingManifest manifest;
        manifest.id = id;
        manifest.campaignId = QStringLiteral("campaign-1");
        manifest.platform = QStringLiteral("linux");
        manifest.appVersion = QStringLiteral("1.0.0");
        manifest.status = RecordingStatus::uploadQueued;
        manifest.createdAt = start;
        manifest.startedAt = start;
        QList<RecordingSegment> segments;
        for (qsizetype index = 0; index < segmentFiles.size(); ++index) {
            RecordingSegment segment;
            segment.recordingId = id;
            segment.segmentIndex = index;
            segment.filePath =
                QDir(folder).filePath(QStringLiteral("segment-%1.m4a").arg(index, 5, 10, QLatin1Char('0')));
            if (::link(QFile::encodeName(segmentFiles.at(index)).constData(),
                       QFile::encodeName(segment.filePath).constData()) != 0)
                fail(QStringLiteral("cannot link ") + segment.filePath);
            QFile file(segment.filePath);
            file.open(QIODevice::ReadOnly);
            QCryptographicHash digest(QCryptographicHash::Sha256);
            digest.addData(&file);
            segment.byteLength = file.size();
            segment.sha256 = QString::fromLatin1(digest.result().toHex());
            segment.durationMs = qint64(segmentSeconds) * 1000;
            segment.sealedAt = start + std::chrono::seconds(segmentSeconds * (index + 1));
            manifest.totalDurationMs += segment.durationMs;
            manifest.totalBytes += segment.byteLength;
            segments.append(segment);
        }
        manifest.lastSealedAt = segments.last().sealedAt;
        manifest.stoppedAt = manifest.lastSealedAt;
        manifest.updatedAt = *manifest.stoppedAt;
        withDatabase([&](RecordingDatabase &database) {
            for (const RecordingSegment &segment : std::as_const(segments))
                await(database.addSegment(segment));
            await(database.upsertRecording(manifest));
        });
    }

private:
    QTemporaryDir m_home;
    QProcessEnvironment m_environment;
};

// A child process that is terminated (then killed) when it goes out of scope.
class Child {
public:
    Child(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment) {
        m_process.setProcessEnvironment(environment);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start(program, arguments);
        if (!m_process.waitForStarted(10000))
            fail(QStringLiteral("cannot start %1: %2").arg(program, m_process.errorString()));
    }
    ~Child() {
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
};

QByteArray control(const QString &recorder, const QProcessEnvironment &environment, const QString &command) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(recorder, {command});
    process.waitForFinished(15000);
    return process.readAllStandardOutput();
}

QString statusField(const QByteArray &status, const char *name) {
    try {
        return optionalString(parseJson(status), name).value_or(QString());
    } catch (const std::exception &) {
        return {};
    }
}

void waitSignedIn(const QString &recorder, const RecorderHome &home) {
    if (!waitUntil(
            [&] {
                return !statusField(control(recorder, home.environment(), QStringLiteral("--status")),
                                    "campaignId")
                            .isEmpty();
            },
            120s))
        fail(QStringLiteral("a recorder did not start signed in with a campaign"));
}

// ---- Segments ----

// `count` segments of `seconds` each, written by splitmuxsink as the host writes them, faster than real
// time. Answers their paths in order.
QStringList makeSegments(const QString &folder, int count, int seconds) {
    linux_host::ensureGStreamer();
    QDir().mkpath(folder);
    const qint64 buffers = qint64(count) * seconds * 10;
    const QString description =
        QStringLiteral(
            "audiotestsrc wave=pink-noise volume=0.3 samplesperbuffer=4800 num-buffers=%1 ! "
            "audio/x-raw,rate=48000,channels=1 ! audioconvert ! voaacenc name=encoder bitrate=96000")
            .arg(buffers);
    GError *error = nullptr;
    const linux_host::ElementPtr pipeline(gst_parse_launch(description.toUtf8().constData(), &error));
    if (error)
        fail(QString::fromUtf8(error->message));
    // The muxer is set before the encoder asks the splitter for its pad, as the host's pipeline does.
    GstElement *split = gst_element_factory_make("splitmuxsink", nullptr);
    GstElement *muxer = gst_element_factory_make("mp4mux", nullptr);
    g_object_set(muxer, "fragment-duration", 1000u, nullptr);
    gst_util_set_object_arg(G_OBJECT(muxer), "fragment-mode", "first-moov-then-finalise");
    const QByteArray location = QDir(folder).filePath(QStringLiteral("segment-%05d.m4a")).toUtf8();
    g_object_set(split, "muxer", muxer, "location", location.constData(), "max-size-time",
                 guint64(seconds) * GST_SECOND, nullptr);
    gst_bin_add(GST_BIN(pipeline.get()), split);
    GstElement *encoder = gst_bin_get_by_name(GST_BIN(pipeline.get()), "encoder");
    GstPad *encoded = gst_element_get_static_pad(encoder, "src");
    GstPad *muxerInput = gst_element_request_pad_simple(split, "audio_%u");
    const bool linked = muxerInput && gst_pad_link(encoded, muxerInput) == GST_PAD_LINK_OK;
    gst_object_unref(encoded);
    if (muxerInput)
        gst_object_unref(muxerInput);
    gst_object_unref(encoder);
    if (!linked)
        fail(QStringLiteral("cannot link the encoder to the splitter"));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline.get());
    GstMessage *message = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                                     GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool failed = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
    gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    if (failed)
        fail(QStringLiteral("making the segments failed"));
    QStringList paths;
    for (int index = 0; index < count; ++index)
        paths.append(
            QDir(folder).filePath(QStringLiteral("segment-%1.m4a").arg(index, 5, 10, QLatin1Char('0'))));
    for (const QString &path : std::as_const(paths)) {
        if (!QFile::exists(path))
            fail(QStringLiteral("missing segment ") + path);
    }
    return paths;
}

qint64 bytesUnder(const QString &folder) {
    qint64 total = 0;
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        total += files.fileInfo().size();
    }
    return total;
}

struct JoinFigures {
    bool succeeded = false;
    double seconds = 0;
    int peakDescriptors = 0;
    qint64 peakExtraBytes = 0;
    QString failure;
};

// Runs `arguments` under prlimit --nofile=1024 with its temporary folder in `work`, sampling its open
// descriptors and the bytes in `work` until it ends.
JoinFigures runLimited(const QStringList &arguments, const QString &work) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), work);
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    process.start(QStringLiteral("prlimit"), QStringList{QStringLiteral("--nofile=1024")} + arguments);
    if (!process.waitForStarted(10000))
        fail(QStringLiteral("cannot start prlimit"));
    JoinFigures figures;
    const QString descriptors = QStringLiteral("/proc/%1/fd").arg(process.processId());
    while (!process.waitForFinished(20)) {
        figures.peakDescriptors = std::max(
            figures.peakDescriptors,
            int(QDir(descriptors).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size()));
        figures.peakExtraBytes = std::max(figures.peakExtraBytes, bytesUnder(work));
    }
    figures.seconds = double(clock.nsecsElapsed()) / 1e9;
    figures.peakExtraBytes = std::max(figures.peakExtraBytes, bytesUnder(work));
    figures.succeeded = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    figures.failure = QString::fromUtf8(process.readAll()).trimmed().left(300);
    return figures;
}

// ---- Measurements ----

// The recorder's resident set while it records, a sample a second; answers MiB per hour.
class RssProbe {
public:
    RssProbe(const QString &recorder, const DevServiceFixture &service)
        : m_home(service) {
        m_child = std::make_unique<Child>(recorder, QStringList{}, m_home.environment());
        waitSignedIn(recorder, m_home);
        control(recorder, m_home.environment(), QStringLiteral("--start"));
        if (!waitUntil(
                [&] {
                    return statusField(control(recorder, m_home.environment(), QStringLiteral("--status")),
                                       "recordingStatus") == QLatin1String("RECORDING");
                },
                30s))
            fail(QStringLiteral("the recorder did not start recording"));
        m_clock.start();
    }

    void sample() {
        const qint64 kib = bench::statusKib(QString::number(m_child->pid()), "VmRSS");
        if (kib <= 0)
            return;
        const double seconds = double(m_clock.elapsed()) / 1000.0;
        m_samples.append({seconds, double(kib) / 1024.0});
        // A line a minute shows the curve: a cache that fills levels off, a leak keeps its slope.
        if (seconds >= m_nextReport) {
            say(QStringLiteral("  recording %1 s: rss %2 MiB")
                    .arg(qint64(seconds))
                    .arg(double(kib) / 1024.0, 0, 'f', 2));
            m_nextReport += 60;
        }
    }

    // The resident set of a Qt Quick program is a saw: it climbs while the QML engine's heap and the
    // allocator's free lists fill, and drops every few minutes (seven here) when they are collected and
    // returned. A line through every sample measures where the run happens to end on the saw, not growth;
    // what grows with a leak is the bottom of the saw. So: from the first drop on (before it, start-up's
    // and the first segment's one-time growth is still under way), the lowest sample of the first half
    // against the lowest of the second, a half apart. Without a drop, from 75 s on.
    struct Growth {
        double firstLowMib = 0;
        double secondLowMib = 0;
        double mibPerHour = 0;
    };
    Growth growth() const {
        constexpr double dropMib = 0.1;
        qsizetype start = 0;
        while (start < m_samples.size() && m_samples.at(start).first < 75)
            ++start;
        for (qsizetype i = start + 1; i < m_samples.size(); ++i) {
            if (m_samples.at(i).second < m_samples.at(i - 1).second - dropMib) {
                start = i;
                break;
            }
        }
        const std::vector<std::pair<double, double>> kept(m_samples.begin() + start, m_samples.end());
        if (kept.size() < 4)
            return {};
        const double from = kept.front().first;
        const double half = (kept.back().first - from) / 2;
        double firstLow = std::numeric_limits<double>::max();
        double secondLow = std::numeric_limits<double>::max();
        for (const auto &[x, y] : kept) {
            double &low = x < from + half ? firstLow : secondLow;
            low = std::min(low, y);
        }
        return {firstLow, secondLow, (secondLow - firstLow) / half * 3600.0};
    }
    double firstMib() const { return m_samples.isEmpty() ? 0 : m_samples.first().second; }
    double lastMib() const { return m_samples.isEmpty() ? 0 : m_samples.last().second; }

private:
    RecorderHome m_home;
    std::unique_ptr<Child> m_child;
    QElapsedTimer m_clock;
    QList<std::pair<double, double>> m_samples;
    double m_nextReport = 0;
};

// One recorder at rest on a service of its own, its requests counted.
class RestProbe {
public:
    RestProbe(const QString &recorder, int finished)
        : m_home(m_service) {
        if (finished > 0)
            m_home.addFinishedRecordings(finished);
        m_child = std::make_unique<Child>(recorder, QStringList{}, m_home.environment());
        m_recorder = recorder;
    }
    void waitReady() { waitSignedIn(m_recorder, m_home); }
    // Requests seen since the last call (the service keeps its latest 200: called every half second).
    void collect() {
        m_requests += qint64(m_service.requests().size());
        m_service.clearRequests();
    }
    void beginSpan() {
        collect();
        m_requests = 0;
        m_cpuBefore = bench::processCpuSeconds(m_child->pid()).value_or(0);
    }
    double cpuSince() const { return bench::processCpuSeconds(m_child->pid()).value_or(0) - m_cpuBefore; }
    qint64 requests() const { return m_requests; }

private:
    DevServiceFixture m_service;
    RecorderHome m_home;
    std::unique_ptr<Child> m_child;
    QString m_recorder;
    qint64 m_requests = 0;
    double m_cpuBefore = 0;
};

// Time to the dashboard's first frame of one start of the composition root on `home`.
double firstFrameMs(const RecorderHome &home) {
    QProcess child;
    child.setProcessEnvironment(home.environment());
    child.start(QCoreApplication::applicationFilePath(), {QLatin1String(startupChild)});
    if (!child.waitForFinished(300000))
        fail(QStringLiteral("a start-up did not reach the dashboard in five minutes"));
    const QByteArray output = child.readAllStandardOutput();
    const qsizetype at = output.indexOf("first_frame_ms ");
    if (at < 0)
        fail(QStringLiteral("a start-up failed: ") +
             QString::fromUtf8(output + child.readAllStandardError()));
    say(QStringLiteral("  start-up: ") + QString::fromUtf8(output.trimmed()));
    return output.mid(at + 15).split('\n').first().toDouble();
}

// Medians over `runs` starts on each of two homes, taken in turns so that the machine's changing load
// falls on both alike, after one start of each that is not counted: a fresh home's first start also builds
// GStreamer's plug-in registry, which a person's machine has long had.
std::pair<double, double> firstFrameMedians(const RecorderHome &first, const RecorderHome &second, int runs) {
    firstFrameMs(first);
    firstFrameMs(second);
    QList<double> firstTimes;
    QList<double> secondTimes;
    for (int run = 0; run < runs; ++run) {
        firstTimes.append(firstFrameMs(first));
        secondTimes.append(firstFrameMs(second));
    }
    return {median(firstTimes), median(secondTimes)};
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc > 1 && qstrcmp(argv[1], startupChild) == 0)
        return runStartup(argc, argv);
    if (argc > 3 && qstrcmp(argv[1], joinChild) == 0) {
        QCoreApplication application(argc, argv);
        return runJoin(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    }

    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments().mid(1);
    const auto option = [&](const char *name, int fallback) {
        const qsizetype at = arguments.indexOf(QLatin1String(name));
        return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1).toInt() : fallback;
    };
    const int segmentCount = option("--segments", 360);
    const int segmentSeconds = option("--segment-seconds", 10);
    const int rssSeconds = option("--rss-seconds", 1200);
    const int restSeconds = option("--rest-seconds", 60);
    const int restRecordings = option("--rest-recordings", 1000);
    const int startupRecordings = option("--startup-recordings", 10000);
    const int startupRuns = 9;
    if (segmentCount <= 0 || segmentSeconds <= 0 || rssSeconds < 120 || restSeconds <= 0)
        fail(
            QStringLiteral("usage: bench_scale [--segments N] [--segment-seconds S] [--rss-seconds T >= 120] "
                           "[--rest-seconds R] [--rest-recordings M] [--startup-recordings K]"));
    const QString recorder =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("quillmarch-recorder"));

    if (arguments.contains(QLatin1String("--startup-only"))) {
        DevServiceFixture service;
        RecorderHome empty(service);
        RecorderHome history(service);
        history.addFinishedRecordings(startupRecordings);
        const auto [emptyMs, historyMs] = firstFrameMedians(empty, history, startupRuns);
        say(QStringLiteral("first frame of the dashboard: empty %1 ms, %2 recordings %3 ms")
                .arg(emptyMs, 0, 'f', 0)
                .arg(startupRecordings)
                .arg(historyMs, 0, 'f', 0));
        say(QStringLiteral("startup_ratio=%1").arg(historyMs / emptyMs, 0, 'f', 2));
        return 0;
    }

    // ---- Join ----
    QTemporaryDir scratch;
    // One plug-in registry for this program and every recorder it starts, written by the first: a desktop
    // keeps its registry from run to run, and rebuilding it in every fresh home would be measured instead.
    qputenv("GST_REGISTRY", scratch.filePath(QStringLiteral("gstreamer-registry.bin")).toUtf8());
    QElapsedTimer making;
    making.start();
    const QStringList segments =
        makeSegments(scratch.filePath(QStringLiteral("segments")), segmentCount, segmentSeconds);
    const qint64 recordingBytes = bytesUnder(scratch.filePath(QStringLiteral("segments")));
    say(QStringLiteral("segments: %1 of %2 s (%3 MB) made in %4 s")
            .arg(segmentCount)
            .arg(segmentSeconds)
            .arg(double(recordingBytes) / 1e6, 0, 'f', 1)
            .arg(double(making.elapsed()) / 1000.0, 0, 'f', 1));
    const QString listFile = scratch.filePath(QStringLiteral("segments.txt"));
    const QString concatFile = scratch.filePath(QStringLiteral("concat.txt"));
    {
        QFile list(listFile);
        QFile concat(concatFile);
        list.open(QIODevice::WriteOnly);
        concat.open(QIODevice::WriteOnly);
        for (const QString &path : segments) {
            list.write(path.toUtf8() + '\n');
            concat.write("file '" + path.toUtf8() + "'\n");
        }
    }
    const QString oursWork = scratch.filePath(QStringLiteral("ours"));
    const QString ffmpegWork = scratch.filePath(QStringLiteral("ffmpeg"));
    QDir().mkpath(oursWork);
    QDir().mkpath(ffmpegWork);
    const JoinFigures ours = runLimited({QCoreApplication::applicationFilePath(), QLatin1String(joinChild),
                                         listFile, QDir(oursWork).filePath(QStringLiteral("joined.m4a"))},
                                        oursWork);
    const JoinFigures reference =
        runLimited({QStringLiteral("ffmpeg"), QStringLiteral("-nostdin"), QStringLiteral("-loglevel"),
                    QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("concat"),
                    QStringLiteral("-safe"), QStringLiteral("0"), QStringLiteral("-i"), concatFile,
                    QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-movflags"),
                    QStringLiteral("+faststart"), QDir(ffmpegWork).filePath(QStringLiteral("joined.m4a"))},
                   ffmpegWork);
    if (!reference.succeeded)
        fail(QStringLiteral("ffmpeg failed: ") + reference.failure);
    const auto describeJoin = [&](const char *who, const JoinFigures &figures) {
        say(QStringLiteral("join %1: %2 in %3 s, peak descriptors %4, peak extra disk %5x the recording%6")
                .arg(QLatin1String(who),
                     figures.succeeded ? QStringLiteral("joined") : QStringLiteral("FAILED"))
                .arg(figures.seconds, 0, 'f', 2)
                .arg(figures.peakDescriptors)
                .arg(double(figures.peakExtraBytes) / double(recordingBytes), 0, 'f', 2)
                .arg(figures.succeeded ? QString()
                                       : QStringLiteral(" (") + figures.failure + QLatin1Char(')')));
    };
    describeJoin("ours  ", ours);
    describeJoin("ffmpeg", reference);
    QDir(oursWork).removeRecursively();
    QDir(ffmpegWork).removeRecursively();

    // ---- Resident set while recording, and the rest cost beside it ----
    DevServiceFixture service;
    RestProbe withHistory(recorder, restRecordings);
    RestProbe withNone(recorder, 0);
    RssProbe rss(recorder, service);
    withHistory.waitReady();
    withNone.waitReady();
    // The first poll comes 20 s after start-up and reads every finished chapter once; the span starts
    // after it.
    QElapsedTimer sinceReady;
    sinceReady.start();
    while (sinceReady.elapsed() < 30'000) {
        rss.sample();
        withHistory.collect();
        withNone.collect();
        QThread::msleep(500);
    }
    const qint64 startupReads = withHistory.requests();
    withHistory.beginSpan();
    withNone.beginSpan();
    QElapsedTimer span;
    span.start();
    QElapsedTimer recording;
    recording.start();
    while (span.elapsed() < qint64(restSeconds) * 1000 ||
           recording.elapsed() < qint64(rssSeconds - 30) * 1000) {
        if (span.elapsed() < qint64(restSeconds) * 1000) {
            withHistory.collect();
            withNone.collect();
        }
        rss.sample();
        QThread::msleep(500);
    }
    const double restSpan = std::min(double(span.elapsed()) / 1000.0, double(restSeconds));
    // Counted only inside the span; the CPU figure covers the whole wait, which is no less at rest.
    const double restCpu = 100.0 * withHistory.cpuSince() / (double(span.elapsed()) / 1000.0);
    const double noneCpu = 100.0 * withNone.cpuSince() / (double(span.elapsed()) / 1000.0);
    const double restRequests = double(withHistory.requests()) / restSpan * 60.0;
    const double noneRequests = double(withNone.requests()) / restSpan * 60.0;
    say(QStringLiteral(
            "rest with %1 finished recordings: cpu_percent=%2 requests_per_min=%3 (start-up's reads: %4)")
            .arg(restRecordings)
            .arg(restCpu, 0, 'f', 3)
            .arg(restRequests, 0, 'f', 1)
            .arg(startupReads));
    say(QStringLiteral("rest with none:               cpu_percent=%1 requests_per_min=%2")
            .arg(noneCpu, 0, 'f', 3)
            .arg(noneRequests, 0, 'f', 1));
    const RssProbe::Growth growth = rss.growth();
    const double rssPerHour = growth.mibPerHour;
    say(QStringLiteral(
            "recording %1 s: rss %2 -> %3 MiB; lows of the two halves %4 -> %5 MiB, %6 MiB per hour")
            .arg(rssSeconds)
            .arg(rss.firstMib(), 0, 'f', 1)
            .arg(rss.lastMib(), 0, 'f', 1)
            .arg(growth.firstLowMib, 0, 'f', 2)
            .arg(growth.secondLowMib, 0, 'f', 2)
            .arg(rssPerHour, 0, 'f', 2));

    // ---- Start-up and first frame ----
    RecorderHome empty(service);
    RecorderHome history(service);
    history.addFinishedRecordings(startupRecordings);
    RecorderHome queued(service);
    queued.addQueuedRecording(segments, segmentSeconds);
    const auto [emptyMs, historyMs] = firstFrameMedians(empty, history, startupRuns);
    queued.adoptGStreamerRegistry(empty);
    const double queuedMs = firstFrameMs(queued);
    say(QStringLiteral("first frame of the dashboard: empty %1 ms, %2 recordings %3 ms, a queued %4-segment "
                       "session %5 ms (ratio %6)")
            .arg(emptyMs, 0, 'f', 0)
            .arg(startupRecordings)
            .arg(historyMs, 0, 'f', 0)
            .arg(segmentCount)
            .arg(queuedMs, 0, 'f', 0)
            .arg(queuedMs / emptyMs, 0, 'f', 2));

    const QString joinRatio =
        ours.succeeded ? QString::number(ours.seconds / reference.seconds, 'f', 2) : QStringLiteral("failed");
    say(QStringLiteral(
            "join_ratio=%1 join_fds=%2 rss_mib_per_hour=%3 rest_cpu_percent=%4 rest_requests_per_min=%5 "
            "startup_ratio=%6")
            .arg(joinRatio)
            .arg(ours.peakDescriptors)
            .arg(rssPerHour, 0, 'f', 2)
            .arg(restCpu, 0, 'f', 3)
            .arg(restRequests, 0, 'f', 1)
            .arg(historyMs / emptyMs, 0, 'f', 2));
    return 0;
}
