#include "hosts/host_test_support.h"
#include "platform/instant.h"
#include "platform/json.h"
#include "support/dev_service_fixture.h"
#include "support/recorder_home.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTest>

#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>

using namespace quillmarch;
using namespace quillmarch::testing;
using namespace std::chrono_literals;

namespace {

// One run of the recorder (tests/tools/recorder_driver.cpp) against the stand-in, in a home that survives
// it, so that the next run starts where this one was killed.
class DriverRun {
public:
    DriverRun(const QProcessEnvironment &environment, const QStringList &arguments) {
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(QUILLMARCH_BIN_DIR "/quillmarch-recorder-driver"), arguments);
    }
    ~DriverRun() { kill(); }

    // Waits for the first line of this event not yet waited for; null on time-out or when the run ended.
    Json waitFor(const std::string &event, std::chrono::milliseconds limit = 60s) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < limit.count()) {
            read();
            for (qsizetype i = m_consumed.value(event, 0); i < m_lines.size(); ++i) {
                if (m_lines[i].value("event", std::string()) == event) {
                    m_consumed[event] = i + 1;
                    return m_lines[i];
                }
            }
            if (m_process.state() == QProcess::NotRunning)
                return nullptr;
            m_process.waitForReadyRead(50);
        }
        return nullptr;
    }

    // The whole run, to its end. True when it finished its script.
    bool finishes(std::chrono::milliseconds limit = 90s) {
        if (waitFor("done", limit).is_null())
            return false;
        m_process.waitForFinished(10'000);
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

    // Stopped where it stands (SIGSTOP): it reads nothing more until it is killed.
    void freeze() { ::kill(pid_t(m_process.processId()), SIGSTOP); }

    // Killed outright: no chance to finish anything.
    void kill() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(10'000);
        read();
    }

    QList<Json> lines(const std::string &event) {
        read();
        QList<Json> found;
        for (const Json &line : m_lines) {
            if (line.value("event", std::string()) == event)
                found.append(line);
        }
        return found;
    }

    QString transcript() const {
        QStringList all;
        for (const Json &line : m_lines)
            all.append(QString::fromUtf8(dumpCompact(line)));
        return all.join(QLatin1Char('\n'));
    }

private:
    void read() {
        m_pending += m_process.readAllStandardOutput();
        while (m_pending.contains('\n')) {
            const qsizetype end = m_pending.indexOf('\n');
            const QByteArray line = m_pending.left(end).trimmed();
            m_pending.remove(0, end + 1);
            if (line.startsWith('{'))
                m_lines.append(parseJson(line));
        }
    }

    QProcess m_process;
    QByteArray m_pending;
    QList<Json> m_lines;
    QHash<std::string, qsizetype> m_consumed;
};

struct StoredSegment {
    qint64 index = 0;
    QString sha256;
    qint64 durationMs = 0;
};

struct StoredRecording {
    QString status;
    QString chapterId;
    QList<StoredSegment> segments;
};

QString text(const Json &value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

} // namespace

// Where a recording's first run dies: while it records; at a random moment after the stop (joining,
// digesting, uploading); while its request to create the chapter is held by the service, before the
// service has read it; and after the service has created the chapter but before the answer reached the
// recorder (the process is frozen, the chapter made, then the process killed).
enum class Kill { whileRecording, whileUploading, whileTheChapterIsRequested, beforeTheChapterAnswer };

// The recorder killed outright, again and again, while it records and while it uploads, then started again
// each time: a crash may cost the second of audio that was not on disk yet, and nothing else.
class CrashRecoveryTest : public QObject {
    Q_OBJECT

    std::unique_ptr<DevServiceFixture> m_service;
    std::unique_ptr<RecorderHome> m_home;

    QString supportDirectory() const { return m_home->supportDirectory(); }
    QString recordingsDirectory() const {
        return QDir(supportDirectory()).filePath(QStringLiteral("recordings"));
    }
    QString witnessDirectory() const { return QDir(m_home->path()).filePath(QStringLiteral("witness")); }

    void prepareHome(const QString &segmentSeconds) {
        m_home.reset();
        m_service = std::make_unique<DevServiceFixture>();
        m_home = std::make_unique<RecorderHome>(*m_service);
        QVERIFY(m_home->writeSession(m_service->token()));
        m_home->environment().insert(QStringLiteral("QUILLMARCH_SEGMENT_SECONDS"), segmentSeconds);
        m_home->environment().insert(QStringLiteral("QUILLMARCH_DRIVER_WITNESS"), witnessDirectory());
    }

    std::unique_ptr<DriverRun> run(const QStringList &arguments) const {
        return std::make_unique<DriverRun>(m_home->environment(), arguments);
    }

    // Keeps a link to every segment file on disk now, so that a test still has the bytes once an upload has
    // removed them. A file cut short by a kill and finalised later is finalised in place: the link shows the
    // finished file.
    void witnessSegmentsOnDisk() const {
        QDirIterator files(recordingsDirectory(), {QStringLiteral("segment-*.m4a")}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QFileInfo file(files.next());
            const QString target =
                QDir(witnessDirectory()).filePath(file.dir().dirName() + QLatin1Char('/') + file.fileName());
            QDir().mkpath(QFileInfo(target).absolutePath());
            QFile::remove(target);
            ::link(QFile::encodeName(file.absoluteFilePath()).constData(),
                   QFile::encodeName(target).constData());
        }
    }

    std::map<QString, StoredRecording> storedRecordings() const {
        std::map<QString, StoredRecording> stored;
        SQLite::Database database(
            QFile::encodeName(QDir(supportDirectory()).filePath(QStringLiteral("quillmarch_recorder.db")))
                .toStdString(),
            SQLite::OPEN_READONLY);
        SQLite::Statement recordings(database, "SELECT id, status, chapter_id FROM recordings");
        while (recordings.executeStep()) {
            StoredRecording &recording = stored[QString::fromStdString(recordings.getColumn(0).getString())];
            recording.status = QString::fromStdString(recordings.getColumn(1).getString());
            recording.chapterId = QString::fromStdString(recordings.getColumn(2).getString());
        }
        SQLite::Statement segments(database, "SELECT recording_id, segment_index, sha256, duration_ms FROM "
                                             "recording_segments ORDER BY recording_id, segment_index");
        while (segments.executeStep()) {
            stored[QString::fromStdString(segments.getColumn(0).getString())].segments.append(
                {segments.getColumn(1).getInt64(), QString::fromStdString(segments.getColumn(2).getString()),
                 segments.getColumn(3).getInt64()});
        }
        return stored;
    }

    // The audio the stand-in holds for a chapter, written to a file of its own.
    QString uploadedAudioOf(const QString &chapterId) const {
        const Json state = m_service->state();
        QString audioUrl;
        for (const Json &chapter : state["chapters"]) {
            if (text(chapter["id"]) == chapterId)
                audioUrl = text(chapter["audioUrl"]);
        }
        for (const Json &upload : state["uploads"]) {
            if (text(upload["publicUrl"]) != audioUrl || audioUrl.isEmpty())
                continue;
            const DevServiceFixture::Response media =
                m_service->send("GET", QStringLiteral("/media/") + text(upload["id"]));
            if (media.status != 200 || media.body.size() != upload["byteLength"].get<qint64>() ||
                fileSha256Of(media.body) != text(upload["sha256"]))
                return {};
            const QString path =
                QDir(m_home->path()).filePath(QStringLiteral("uploaded-%1.m4a").arg(chapterId));
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(media.body) != media.body.size())
                return {};
            return path;
        }
        return {};
    }

    static QString fileSha256Of(const QByteArray &bytes) {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }

    bool chapterRequested() const {
        for (const Json &request : m_service->requests()) {
            if (request.value("method", std::string()) == "POST" &&
                request.value("target", std::string()) == "/api/chapters")
                return true;
        }
        return false;
    }

    QStringList filesLeftUnderRecordings() const {
        QStringList left;
        QDirIterator entries(recordingsDirectory(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                             QDirIterator::Subdirectories);
        while (entries.hasNext())
            left.append(entries.next());
        return left;
    }

private Q_SLOTS:
    // A recording killed in its second segment: the sealed first one and all but about the last second of
    // the open one reach the service.
    void aRecordingKilledMidSegmentUploadsWhatWasCaptured() {
        prepareHome(QStringLiteral("3"));
        auto recorder = run({QStringLiteral("record"), QStringLiteral("60")});
        const Json started = recorder->waitFor("recording");
        QVERIFY2(!started.is_null(), qPrintable(recorder->transcript()));
        const QString recordingId = text(started["recordingId"]);
        const Json sealed = recorder->waitFor("sealed", 30s);
        QVERIFY2(!sealed.is_null(), qPrintable(recorder->transcript()));
        QTest::qWait(1800);
        const Instant killedAt =
            std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
        recorder->kill();
        // Everything announced before the kill counts as captured.
        double capturedMs = 0;
        Instant lastSealedAt{};
        for (const Json &segment : recorder->lines("sealed")) {
            capturedMs += double(segment["durationMs"].get<qint64>());
            lastSealedAt = parseInstant(text(segment["sealedAt"]));
        }
        capturedMs += double((killedAt - lastSealedAt).count()) / 1000.0;

        auto restarted = run({QStringLiteral("resume")});
        QVERIFY2(restarted->finishes(), qPrintable(restarted->transcript()));

        const StoredRecording stored = storedRecordings().at(recordingId);
        QVERIFY(!stored.chapterId.isEmpty());
        QCOMPARE(stored.segments.size(), recorder->lines("sealed").size() + 1);
        const QString uploaded = uploadedAudioOf(stored.chapterId);
        QVERIFY(!uploaded.isEmpty());
        const AudioContents audio = readAudio(uploaded);
        QVERIFY(audio.readable);
        // About a second: the fragment being filled when the process died, plus what a busy machine still
        // had in the encoder.
        QVERIFY2(
            audio.decodedMs() >= capturedMs - 1500.0 && audio.decodedMs() <= capturedMs + 250.0,
            qPrintable(
                QStringLiteral("uploaded %1 ms of %2 ms captured").arg(audio.decodedMs()).arg(capturedMs)));
        QCOMPARE(filesLeftUnderRecordings(), QStringList());
    }

    // One row per kind of kill, each in a home and a service of its own, so that CTest runs them side by
    // side (tests/CMakeLists.txt gives every row an entry).
    void randomKillsLoseNoSealedAudioAndMakeOneChapterPerRecording_data() {
        QTest::addColumn<int>("killKind");
        QTest::newRow("whileRecording") << int(Kill::whileRecording);
        QTest::newRow("whileUploading") << int(Kill::whileUploading);
        QTest::newRow("whileTheChapterIsRequested") << int(Kill::whileTheChapterIsRequested);
        QTest::newRow("beforeTheChapterAnswer") << int(Kill::beforeTheChapterAnswer);
    }

    // The crash harness: a recording's run is killed while it records, on its way up, or while the service
    // is creating its chapter; each start after that may be killed again at a random moment of start-up,
    // recovery or upload; the last start is let finish. QUILLMARCH_CRASH_SEED repeats a run.
    void randomKillsLoseNoSealedAudioAndMakeOneChapterPerRecording() {
        QFETCH(int, killKind);
        const Kill kill = Kill(killKind);
        const quint32 seed = qEnvironmentVariableIsSet("QUILLMARCH_CRASH_SEED")
                                 ? quint32(qEnvironmentVariableIntValue("QUILLMARCH_CRASH_SEED"))
                                 : QRandomGenerator::global()->generate();
        qInfo("crash harness seed: %u", seed);
        QRandomGenerator random(seed);
        prepareHome(QStringLiteral("1"));

        QStringList recordingIds;
        QList<Json> sealed;
        {
            m_service->clearRequests();
            if (kill == Kill::whileTheChapterIsRequested || kill == Kill::beforeTheChapterAnswer) {
                // The rule's path is a prefix: the request for the upload target is held up too.
                m_service->addFault(
                    {{"method", "POST"}, {"path", "/api/chapters"}, {"delayMs", 1500}, {"times", 2}});
            }
            const size_t chaptersBefore = m_service->state()["chapters"].size();
            auto recorder = run({QStringLiteral("record"), QStringLiteral("3")});
            const Json started = recorder->waitFor("recording");
            QVERIFY2(!started.is_null(), qPrintable(recorder->transcript()));
            recordingIds.append(text(started["recordingId"]));
            switch (kill) {
            case Kill::whileRecording:
                QTest::qWait(random.bounded(1200, 2800));
                break;
            case Kill::whileUploading:
                QVERIFY2(!recorder->waitFor("stopped", 30s).is_null(), qPrintable(recorder->transcript()));
                QTest::qWait(random.bounded(0, 600));
                break;
            case Kill::whileTheChapterIsRequested:
                QVERIFY2(!recorder->waitFor("stopped", 30s).is_null(), qPrintable(recorder->transcript()));
                QTRY_VERIFY_WITH_TIMEOUT(chapterRequested(), 30000);
                break;
            case Kill::beforeTheChapterAnswer:
                QVERIFY2(!recorder->waitFor("stopped", 30s).is_null(), qPrintable(recorder->transcript()));
                QTRY_VERIFY_WITH_TIMEOUT(chapterRequested(), 30000);
                recorder->freeze();
                QTRY_VERIFY_WITH_TIMEOUT(m_service->state()["chapters"].size() > chaptersBefore, 30000);
                break;
            }
            recorder->kill();
            sealed += recorder->lines("sealed");

            for (int restarts = random.bounded(0, 3); restarts > 0; --restarts) {
                witnessSegmentsOnDisk();
                auto restart = run({QStringLiteral("resume")});
                QTest::qWait(random.bounded(300, 2500));
                restart->kill();
            }
            witnessSegmentsOnDisk();
            auto restart = run({QStringLiteral("resume")});
            QVERIFY2(restart->finishes(), qPrintable(restart->transcript()));
        }

        const std::map<QString, StoredRecording> stored = storedRecordings();
        const Json state = m_service->state();
        QSet<QString> chapterIds;
        for (const QString &recordingId : std::as_const(recordingIds)) {
            QVERIFY2(stored.count(recordingId), qPrintable(recordingId));
            const StoredRecording &recording = stored.at(recordingId);
            QVERIFY2(recording.status == QLatin1String("PROCESSING") ||
                         recording.status == QLatin1String("COMPLETE"),
                     qPrintable(recording.status));
            QVERIFY(!recording.chapterId.isEmpty());
            chapterIds.insert(recording.chapterId);

            // No sealed audio lost: every segment the host sealed is stored as it was sealed.
            for (const Json &segment : std::as_const(sealed)) {
                if (text(segment["recordingId"]) != recordingId)
                    continue;
                const auto match = std::find_if(
                    recording.segments.cbegin(), recording.segments.cend(),
                    [&](const StoredSegment &row) { return row.index == segment["index"].get<qint64>(); });
                QVERIFY2(match != recording.segments.cend() && match->sha256 == text(segment["sha256"]),
                         qPrintable(QString::fromUtf8(dumpCompact(segment))));
            }

            // What the service holds is the join of every stored segment: the very same AAC frames in order.
            // (Two joins of the same segments differ in the container's creation time, never in the audio.)
            QList<QByteArray> expectedFrames;
            for (const StoredSegment &segment : recording.segments) {
                const QString kept = QDir(witnessDirectory())
                                         .filePath(QStringLiteral("%1/segment-%2.m4a")
                                                       .arg(recordingId)
                                                       .arg(segment.index, 5, 10, QLatin1Char('0')));
                QCOMPARE(fileSha256(kept), segment.sha256);
                expectedFrames += readAudio(kept).frames;
            }
            const QString uploaded = uploadedAudioOf(recording.chapterId);
            QVERIFY2(!uploaded.isEmpty(), qPrintable(recording.chapterId));
            const AudioContents audio = readAudio(uploaded);
            QVERIFY(audio.readable);
            QCOMPARE(audio.frames.size(), expectedFrames.size());
            QVERIFY(audio.frames == expectedFrames);
        }
        // Exactly one chapter per recording at the service, also for the rounds that die around chapter
        // creation: the retry carries the same Idempotency-Key and gets the chapter already made.
        QCOMPARE(chapterIds.size(), recordingIds.size());
        QCOMPARE(state["chapters"].size(), size_t(recordingIds.size()));
        QCOMPARE(filesLeftUnderRecordings(), QStringList());
    }
};

QTEST_GUILESS_MAIN(CrashRecoveryTest)
#include "test_crash_recovery.moc"
