/*
 * Runs the recorder's command line options as separate processes and checks the exit code, the
 * error text and the state that --status reports as JSON afterwards. One signed-in recorder,
 * started in initTestCase, is shared by the rows of commandsDriveTheRunningRecording. Those rows
 * form one scenario: a row starts in the state the row before it left and compares its running
 * time with m_lastDuration, so they have to run together and in order. The other two tests build a
 * RecorderHome of their own and leave the shared recorder alone.
 */
#include "platform/json.h"
#include "support/dev_service_fixture.h"
#include "support/recorder_home.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>
#include <QUuid>

#include <memory>

using namespace quillmarch;
using namespace quillmarch::testing;

namespace {

// How the running time shown by --status must relate to the one read in the row before.
enum class Duration { zero, positive, grows, holds };

// What one --status call gave. ok is true when the process exited with 0 and printed a JSON
// object; otherwise json stays an empty object, so that value() with a default can still be called
// on it.
struct Status {
    bool ok = false;
    Json json = Json::object();
};

} // namespace

// Lets the enum be a column of a test table, whose values are stored by meta type. The macro has
// to stand at global scope, hence after the unnamed namespace.
Q_DECLARE_METATYPE(Duration)

// quillmarch-recorder --pause, --resume, --toggle-pause, --stop, --start and --status, run as separate
// processes against the recorder program running with the real Linux host on a test tone.
class CommandLineControlTest : public QObject {
    Q_OBJECT

private:
    // Declared before m_home, which is built from it, so that it also outlives m_home when the
    // members are destroyed.
    std::unique_ptr<DevServiceFixture> m_service;
    std::unique_ptr<RecorderHome> m_home;
    // The durationMs read by the row before. A row that fails a check returns before it updates
    // this value.
    qint64 m_lastDuration = 0;

    // Turns a non-zero exit, unreadable output or a JSON value that is not an object into an empty
    // Status instead of a test failure. The polling checks depend on this: an answer that comes
    // too early just fails the condition and is asked for again.
    static Status status(const RecorderHome &home) {
        const RecorderHome::Run run = home.runRecorder({QStringLiteral("--status")});
        if (run.exitCode != 0)
            return {};
        try {
            const Json parsed = parseJson(run.standardOutput.trimmed());
            if (parsed.is_object())
                return {true, parsed};
        } catch (const std::exception &) {
        }
        return {};
    }

private Q_SLOTS:
    void initTestCase() {
        m_service = std::make_unique<DevServiceFixture>();
        m_home = std::make_unique<RecorderHome>(*m_service);
        // The session must be in the home before the recorder starts; a home without one gives the
        // signed-out recorder of aRecorderThatIsNotSignedInRefusesToStart.
        m_home->writeSession(m_service->token());
        QVERIFY(m_home->startRecorder());
        // Signed in once start-up has loaded the campaigns; until then commands are refused as early.
        QTRY_VERIFY_WITH_TIMEOUT(status(*m_home).json.value("campaignId", Json()).is_string(), 60'000);
    }

    void cleanupTestCase() {
        m_home.reset();
        m_service.reset();
    }

    void withoutARunningRecorderNothingStarts_data() {
        QTest::addColumn<QString>("option");
        for (const char *option : {"--pause", "--resume", "--toggle-pause", "--stop", "--start", "--status"})
            QTest::newRow(option) << QString::fromLatin1(option);
    }

    void withoutARunningRecorderNothingStarts() {
        QFETCH(QString, option);
        // This home has a session but no recorder was started in it, so the refusal comes from the
        // missing recorder and not from a missing sign-in.
        RecorderHome home(*m_service);
        home.writeSession(m_service->token());
        const RecorderHome::Run run = home.runRecorder({option});
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.standardError, QByteArray("Quillmarch Recorder is not running.\n"));
        QVERIFY(run.standardOutput.isEmpty());
        // No instance was started: nothing listens, not even a socket folder was made.
        QVERIFY(!QFileInfo::exists(home.path() + QStringLiteral("/runtime/quillmarch-recorder")));
    }

    void aRecorderThatIsNotSignedInRefusesToStart() {
        RecorderHome home(*m_service);
        QVERIFY(home.startRecorder());
        QTRY_VERIFY_WITH_TIMEOUT(status(home).ok, 60'000);
        // The default is the opposite of the expected value, so a status without the field fails.
        QCOMPARE(status(home).json.value("signedIn", true), false);
        const RecorderHome::Run run = home.runRecorder({QStringLiteral("--start")});
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.standardError, QByteArray("Sign in and choose a campaign before recording.\n"));
        QVERIFY(status(home).json.value("recordingId", Json()).is_null());
    }

    // The state runs through none (three rows), RECORDING (three), PAUSED (three), RECORDING,
    // PAUSED, RECORDING and STOPPED (four). Rows with exit code 1 are refusals that leave the
    // state as it was.
    void commandsDriveTheRunningRecording_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QString>("recordingStatus"); // empty: no active recording
        QTest::addColumn<Duration>("duration");

        const QString nothing = QStringLiteral("Nothing is being recorded.");
        const QString finished =
            QStringLiteral("The recording is finished; upload or discard it in the window.");
        const QString recording = QStringLiteral("RECORDING");
        const QString paused = QStringLiteral("PAUSED");
        const QString stopped = QStringLiteral("STOPPED");
        QTest::newRow("pause with nothing")
            << QStringLiteral("--pause") << 1 << nothing << QString() << Duration::zero;
        QTest::newRow("toggle with nothing")
            << QStringLiteral("--toggle-pause") << 1 << nothing << QString() << Duration::zero;
        QTest::newRow("stop with nothing")
            << QStringLiteral("--stop") << 1 << nothing << QString() << Duration::zero;
        QTest::newRow("start") << QStringLiteral("--start") << 0 << QString() << recording
                               << Duration::positive;
        QTest::newRow("start again") << QStringLiteral("--start") << 1
                                     << QStringLiteral(
                                            "Finish the current recording before you start another one.")
                                     << recording << Duration::grows;
        QTest::newRow("resume while recording")
            << QStringLiteral("--resume") << 1 << QStringLiteral("The recording is not paused.") << recording
            << Duration::grows;
        // Recording went on until the pause took effect, so the row asks just for a value above
        // zero. Its reading is then the fixed one that the two "holds" rows compare with.
        QTest::newRow("toggle pauses")
            << QStringLiteral("--toggle-pause") << 0 << QString() << paused << Duration::positive;
        QTest::newRow("paused time stands")
            << QStringLiteral("--status") << 0 << QString() << paused << Duration::holds;
        QTest::newRow("pause again") << QStringLiteral("--pause") << 1
                                     << QStringLiteral("The recording is already paused.") << paused
                                     << Duration::holds;
        QTest::newRow("toggle resumes")
            << QStringLiteral("--toggle-pause") << 0 << QString() << recording << Duration::grows;
        QTest::newRow("pause") << QStringLiteral("--pause") << 0 << QString() << paused << Duration::positive;
        QTest::newRow("resume") << QStringLiteral("--resume") << 0 << QString() << recording
                                << Duration::grows;
        QTest::newRow("stop") << QStringLiteral("--stop") << 0 << QString() << stopped << Duration::positive;
        QTest::newRow("pause when finished")
            << QStringLiteral("--pause") << 1 << finished << stopped << Duration::holds;
        QTest::newRow("resume when finished")
            << QStringLiteral("--resume") << 1 << finished << stopped << Duration::holds;
        QTest::newRow("stop again") << QStringLiteral("--stop") << 1 << finished << stopped
                                    << Duration::holds;
    }

    void commandsDriveTheRunningRecording() {
        QFETCH(QString, option);
        QFETCH(int, exitCode);
        QFETCH(QString, refusal);
        QFETCH(QString, recordingStatus);
        QFETCH(Duration, duration);

        const RecorderHome::Run run = m_home->runRecorder({option});
        QCOMPARE(run.exitCode, exitCode);
        // A refusal is one line ending in a newline; a command that succeeds must leave standard
        // error empty.
        QCOMPARE(QString::fromUtf8(run.standardError),
                 refusal.isEmpty() ? QString() : refusal + QLatin1Char('\n'));

        // Let the clock move, so that a running recording shows it.
        QTest::qWait(300);
        const Status now = status(*m_home);
        QVERIFY(now.ok);
        QCOMPARE(now.json.value("signedIn", false), true);
        QCOMPARE(toQString(now.json.value("campaignName", std::string())).isEmpty(), false);
        const Json active = now.json.value("recordingStatus", Json());
        // A null status becomes an empty string, which matches the empty column of the rows
        // without a recording.
        QCOMPARE(active.is_null() ? QString() : toQString(active.get<std::string>()), recordingStatus);
        if (!recordingStatus.isEmpty()) {
            // Text that is no UUID gives a null QUuid, whose version is not Random, so this also
            // checks the format.
            const QUuid id(toQString(now.json.value("recordingId", std::string())));
            QCOMPARE(id.version(), QUuid::Random);
        }
        // The default lies outside the accepted range, so a missing level fails the next check.
        const double level = now.json.value("inputLevel", -1.0);
        QVERIFY(level >= 0 && level <= 1);
        QCOMPARE(now.json.value("waitingForUpload", -1), 0);

        const qint64 shown = now.json.value("durationMs", qint64(-1));
        switch (duration) {
        case Duration::zero:
            QCOMPARE(shown, 0);
            break;
        case Duration::positive:
            QVERIFY2(shown > 0, QByteArray::number(shown).constData());
            break;
        case Duration::grows:
            QVERIFY2(shown > m_lastDuration,
                     QByteArray::number(shown) + " after " + QByteArray::number(m_lastDuration));
            break;
        case Duration::holds:
            QCOMPARE(shown, m_lastDuration);
            break;
        }
        m_lastDuration = shown;
    }
};

// The test process needs no display for itself, so a core application is enough.
QTEST_GUILESS_MAIN(CommandLineControlTest)
#include "test_command_line_control.moc"
