/*
 * Checks how loosely typed payload maps from the recorder turn into typed values. JSON text goes
 * through codecValue into a map, then into a runtime event, or straight into the preflight and
 * storage status readers. The tests fix three rules: optional keys fall back to defaults,
 * fractional numbers are cut to whole ones, and a value of the wrong kind throws an error that
 * names its key. Table-driven tests come in pairs, where the function ending in _data fills the
 * rows and its partner runs once for each row.
 */
#include "models/recorder_runtime_event.h"
#include "platform/errors.h"
#include "support/fake_host.h"

#include <QTest>

#include <functional>

using namespace quillmarch;
using namespace quillmarch::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// toMap() gives an empty map for anything that is not a map, so JSON passed here should be an
// object; otherwise a test would quietly read defaults.
RecorderRuntimeEvent runtimeEventOf(std::string_view json) {
    return RecorderRuntimeEvent::fromPayload(codecValue(json).toMap());
}

// Returns a null string when nothing was thrown. Comparing with a non-empty expected text
// therefore also fails if the read wrongly succeeds.
QString errorText(const std::function<void()> &read) {
    try {
        read();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

// Codec, sample rate and channel count differ here from the defaults aac, 48000 and 1, so a reader
// that ignored those keys would be caught. The malformed-segment test also starts from this
// payload and breaks one key at a time, so it must stay valid as a whole.
const char *const completeSegment =
    R"({"type": "segment_sealed", "index": 3, "path": "/rec/r1/segment-0003.m4a",
    "durationMs": 30000, "byteLength": 480000, "sha256": "ab12", "codec": "opus", "sampleRate": 44100,
    "channelCount": 2, "sealedAt": "2026-03-07T19:04:05.120Z"})";

} // namespace

class RecorderRuntimeEventTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void typeWordsRoundTrip() {
        // The list is written out by hand, so a new event type is covered only once it is added
        // here.
        for (const auto type :
             {RecorderRuntimeEventType::levelChanged, RecorderRuntimeEventType::segmentSealed,
              RecorderRuntimeEventType::interrupted, RecorderRuntimeEventType::sourceLost,
              RecorderRuntimeEventType::stopped, RecorderRuntimeEventType::captureSuspended,
              RecorderRuntimeEventType::captureResumed, RecorderRuntimeEventType::microphoneSilent,
              RecorderRuntimeEventType::microphoneMuted, RecorderRuntimeEventType::error}) {
            QCOMPARE(recorderRuntimeEventTypeFromWire(recorderRuntimeEventTypeToWire(type)), type);
        }
        // A round trip would still pass if both directions shared the same wrong word, so one
        // literal word is pinned as well.
        QCOMPARE(recorderRuntimeEventTypeToWire(RecorderRuntimeEventType::segmentSealed),
                 u"segment_sealed"_s);
    }

    void level_data() {
        QTest::addColumn<QString>("payload");
        QTest::addColumn<double>("level");

        // Levels are clamped to the range 0 to 1: 1.7 becomes 1.0 and -0.2 becomes 0.0, while 0.42
        // passes through unchanged.
        QTest::newRow("above one") << u"{\"level\": 1.7}"_s << 1.0;
        QTest::newRow("below zero") << u"{\"level\": -0.2}"_s << 0.0;
        QTest::newRow("inside") << u"{\"level\": 0.42}"_s << 0.42;
        // A whole number in JSON can arrive as an integer rather than a double, so the reader has
        // to accept both and clamp both: 3 becomes 1.0.
        QTest::newRow("integer one") << u"{\"level\": 1}"_s << 1.0;
        QTest::newRow("integer above one") << u"{\"level\": 3}"_s << 1.0;
        // A missing level and an explicit null both count as silence, not as an error.
        QTest::newRow("absent") << u"{}"_s << 0.0;
        QTest::newRow("null") << u"{\"level\": null}"_s << 0.0;
    }

    void level() {
        QFETCH(QString, payload);
        QFETCH(double, level);
        QCOMPARE(runtimeEventOf(payload.toStdString()).level(), level);
    }

    void levelOfTheWrongKindIsATypeError() {
        QCOMPARE(errorText([] { runtimeEventOf(R"({"level": "loud"})").level(); }),
                 u"Type error: \"level\" must be a number or null"_s);
    }

    void messageAndReason() {
        // message() supplies a fixed text when the payload has none, whereas reason() stays empty,
        // so callers of reason() must handle the missing case.
        QCOMPARE(runtimeEventOf(R"({"type": "paused"})").message(), u"Recorder bridge error"_s);
        QCOMPARE(runtimeEventOf(R"({"type": "error", "message": "Encoder died"})").message(),
                 u"Encoder died"_s);
        QCOMPARE(runtimeEventOf(R"({"type": "interrupted"})").reason(), std::nullopt);
        QCOMPARE(runtimeEventOf(R"({"type": "interrupted", "reason": "Lid closed"})").reason(),
                 std::optional<QString>(u"Lid closed"_s));
    }

    void completeSegmentEvent() {
        const SealedSegment segment = runtimeEventOf(completeSegment).sealedSegment();
        QCOMPARE(segment.index, 3);
        QCOMPARE(segment.path, u"/rec/r1/segment-0003.m4a"_s);
        QCOMPARE(segment.durationMs, 30000);
        QCOMPARE(segment.byteLength, 480000);
        QCOMPARE(segment.sha256, u"ab12"_s);
        QCOMPARE(segment.codec, u"opus"_s);
        QCOMPARE(segment.sampleRate, 44100);
        QCOMPARE(segment.channelCount, 2);
        QCOMPARE(segment.sealedAt, parseInstant(u"2026-03-07T19:04:05.120Z"_s));

        // The event does not carry the id of its recording, so the caller passes it in. Upload and
        // verification times start out empty on a newly stored segment.
        const RecordingSegment stored = segment.toRecordingSegment(u"r1"_s);
        QCOMPARE(stored.recordingId, u"r1"_s);
        QCOMPARE(stored.segmentIndex, 3);
        QCOMPARE(stored.filePath, segment.path);
        QCOMPARE(stored.sealedAt, segment.sealedAt);
        QCOMPARE(stored.uploadedAt, std::nullopt);
        QCOMPARE(stored.verifiedAt, std::nullopt);
    }

    void segmentDefaultsAndTruncatedNumbers() {
        // Numbers are truncated, not rounded: 1.9 gives 1 and 2999.99 gives 2999, where rounding
        // would give 2 and 3000.
        const SealedSegment segment =
            runtimeEventOf(
                R"({"type": "segment_sealed", "index": 1.9, "path": "/rec/1.m4a", "durationMs": 2999.99,
                      "byteLength": 1024.0, "sha256": "ff", "sealedAt": "20260307T190405,5+0100"})")
                .sealedSegment();
        QCOMPARE(segment.index, 1);
        QCOMPARE(segment.durationMs, 2999);
        QCOMPARE(segment.byteLength, 1024);
        // Codec, sample rate and channel count are absent from this payload, so these three values
        // are the reader's defaults.
        QCOMPARE(segment.codec, u"aac"_s);
        QCOMPARE(segment.sampleRate, 48000);
        QCOMPARE(segment.channelCount, 1);
        // The compact date form with a decimal comma and an offset is accepted too: 19:04:05,5 at
        // +0100 is 18:04:05.500 in UTC.
        QCOMPARE(segment.sealedAt, parseInstant(u"2026-03-07T18:04:05.500Z"_s));
    }

    void malformedSegmentNamesTheKey_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("error");

        // These six keys are required. Codec, sample rate and channel count are left out because
        // they have defaults. The invalid QVariant in each row tells the test to remove the key
        // instead of replacing its value.
        for (const char *key : {"index", "path", "durationMs", "byteLength", "sha256", "sealedAt"}) {
            const QString name = QString::fromLatin1(key);
            QTest::addRow("%s missing", key)
                << name << QVariant() << u"Type error: \"%1\" is missing"_s.arg(name);
        }
        QTest::newRow("path a number")
            << u"path"_s << QVariant(qint64(5)) << u"Type error: \"path\" must be text"_s;
        // QVariant would convert the text "3" or the boolean true to a number on request, so the
        // reader has to look at the stored type before converting.
        QTest::newRow("index a text")
            << u"index"_s << QVariant(u"3"_s) << u"Type error: \"index\" must be a number"_s;
        QTest::newRow("index a boolean")
            << u"index"_s << QVariant(true) << u"Type error: \"index\" must be a number"_s;
        QTest::newRow("codec a number")
            << u"codec"_s << QVariant(qint64(1)) << u"Type error: \"codec\" must be text or null"_s;
        QTest::newRow("sampleRate a text")
            << u"sampleRate"_s << QVariant(u"48k"_s) << u"Type error: \"sampleRate\" must be a number"_s;
        // Text is the right kind here but cannot be parsed, which gives a format error instead of
        // a type error.
        QTest::newRow("sealedAt not a date")
            << u"sealedAt"_s << QVariant(u"yesterday"_s) << u"Format error: Invalid date format: yesterday"_s;
    }

    void malformedSegmentNamesTheKey() {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        QFETCH(QString, error);

        // The event is built and altered outside errorText, so the expected error can come only
        // from sealedSegment(). A fresh event for each row keeps one broken key from leaking into
        // the next.
        RecorderRuntimeEvent malformed = runtimeEventOf(completeSegment);
        if (value.isValid())
            malformed.payload.insert(key, value);
        else
            malformed.payload.remove(key);
        QCOMPARE(errorText([&] { malformed.sealedSegment(); }), error);
    }

    void preflight_data() {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<std::optional<qint64>>("freeBytes");
        QTest::addColumn<std::optional<QString>>("warning");

        // An empty reply counts as not ready, and the reader fills in a general reason so that
        // there is always something to show.
        QTest::newRow("empty") << u"{}"_s << false << u"Recorder preflight failed."_s
                               << std::optional<qint64>() << std::optional<QString>();
        QTest::newRow("not ready with reason")
            << u"{\"ready\": false, \"reason\": \"Grant Screen Recording\"}"_s << false
            << u"Grant Screen Recording"_s << std::optional<qint64>() << std::optional<QString>();
        // The amount is above 2147483647, so it would not fit a 32-bit integer, and its fraction
        // is cut off: 2500000000.7 becomes 2500000000.
        QTest::newRow("ready with warning and real free bytes")
            << u"{\"ready\": true, \"freeBytes\": 2500000000.7, \"warning\": \"Low disk\"}"_s << true
            << QString() << std::optional<qint64>(2500000000) << std::optional<QString>(u"Low disk"_s);
        // A reason of 5 is an error when the recorder is not ready, as a row further down shows.
        // When it is ready the reason is not examined and comes back empty.
        QTest::newRow("ready ignores reason") << u"{\"ready\": true, \"reason\": 5}"_s << true << QString()
                                              << std::optional<qint64>() << std::optional<QString>();
    }

    void preflight() {
        QFETCH(QString, reply);
        QFETCH(bool, ready);
        QFETCH(QString, reason);
        QFETCH(std::optional<qint64>, freeBytes);
        QFETCH(std::optional<QString>, warning);

        const RecorderPreflight preflight = readRecorderPreflight(codecValue(reply.toStdString()).toMap());
        QCOMPARE(preflight.ready, ready);
        QCOMPARE(preflight.reason, reason);
        QCOMPARE(preflight.freeBytes, freeBytes);
        QCOMPARE(preflight.warning, warning);
    }

    void replyValuesOfTheWrongKind_data() {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("error");

        QTest::newRow("ready as text")
            << u"{\"ready\": \"yes\"}"_s << u"Type error: \"ready\" must be a boolean or null"_s;
        QTest::newRow("reason as number")
            << u"{\"ready\": false, \"reason\": 5}"_s << u"Type error: \"reason\" must be text or null"_s;
        QTest::newRow("warning as number")
            << u"{\"warning\": 5}"_s << u"Type error: \"warning\" must be text or null"_s;
        QTest::newRow("freeBytes as text")
            << u"{\"freeBytes\": \"lots\"}"_s << u"Type error: \"freeBytes\" must be a number"_s;
    }

    void replyValuesOfTheWrongKind() {
        QFETCH(QString, reply);
        QFETCH(QString, error);
        const QVariantMap map = codecValue(reply.toStdString()).toMap();
        QCOMPARE(errorText([&] { readRecorderPreflight(map); }), error);
        // The storage status holds just free space and a warning, so rows that break ready or
        // reason do not apply to it. The remaining rows must fail with the same text in both
        // readers.
        if (!map.contains(u"ready"_s) && !map.contains(u"reason"_s))
            QCOMPARE(errorText([&] { readRecorderStorageStatus(map); }), error);
    }

    void storageStatus() {
        const RecorderStorageStatus empty = readRecorderStorageStatus({});
        QCOMPARE(empty.freeBytes, std::nullopt);
        QCOMPARE(empty.warning, std::nullopt);

        // The exponent form is read as a real number, yet it must come out as exactly 10000000000,
        // again beyond 32 bits.
        const RecorderStorageStatus status =
            readRecorderStorageStatus(codecValue(R"({"freeBytes": 1e10, "warning": "Almost full"})").toMap());
        QCOMPARE(status.freeBytes, std::optional<qint64>(10000000000));
        QCOMPARE(status.warning, std::optional<QString>(u"Almost full"_s));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file has to be included
// below because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(RecorderRuntimeEventTest)
#include "test_recorder_runtime_event.moc"
