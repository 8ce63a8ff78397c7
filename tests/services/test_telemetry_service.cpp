/*
 * Checks the telemetry log byte for byte: each track() call should append one JSON line with the
 * timestamp, the event name and a payload to which platform, version and any signed-in user have
 * been added. A manual clock and a fixed platform and version make the expected lines fully
 * predictable. Tests await the calls, then read the log back from a temporary data home. Two kinds
 * of failure are kept apart: a log that cannot be written is only printed, while a payload of the
 * wrong kind fails the call itself.
 */
#include "platform/errors.h"
#include "services/telemetry_service.h"
#include "support/coro.h"
#include "support/manual_clock.h"
#include "support/stdout_capture.h"
#include "support/temporary_data_home.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <memory>
#include <vector>

using namespace quillmarch;
using namespace quillmarch::testing;

// QFETCH and addColumn() need these types to be known to Qt's meta-type system. The macro has to
// stand outside any namespace, hence the qualified names.
Q_DECLARE_METATYPE(quillmarch::TelemetryEvent)
Q_DECLARE_METATYPE(quillmarch::Json)

namespace {
// The clock stands still unless a test advances it, so this exact text appears in most of the
// expected lines. Its final zero shows that milliseconds are written with three digits.
const Instant callTime = parseInstant(QStringLiteral("2026-03-07T19:04:05.120Z"));
} // namespace

class TelemetryServiceTest : public QObject {
    Q_OBJECT

private:
    // The service is built on the clock, so m_clock has to outlive m_telemetry.
    std::unique_ptr<TemporaryDataHome> m_home;
    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<TelemetryService> m_telemetry;

    // Worked out separately from the service, so that diagnosticsDirectoryPath() can be compared
    // with it.
    QString diagnosticsPath() const {
        return QDir(m_home->supportDirectory()).filePath(QStringLiteral("diagnostics"));
    }
    QString logPath() const { return QDir(diagnosticsPath()).filePath(QStringLiteral("telemetry.log")); }

    // The marker text keeps a missing log apart from an empty one, and shows up plainly in a
    // failed comparison.
    QByteArray logBytes() const {
        QFile file(logPath());
        if (!file.open(QIODevice::ReadOnly))
            return "<no file>";
        return file.readAll();
    }

private Q_SLOTS:
    void init() {
        m_home = std::make_unique<TemporaryDataHome>();
        m_clock = std::make_unique<ManualClock>(callTime);
        // These two values are what the service must add to each payload, so the expected texts
        // below repeat them.
        m_telemetry =
            std::make_unique<TelemetryService>(*m_clock, QStringLiteral("linux"), QStringLiteral("1.4.0+27"));
    }

    // Reverse order of init(): the service goes before the clock it refers to.
    void cleanup() {
        m_telemetry.reset();
        m_clock.reset();
        m_home.reset();
    }

    void firstTrackCreatesTheFolderAndWritesOneExactLine() {
        // Not even the parent of the diagnostics folder exists yet, so the single call below has
        // to create both levels.
        QVERIFY(!QFileInfo::exists(m_home->supportDirectory()));
        await(m_telemetry->track(
            TelemetryEvent::recordingStarted,
            Json{{"recordingId", "7d1f0c4e-3b52-4c53-9a0e-8d2b6f1e2a10"}, {"captureMode", "MIC_ONLY"}}));
        QCOMPARE(logBytes(),
                 QByteArray(
                     "{\"timestamp\":\"2026-03-07T19:04:05.120Z\",\"event\":\"recording_started\","
                     "\"payload\":{\"recordingId\":\"7d1f0c4e-3b52-4c53-9a0e-8d2b6f1e2a10\","
                     "\"captureMode\":\"MIC_ONLY\",\"platform\":\"linux\",\"appVersion\":\"1.4.0+27\"}}\n"));
    }

    // The written column holds the payload object alone; the test wraps it in the timestamp and
    // event name.
    void payloadIsWrittenInOrderAndEnriched_data() {
        QTest::addColumn<Json>("payload");
        QTest::addColumn<QByteArray>("written");
        // An empty object and a null payload must both come out as the added fields alone.
        QTest::newRow("no payload") << Json::object()
                                    << QByteArray("{\"platform\":\"linux\",\"appVersion\":\"1.4.0+27\"}");
        QTest::newRow("null payload")
            << Json() << QByteArray("{\"platform\":\"linux\",\"appVersion\":\"1.4.0+27\"}");
        // The names are deliberately not alphabetical, so an object type that sorts its keys would
        // fail this row.
        QTest::newRow("caller order kept")
            << Json{{"zeta", 1}, {"alpha", 2}, {"mid", 3}}
            << QByteArray(
                   "{\"zeta\":1,\"alpha\":2,\"mid\":3,\"platform\":\"linux\",\"appVersion\":\"1.4.0+27\"}");
        // The service's value wins but takes the caller's position: linux replaces amiga in first
        // place, and only appVersion is appended.
        QTest::newRow("caller's platform keeps its place")
            << Json{{"platform", "amiga"}, {"recordingId", "r-1"}}
            << QByteArray("{\"platform\":\"linux\",\"recordingId\":\"r-1\",\"appVersion\":\"1.4.0+27\"}");
        QTest::newRow("caller's appVersion keeps its place")
            << Json{{"channel", "beta"}, {"appVersion", "0.0.1"}, {"installAllowed", true}}
            << QByteArray("{\"channel\":\"beta\",\"appVersion\":\"1.4.0+27\",\"installAllowed\":true,"
                          "\"platform\":\"linux\"}");
        // Whole numbers are written without a decimal point, and a null member is kept rather than
        // dropped.
        QTest::newRow("value kinds") << Json{{"index", 3},
                                             {"byteLength", 1048576},
                                             {"negative", -12},
                                             {"installAllowed", false},
                                             {"reason", nullptr}}
                                     << QByteArray("{\"index\":3,\"byteLength\":1048576,\"negative\":-12,"
                                                   "\"installAllowed\":false,\"reason\":null,"
                                                   "\"platform\":\"linux\",\"appVersion\":\"1.4.0+27\"}");
        QTest::newRow("text escaping")
            << Json{{"error", "say \"no\"\\ then\nnew line\ttab\x01 é ✓ a/b"}}
            << QByteArray("{\"error\":\"say \\\"no\\\"\\\\ then\\nnew line\\ttab\\u0001 é ✓ a/b\","
                          "\"platform\":\"linux\",\"appVersion\":\"1.4.0+27\"}");
    }

    void payloadIsWrittenInOrderAndEnriched() {
        QFETCH(Json, payload);
        QFETCH(QByteArray, written);
        await(m_telemetry->track(TelemetryEvent::uploadRetried, payload));
        // The brace added after the payload closes the outer object, and the newline ends the
        // record.
        QCOMPARE(
            logBytes(),
            QByteArray(
                "{\"timestamp\":\"2026-03-07T19:04:05.120Z\",\"event\":\"upload_retried\",\"payload\":") +
                written + "}\n");
    }

    // Four calls cover the states in turn: signed out, signed in with an email in the payload,
    // signed in without one, and signed out again.
    void userFieldsFollowSignInAndSignOut() {
        await(m_telemetry->track(TelemetryEvent::recoveryRestored));
        m_telemetry->setUser(QStringLiteral("user-7"), QStringLiteral("ada@example.test"));
        // The caller's old address is replaced where it stands, in first place, while userId is
        // appended after platform and appVersion. The next call has no email of its own, so there
        // both user fields go to the end.
        await(m_telemetry->track(TelemetryEvent::recoveryRestored,
                                 Json{{"email", "old@example.test"}, {"n", 1}}));
        await(m_telemetry->track(TelemetryEvent::recoveryRestored));
        m_telemetry->clearUser();
        await(m_telemetry->track(TelemetryEvent::recoveryRestored));
        const QByteArray prefix =
            "{\"timestamp\":\"2026-03-07T19:04:05.120Z\",\"event\":\"recovery_restored\",\"payload\":";
        QCOMPARE(
            logBytes(),
            prefix + "{\"platform\":\"linux\",\"appVersion\":\"1.4.0+27\"}}\n" + prefix +
                "{\"email\":\"ada@example.test\",\"n\":1,\"platform\":\"linux\",\"appVersion\":\"1.4.0+27\","
                "\"userId\":\"user-7\"}}\n" +
                prefix +
                "{\"platform\":\"linux\",\"appVersion\":\"1.4.0+27\",\"userId\":\"user-7\","
                "\"email\":\"ada@example.test\"}}\n" +
                prefix + "{\"platform\":\"linux\",\"appVersion\":\"1.4.0+27\"}}\n");
    }

    // All 40 calls are made before any is awaited, so the lines could get out of order or carry a
    // later time if the service did not fix both at the call.
    void callsMadeBackToBackLandInCallOrderWithTheirCallTimes() {
        std::vector<QCoro::Task<void>> calls;
        QByteArray expected;
        for (int i = 0; i < 40; ++i) {
            calls.push_back(m_telemetry->track(TelemetryEvent::segmentSealed, Json{{"index", i}}));
            // Built from the clock before it advances, so it holds the time at which call i was
            // made.
            expected += "{\"timestamp\":\"" + formatInstant(m_clock->now()).toUtf8() +
                        "\",\"event\":\"segment_sealed\",\"payload\":{\"index\":" + QByteArray::number(i) +
                        ",\"platform\":\"linux\",\"appVersion\":\"1.4.0+27\"}}\n";
            // Each step is just over a millisecond, so successive calls differ in their
            // milliseconds and also gain a remainder below that: call 39 comes 39.039 ms after the
            // first.
            m_clock->advance(std::chrono::microseconds(1'001));
        }
        // The log is read only after every task has finished. Each task is moved out because
        // await() takes it over.
        for (auto &call : calls)
            await(std::move(call));
        QCOMPARE(logBytes(), expected);
    }

    void failedAppendIsPrintedOnceAndTheCallGoesOn() {
        // A regular file where the diagnostics folder belongs: the folder cannot be made.
        QVERIFY(QDir().mkpath(m_home->supportDirectory()));
        {
            QFile blocker(diagnosticsPath());
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        {
            StdoutCapture output;
            // Must return normally: a log that cannot be written is no reason to fail the code
            // that reports an event.
            await(m_telemetry->track(TelemetryEvent::sourceLost, Json{{"recordingId", "r-1"}}));
            // Skipping empty parts drops the piece after the final newline, so the size is the
            // number of printed lines.
            const QStringList lines =
                QString::fromUtf8(output.text()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines[0].startsWith(
                         QStringLiteral("Quillmarch Recorder could not write the telemetry log: ")),
                     qPrintable(lines[0]));
        }

        // With the blocking file gone, the same service object has to recover and create the
        // folder.
        QVERIFY(QFile::remove(diagnosticsPath()));
        await(m_telemetry->track(TelemetryEvent::sourceLost, Json{{"recordingId", "r-2"}}));
        // Only r-2 is present: the event lost earlier is not kept for a later attempt.
        QCOMPARE(logBytes(),
                 QByteArray("{\"timestamp\":\"2026-03-07T19:04:05.120Z\",\"event\":\"source_lost\","
                            "\"payload\":{\"recordingId\":\"r-2\",\"platform\":\"linux\",\"appVersion\":\"1."
                            "4.0+27\"}}\n"));
    }

    void appendsToAnExistingLog() {
        QVERIFY(QDir().mkpath(diagnosticsPath()));
        {
            // The inner scope closes the file, so its line is on disk before the service appends.
            QFile earlier(logPath());
            QVERIFY(earlier.open(QIODevice::WriteOnly));
            earlier.write("earlier line\n");
        }
        await(m_telemetry->track(TelemetryEvent::updateInstalled, Json{{"channel", "stable"}}));
        QVERIFY(logBytes().startsWith("earlier line\n{\"timestamp\":"));
        // One newline from the earlier line and one from the new record, so nothing was
        // overwritten or written twice.
        QCOMPARE(logBytes().count('\n'), 2);
    }

    // Fields cannot be added to an array, so here the caller gets the failure, and no log file may
    // appear.
    void payloadThatIsNotAnObjectFailsTheCall() {
        QVERIFY(
            !failureText(m_telemetry->track(TelemetryEvent::updateFailed, Json::array({1, 2}))).isEmpty());
        QVERIFY(!QFile::exists(logPath()));
    }

    // Asking for the path must have no side effect; the folder is left for the first track() call
    // to make.
    void diagnosticsDirectoryPathIsNotCreated() {
        QCOMPARE(await(m_telemetry->diagnosticsDirectoryPath()), diagnosticsPath());
        QVERIFY(!QFileInfo::exists(diagnosticsPath()));
    }

    // The names end up in the log, so each is spelled out here instead of being derived from the
    // enumerator. A new event needs its own row, as nothing here notices one that is absent.
    void eventNames_data() {
        QTest::addColumn<TelemetryEvent>("event");
        QTest::addColumn<QString>("name");
        QTest::newRow("recordingStarted")
            << TelemetryEvent::recordingStarted << QStringLiteral("recording_started");
        QTest::newRow("permissionDenied")
            << TelemetryEvent::permissionDenied << QStringLiteral("permission_denied");
        QTest::newRow("segmentSealed") << TelemetryEvent::segmentSealed << QStringLiteral("segment_sealed");
        QTest::newRow("sourceLost") << TelemetryEvent::sourceLost << QStringLiteral("source_lost");
        QTest::newRow("interruptionEntered")
            << TelemetryEvent::interruptionEntered << QStringLiteral("interruption_entered");
        QTest::newRow("recoveryRestored")
            << TelemetryEvent::recoveryRestored << QStringLiteral("recovery_restored");
        QTest::newRow("uploadCompleted")
            << TelemetryEvent::uploadCompleted << QStringLiteral("upload_completed");
        QTest::newRow("uploadRetried") << TelemetryEvent::uploadRetried << QStringLiteral("upload_retried");
        QTest::newRow("uploadFailedTerminal")
            << TelemetryEvent::uploadFailedTerminal << QStringLiteral("upload_failed_terminal");
        QTest::newRow("updateCheckStarted")
            << TelemetryEvent::updateCheckStarted << QStringLiteral("update_check_started");
        QTest::newRow("updateChannelChanged")
            << TelemetryEvent::updateChannelChanged << QStringLiteral("update_channel_changed");
        QTest::newRow("updateAvailable")
            << TelemetryEvent::updateAvailable << QStringLiteral("update_available");
        QTest::newRow("updateDownloaded")
            << TelemetryEvent::updateDownloaded << QStringLiteral("update_downloaded");
        QTest::newRow("updateInstallDeferred")
            << TelemetryEvent::updateInstallDeferred << QStringLiteral("update_install_deferred");
        QTest::newRow("updateInstalled")
            << TelemetryEvent::updateInstalled << QStringLiteral("update_installed");
        QTest::newRow("updateFailed") << TelemetryEvent::updateFailed << QStringLiteral("update_failed");
    }

    void eventNames() {
        QFETCH(TelemetryEvent, event);
        QFETCH(QString, name);
        QCOMPARE(telemetryEventName(event), name);
    }
};

// Runs with a QCoreApplication and so without a display; the .moc include must come after the
// class it describes.
QTEST_GUILESS_MAIN(TelemetryServiceTest)
#include "test_telemetry_service.moc"
