/*
 * Pins down what NativeRecorderBridge sends over the recorder method channel, how it turns replies
 * and failures into typed results, and which host events it re-emits as runtimeEvent. Each test
 * puts a FakeHost and a bridge on one HostMessenger, so a bridge call meets the host's script and
 * is recorded there. The operation tables name a call by text; runOperation makes it with fixed
 * arguments and folds the outcome into a QVariant, so one body can check result, error or recorded
 * arguments for every row. Event tests run the other way, from emitEvent to the signal. Scripts
 * and connections must be in place before the call or event that needs them.
 */
#include "platform/errors.h"
#include "platform/instant.h"
#include "services/host_channels.h"
#include "services/native_recorder_bridge.h"
#include "support/coro.h"
#include "support/fake_host.h"

#include <QTest>

using namespace quillmarch;
using namespace quillmarch::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// Only id and displayName are carried over, so a table row cannot notice a change in the subtitle.
// An empty list comes back as a QVariant holding an empty list, which is not equal to a null
// QVariant. The task is taken by value so that it lives in this coroutine's frame while it waits.
QCoro::Task<QVariant> sourcesAsValue(QCoro::Task<QList<RecorderSource>> task) {
    const QList<RecorderSource> sources = co_await std::move(task);
    QVariantList value;
    for (const RecorderSource &source : sources)
        value.append(QVariantMap{{QStringLiteral("id"), source.id},
                                 {QStringLiteral("displayName"), source.displayName}});
    co_return value;
}

// An empty map still gives a QVariant that holds a map, so a row can tell "empty answer" from the
// null that the commands give.
QCoro::Task<QVariant> mapAsValue(QCoro::Task<QVariantMap> task) {
    co_return co_await std::move(task);
}

// The await comes first so that an exception from the command leaves through this task as well.
// The null value is reached only when the command succeeded.
QCoro::Task<QVariant> doneAsValue(QCoro::Task<void> task) {
    co_await std::move(task);
    co_return QVariant();
}

// Runs one bridge operation with fixed arguments and gives its result as a codec value (null for the
// commands), so that every operation fits one table.
QCoro::Task<QVariant> runOperation(NativeRecorderBridge &bridge, const QString &operation) {
    // This function is not a coroutine itself: the bridge method is called right here, and its
    // task is handed to the wrapper that is returned. The texts compared are also the method names
    // expected on the channel, since argumentsAsSentAndAbsentReplies compares the recorded method
    // with the same string.
    if (operation == u"listAppAudioSources"_s)
        return sourcesAsValue(bridge.listAppAudioSources());
    if (operation == u"getStorageStatus"_s)
        return mapAsValue(bridge.getStorageStatus());
    if (operation == u"runPreflight"_s)
        return mapAsValue(bridge.runPreflight(CaptureMode::micPlusAppAudio, u"app-7"_s));
    // The order is campaign, mode, recording, display name, source id, and the strings can be
    // swapped without a compile error. Each has its own value, so a swap of "camp-1" and "rec-1",
    // say, shows up in the recorded argument map.
    if (operation == u"startRecording"_s)
        return doneAsValue(bridge.startRecording(u"camp-1"_s, CaptureMode::micPlusAppAudio, u"rec-1"_s,
                                                 u"Tabletop Sim"_s, u"app-7"_s));
    if (operation == u"pauseRecording"_s)
        return doneAsValue(bridge.pauseRecording());
    if (operation == u"resumeRecording"_s)
        return doneAsValue(bridge.resumeRecording());
    if (operation == u"stopRecording"_s)
        return doneAsValue(bridge.stopRecording());
    // The output path goes first and the segments follow in playing order; the expected arguments
    // check that 0 still comes before 1.
    if (operation == u"assembleRecording"_s)
        return doneAsValue(bridge.assembleRecording(u"/rec/final.m4a"_s, {u"/rec/0.m4a"_s, u"/rec/1.m4a"_s}));
    // A misspelt row name aborts the whole test program here instead of passing as some default
    // result. As qFatal does not return, no value is needed after it.
    qFatal("unknown operation");
}

// Feeds the rows of hostErrorPassesThroughUnchanged only; the other operation tables spell out
// their own rows. A new operation needs a branch in runOperation as well as an entry here, or its
// row ends in qFatal. listInputDevices and recoverUnsealedSegments are not in the list and have
// tests of their own.
const QStringList allOperations{
    u"listAppAudioSources"_s, u"getStorageStatus"_s, u"runPreflight"_s,  u"startRecording"_s,
    u"pauseRecording"_s,      u"resumeRecording"_s,  u"stopRecording"_s, u"assembleRecording"_s,
};

} // namespace

// The class has no fields: messenger, host and bridge are local to each slot, so no script or
// recorded call leaks from one row to the next. QtTest finds a slot's table by the _data suffix
// and runs the slot once per row, so the two must be renamed together.
class NativeRecorderBridgeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The error column chooses the check: when it is empty the result is compared, otherwise the
    // result is not looked at. The three queries must answer with an empty list, an empty map or a
    // not-ready verdict, while the five commands must fail, as nothing was recorded or assembled.
    void hostWithoutTheRecorder_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QVariant>("result");
        QTest::addColumn<QString>("error");

        const QString capture =
            u"Unsupported operation: Native recorder capture is not implemented on this platform yet."_s;
        QTest::newRow("listAppAudioSources")
            << u"listAppAudioSources"_s << QVariant(QVariantList{}) << QString();
        QTest::newRow("getStorageStatus") << u"getStorageStatus"_s << QVariant(QVariantMap{}) << QString();
        // Preflight reports the lacking recorder as data rather than as an exception. Its reason
        // is the sentence in the capture text without the "Unsupported operation: " prefix, which
        // belongs to the exception's what().
        QTest::newRow("runPreflight")
            << u"runPreflight"_s
            << codecValue(
                   R"({"ready": false, "reason": "Native recorder capture is not implemented on this platform yet."})")
            << QString();
        QTest::newRow("startRecording") << u"startRecording"_s << QVariant() << capture;
        QTest::newRow("pauseRecording") << u"pauseRecording"_s << QVariant() << capture;
        QTest::newRow("resumeRecording") << u"resumeRecording"_s << QVariant() << capture;
        QTest::newRow("stopRecording") << u"stopRecording"_s << QVariant() << capture;
        QTest::newRow("assembleRecording")
            << u"assembleRecording"_s << QVariant()
            << u"Unsupported operation: Native recorder assembly is not implemented on this platform yet."_s;
    }

    // Both ways of lacking the recorder: no handler for the channel, and a handler that does not know the
    // method.
    void hostWithoutTheRecorder() {
        QFETCH(QString, operation);
        QFETCH(QVariant, result);
        QFETCH(QString, error);

        for (const bool channelServed : {false, true}) {
            // Built anew in each pass, so the call count at the end covers this pass alone.
            HostMessenger messenger;
            FakeHost host(messenger);
            if (channelServed)
                host.serve(hostchannels::nativeRecorder);
            NativeRecorderBridge bridge(messenger);

            if (error.isEmpty()) {
                QCOMPARE(await(runOperation(bridge, operation)), result);
            } else {
                // The exception arrives as a pointer, and rethrowing it is the way to check its
                // type as well as its text. An error of another type with the same wording would
                // end in the catch-all and fail.
                const auto failure = awaitFailure(runOperation(bridge, operation));
                try {
                    std::rethrow_exception(failure);
                } catch (const UnsupportedOperationError &unsupported) {
                    QCOMPARE(QString::fromUtf8(unsupported.what()), error);
                } catch (...) {
                    QFAIL("expected an unsupported-operation error");
                }
            }
            // With no handler the call never reaches the fake host, so 0 calls are recorded. With
            // the channel served it arrives once and is turned down there, which gives 1.
            QCOMPARE(host.calls().size(), channelServed ? 1 : 0);
        }
    }

    // The queries are in this table too: falling back to an empty answer is right only when the
    // host lacks the method. A host that has it and reports an error must be heard, or a denied
    // permission would look like "no sources".
    void hostErrorPassesThroughUnchanged_data() {
        QTest::addColumn<QString>("operation");
        for (const QString &operation : allOperations)
            QTest::newRow(qPrintable(operation)) << operation;
    }

    void hostErrorPassesThroughUnchanged() {
        QFETCH(QString, operation);
        HostMessenger messenger;
        FakeHost host(messenger);
        host.onAnyMethod(hostchannels::nativeRecorder)
            .fail(u"PERMISSION_DENIED"_s, u"Screen Recording is off"_s, codecValue(R"({"pane": "privacy"})"));
        NativeRecorderBridge bridge(messenger);

        const auto failure = awaitFailure(runOperation(bridge, operation));
        // Must come before the rethrow, because std::rethrow_exception on a null pointer is
        // undefined behaviour.
        QVERIFY(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const PlatformError &error) {
            QCOMPARE(error.code(), u"PERMISSION_DENIED"_s);
            QCOMPARE(error.message(), u"Screen Recording is off"_s);
            QCOMPARE(error.details(), codecValue(R"({"pane": "privacy"})"));
        } catch (...) {
            QFAIL("expected the host's own error");
        }
    }

    // A null in the arguments column means that the call carries no argument map at all, not an
    // empty one. The result column holds what a null reply turns into. For runPreflight that is an
    // empty map, unlike the not-ready map given when the method does not exist.
    void argumentsAsSentAndAbsentReplies_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QVariant>("arguments");
        QTest::addColumn<QVariant>("result");

        QTest::newRow("listAppAudioSources")
            << u"listAppAudioSources"_s << QVariant() << QVariant(QVariantList{});
        QTest::newRow("getStorageStatus") << u"getStorageStatus"_s << QVariant() << QVariant(QVariantMap{});
        QTest::newRow("runPreflight")
            << u"runPreflight"_s
            << codecValue(R"({"captureMode": "MIC_PLUS_APP_AUDIO", "sourceId": "app-7"})")
            << QVariant(QVariantMap{});
        // The whole map is compared, so an extra key fails as surely as a missing one.
        // runOperation passes no microphone, hence no microphoneId here.
        QTest::newRow("startRecording")
            << u"startRecording"_s
            << codecValue(
                   R"({"recordingId": "rec-1", "captureMode": "MIC_PLUS_APP_AUDIO", "campaignId": "camp-1",
                             "sourceId": "app-7", "sourceDisplayName": "Tabletop Sim"})")
            << QVariant();
        QTest::newRow("pauseRecording") << u"pauseRecording"_s << QVariant() << QVariant();
        QTest::newRow("resumeRecording") << u"resumeRecording"_s << QVariant() << QVariant();
        QTest::newRow("stopRecording") << u"stopRecording"_s << QVariant() << QVariant();
        QTest::newRow("assembleRecording")
            << u"assembleRecording"_s
            << codecValue(R"({"segmentPaths": ["/rec/0.m4a", "/rec/1.m4a"], "outputPath": "/rec/final.m4a"})")
            << QVariant();
    }

    void argumentsAsSentAndAbsentReplies() {
        QFETCH(QString, operation);
        QFETCH(QVariant, arguments);
        QFETCH(QVariant, result);

        HostMessenger messenger;
        FakeHost host(messenger);
        host.onAnyMethod(hostchannels::nativeRecorder).reply();
        NativeRecorderBridge bridge(messenger);

        QCOMPARE(await(runOperation(bridge, operation)), result);
        QCOMPARE(host.calls().size(), 1);
        // The channel name is written out because it is part of the agreement with the host. A
        // comparison with the constant would still pass after the constant had changed.
        QCOMPARE(host.calls().at(0).channel, u"quillmarch/native_recorder"_s);
        QCOMPARE(host.calls().at(0).method, operation);
        QCOMPARE(host.calls().at(0).arguments, arguments);
    }

    // An absent source travels as a key with a null value, not as a left-out key. The microphone
    // follows the opposite rule, see sendsTheChosenMicrophoneOnlyWhenThereIsOne.
    void sourcesAbsentInMicOnlyAreSentAsNull() {
        HostMessenger messenger;
        FakeHost host(messenger);
        host.onAnyMethod(hostchannels::nativeRecorder).reply();
        NativeRecorderBridge bridge(messenger);

        await(bridge.runPreflight(CaptureMode::micOnly, std::nullopt));
        await(
            bridge.startRecording(u"camp-1"_s, CaptureMode::micOnly, u"rec-2"_s, std::nullopt, std::nullopt));

        QCOMPARE(host.calls().at(0).arguments,
                 codecValue(R"({"captureMode": "MIC_ONLY", "sourceId": null})"));
        QCOMPARE(host.calls().at(1).arguments,
                 codecValue(R"({"recordingId": "rec-2", "captureMode": "MIC_ONLY", "campaignId": "camp-1",
                               "sourceId": null, "sourceDisplayName": null})"));
    }

    // Both replies must come through with every key and value intact. The 5000000000 free bytes
    // exceed the 2147483647 that a 32-bit int can hold, so narrowing the number on the way would
    // show.
    void scriptedRepliesComeBackAsSent() {
        HostMessenger messenger;
        FakeHost host(messenger);
        host.on(hostchannels::nativeRecorder, u"getStorageStatus"_s)
            .reply(codecValue(R"({"freeBytes": 5000000000, "warning": "Low disk"})"));
        host.on(hostchannels::nativeRecorder, u"runPreflight"_s)
            .reply(codecValue(R"({"ready": false, "reason": "Grant Screen Recording"})"));
        NativeRecorderBridge bridge(messenger);

        QCOMPARE(await(bridge.getStorageStatus()),
                 codecValue(R"({"freeBytes": 5000000000, "warning": "Low disk"})").toMap());
        QCOMPARE(await(bridge.runPreflight(CaptureMode::micOnly, std::nullopt)),
                 codecValue(R"({"ready": false, "reason": "Grant Screen Recording"})").toMap());
    }

    // The ids come as b, a, c and the names are out of order too, so sorting by either would fail
    // the test. The subtitles cover text, null and a missing key, and all three must be accepted.
    void listsSourcesInReplyOrder() {
        HostMessenger messenger;
        FakeHost host(messenger);
        host.on(hostchannels::nativeRecorder, u"listAppAudioSources"_s)
            .reply(codecValue(R"([{"id": "b", "displayName": "Zoom", "subtitle": "Meeting"},
                                  {"id": "a", "displayName": "Browser", "subtitle": null},
                                  {"id": "c", "displayName": "Discord"}])"));
        NativeRecorderBridge bridge(messenger);

        const QList<RecorderSource> sources = await(bridge.listAppAudioSources());
        QCOMPARE(sources.size(), 3);
        QStringList ids;
        QStringList names;
        for (const RecorderSource &source : sources) {
            ids.append(source.id);
            names.append(source.displayName);
        }
        QCOMPARE(ids, (QStringList{u"b"_s, u"a"_s, u"c"_s}));
        QCOMPARE(names, (QStringList{u"Zoom"_s, u"Browser"_s, u"Discord"_s}));
    }

    void badSourceEntryFailsTheWholeListing_data() {
        QTest::addColumn<QVariant>("reply");
        QTest::addColumn<QString>("error");

        // The first entry is sound on purpose: a bridge that merely skipped bad entries would
        // return one source here instead of failing.
        QTest::newRow("no id") << codecValue(R"([{"id": "a", "displayName": "A"}, {"displayName": "B"}])")
                               << u"Type error: \"id\" is missing"_s;
        QTest::newRow("numeric display name") << codecValue(R"([{"id": "a", "displayName": 7}])")
                                              << u"Type error: \"displayName\" must be text"_s;
        QTest::newRow("numeric subtitle") << codecValue(R"([{"id": "a", "displayName": "A", "subtitle": 1}])")
                                          << u"Type error: \"subtitle\" must be text or null"_s;
        QTest::newRow("element is text")
            << codecValue(R"(["a"])") << u"Type error: an app audio source must be a map"_s;
        QTest::newRow("element is null")
            << codecValue(R"([null])") << u"Type error: an app audio source must be a map"_s;
        QTest::newRow("reply is a map")
            << codecValue(R"({"id": "a"})") << u"Type error: the app audio source list must be a list"_s;
    }

    void badSourceEntryFailsTheWholeListing() {
        QFETCH(QVariant, reply);
        QFETCH(QString, error);
        HostMessenger messenger;
        FakeHost host(messenger);
        host.on(hostchannels::nativeRecorder, u"listAppAudioSources"_s).reply(reply);
        NativeRecorderBridge bridge(messenger);

        QCOMPARE(failureText(bridge.listAppAudioSources()), error);
    }

    // The input devices as the host lists them; a host without the method lists none (no choice to offer),
    // and a malformed entry fails the listing.
    void listsInputDevices_data() {
        // When handled is false the reply is unused, and when error is set the expected text is
        // unused.
        QTest::addColumn<bool>("handled");
        QTest::addColumn<QVariant>("reply");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("error");
        // The second device has no isDefault key and must be read as not default, so only "mic"
        // gets the mark.
        QTest::newRow("two devices") << true
                                     << codecValue(
                                            R"([{"id": "mic", "description": "Built-in", "isDefault": true},
                                                       {"id": "usb", "description": "Yeti"}])")
                                     << u"mic=Built-in (default); usb=Yeti"_s << QString();
        // An empty list from the host gives an empty text, while a host without the method gives
        // "(not offered)" in the next row. The two must stay apart.
        QTest::newRow("none") << true << QVariant(QVariantList{}) << QString() << QString();
        QTest::newRow("no such method") << false << QVariant() << u"(not offered)"_s << QString();
        QTest::newRow("no description") << true << codecValue(R"([{"id": "mic"}])") << QString()
                                        << u"Type error: \"description\" is missing"_s;
        QTest::newRow("element is null")
            << true << codecValue(R"([null])") << QString() << u"Type error: an input device must be a map"_s;
    }

    void listsInputDevices() {
        QFETCH(bool, handled);
        QFETCH(QVariant, reply);
        QFETCH(QString, expected);
        QFETCH(QString, error);
        HostMessenger messenger;
        FakeHost host(messenger);
        // Serving the channel without scripting the method makes the host reachable but ignorant
        // of listInputDevices.
        if (handled)
            host.on(hostchannels::nativeRecorder, u"listInputDevices"_s).reply(reply);
        else
            host.serve(hostchannels::nativeRecorder);
        NativeRecorderBridge bridge(messenger);
        if (!error.isEmpty()) {
            QCOMPARE(failureText(bridge.listInputDevices()), error);
            return;
        }
        const std::optional<QList<InputDevice>> devices = await(bridge.listInputDevices());
        QStringList shown;
        for (const InputDevice &device : devices.value_or(QList<InputDevice>{}))
            shown.append(device.id + u"="_s + device.description +
                         (device.isDefault ? u" (default)"_s : QString()));
        // The optional itself has to be asked here: value_or has already made "no devices" and "no
        // such method" the same empty loop.
        QCOMPARE(devices ? shown.join(u"; "_s) : u"(not offered)"_s, expected);
    }

    void sendsTheChosenMicrophoneOnlyWhenThereIsOne() {
        HostMessenger messenger;
        FakeHost host(messenger);
        host.on(hostchannels::nativeRecorder, u"startRecording"_s).reply();
        NativeRecorderBridge bridge(messenger);
        await(bridge.startRecording(u"camp-1"_s, CaptureMode::micOnly, u"rec-1"_s, std::nullopt, std::nullopt,
                                    u"usb"_s));
        await(
            bridge.startRecording(u"camp-1"_s, CaptureMode::micOnly, u"rec-2"_s, std::nullopt, std::nullopt));
        const QList<HostCall> starts = host.callsTo(u"startRecording"_s);
        QCOMPARE(starts.at(0).argument(u"microphoneId"_s).toString(), u"usb"_s);
        // The key must be missing altogether. Reading its value would not prove that, since a
        // missing key and a null value both read as a null QVariant.
        QVERIFY(!starts.at(1).argumentMap().contains(u"microphoneId"_s));
    }

    // After a crash the host finalises what capture left unsealed; the reply reads like sealed-segment
    // events.
    void recoversUnsealedSegments() {
        // The three one-time replies are used up in order by the first three calls below: a full
        // entry, an entry with only index and path, and null. Adding or moving a call shifts every
        // later expectation.
        HostMessenger messenger;
        FakeHost host(messenger);
        host.on(hostchannels::nativeRecorder, u"recoverUnsealedSegments"_s)
            .replyOnce(codecValue(R"([{"type": "segment_sealed", "index": 4, "path": "/rec/segment-00004.m4a",
                                      "durationMs": 41200, "byteLength": 330000, "sha256": "ab12",
                                      "sealedAt": "2026-03-07T21:05:03.250Z"}])"))
            .replyOnce(codecValue(R"([{"index": 0, "path": "/rec/0.m4a"}])"))
            .replyOnce(QVariant());
        NativeRecorderBridge bridge(messenger);

        const QList<SealedSegment> recovered = await(bridge.recoverUnsealedSegments(u"rec-1"_s, 4));
        QCOMPARE(host.calls().first().argumentMap(),
                 (QVariantMap{{u"recordingId"_s, u"rec-1"_s}, {u"fromIndex"_s, qint64(4)}}));
        QCOMPARE(recovered.size(), 1);
        QCOMPARE(recovered[0].index, 4);
        QCOMPARE(recovered[0].path, u"/rec/segment-00004.m4a"_s);
        QCOMPARE(recovered[0].durationMs, 41200);
        QCOMPARE(recovered[0].byteLength, 330000);
        QCOMPARE(recovered[0].sha256, u"ab12"_s);
        // The reply names no codec, so this value is filled in on the bridge's side.
        QCOMPARE(recovered[0].codec, u"aac"_s);
        QCOMPARE(recovered[0].sealedAt, parseInstant(u"2026-03-07T21:05:03.250Z"_s));

        QCOMPARE(failureText(bridge.recoverUnsealedSegments(u"rec-1"_s, 0)),
                 u"Type error: \"durationMs\" is missing"_s);
        // Nothing to recover, and a host without the method: nothing recovered.
        QVERIFY(await(bridge.recoverUnsealedSegments(u"rec-1"_s, 0)).isEmpty());
        // Replaces the used-up script, so the fourth call finds no such method. Recovery then
        // yields an empty list instead of an error.
        host.on(hostchannels::nativeRecorder, u"recoverUnsealedSegments"_s).missing();
        QVERIFY(await(bridge.recoverUnsealedSegments(u"rec-1"_s, 0)).isEmpty());
    }

    // A type that is unknown, in other letter case, missing, null or not text must arrive as an
    // error event rather than vanish. The segment_sealed row carries only an index, so an
    // incomplete payload does not stop an event from being delivered.
    void eventTypes_data() {
        QTest::addColumn<QVariant>("event");
        QTest::addColumn<RecorderRuntimeEventType>("type");

        QTest::newRow("level_changed") << codecValue(R"({"type": "level_changed", "level": 0.4})")
                                       << RecorderRuntimeEventType::levelChanged;
        QTest::newRow("segment_sealed") << codecValue(R"({"type": "segment_sealed", "index": 0})")
                                        << RecorderRuntimeEventType::segmentSealed;
        QTest::newRow("interrupted") << codecValue(R"({"type": "interrupted", "reason": "Sleep"})")
                                     << RecorderRuntimeEventType::interrupted;
        QTest::newRow("source_lost") << codecValue(R"({"type": "source_lost"})")
                                     << RecorderRuntimeEventType::sourceLost;
        QTest::newRow("stopped") << codecValue(R"({"type": "stopped"})") << RecorderRuntimeEventType::stopped;
        QTest::newRow("capture_suspended")
            << codecValue(R"({"type": "capture_suspended", "reason": "sound_server"})")
            << RecorderRuntimeEventType::captureSuspended;
        QTest::newRow("capture_resumed")
            << codecValue(R"({"type": "capture_resumed", "reason": "sleep", "gapMs": 4000})")
            << RecorderRuntimeEventType::captureResumed;
        QTest::newRow("microphone_silent")
            << codecValue(R"({"type": "microphone_silent"})") << RecorderRuntimeEventType::microphoneSilent;
        QTest::newRow("microphone_muted")
            << codecValue(R"({"type": "microphone_muted"})") << RecorderRuntimeEventType::microphoneMuted;
        QTest::newRow("error") << codecValue(R"({"type": "error", "message": "Encoder died"})")
                               << RecorderRuntimeEventType::error;
        QTest::newRow("unknown type")
            << codecValue(R"({"type": "paused", "message": "What?"})") << RecorderRuntimeEventType::error;
        QTest::newRow("other letter case")
            << codecValue(R"({"type": "STOPPED"})") << RecorderRuntimeEventType::error;
        QTest::newRow("no type") << codecValue(R"({"level": 1})") << RecorderRuntimeEventType::error;
        QTest::newRow("null type") << codecValue(R"({"type": null})") << RecorderRuntimeEventType::error;
        QTest::newRow("numeric type") << codecValue(R"({"type": 3})") << RecorderRuntimeEventType::error;
    }

    void eventTypes() {
        QFETCH(QVariant, event);
        QFETCH(RecorderRuntimeEventType, type);

        HostMessenger messenger;
        FakeHost host(messenger);
        NativeRecorderBridge bridge(messenger);
        QList<RecorderRuntimeEvent> received;
        // Connected before the event is sent, as a signal is not repeated for late listeners. The
        // count is read straight after emitEvent with no event loop in between, so delivery has to
        // be synchronous.
        connect(&bridge, &NativeRecorderBridge::runtimeEvent, this,
                [&](const RecorderRuntimeEvent &runtimeEvent) { received.append(runtimeEvent); });

        host.emitEvent(hostchannels::nativeRecorderEvents, event);

        QCOMPARE(received.size(), 1);
        QCOMPARE(received.at(0).type, type);
        // The payload is the entire event map, the type key included, so fields of an unrecognised
        // event stay readable.
        QCOMPARE(received.at(0).payload, event.toMap());
    }

    void onlyMapEventsArriveAndTheStreamGoesOn() {
        HostMessenger messenger;
        FakeHost host(messenger);
        NativeRecorderBridge bridge(messenger);
        QList<RecorderRuntimeEvent> received;
        connect(&bridge, &NativeRecorderBridge::runtimeEvent, this,
                [&](const RecorderRuntimeEvent &runtimeEvent) { received.append(runtimeEvent); });

        // Four things that must be dropped come first: a list, a text, a null and a stream error.
        // Of six emissions only the last two, both maps, may arrive, which also proves that the
        // error did not end the subscription.
        host.emitEvent(hostchannels::nativeRecorderEvents, codecValue(R"(["type", "stopped"])"));
        host.emitEvent(hostchannels::nativeRecorderEvents, u"stopped"_s);
        host.emitEvent(hostchannels::nativeRecorderEvents, QVariant());
        host.emitError(hostchannels::nativeRecorderEvents, u"EPIPE"_s, u"capture pipe broke"_s);
        host.emitEvent(hostchannels::nativeRecorderEvents,
                       codecValue(R"({"type": "level_changed", "level": 0.25})"));
        host.emitEvent(hostchannels::nativeRecorderEvents, codecValue(R"({"type": "stopped"})"));

        QCOMPARE(received.size(), 2);
        QCOMPARE(received.at(0).type, RecorderRuntimeEventType::levelChanged);
        QCOMPARE(received.at(0).level(), 0.25);
        QCOMPARE(received.at(1).type, RecorderRuntimeEventType::stopped);
    }

    // Both bridges listen on the same messenger and channel. If the second one displaced the first
    // as listener, firstCount would stay 0.
    void everyBridgeHearsTheSameEvents() {
        HostMessenger messenger;
        FakeHost host(messenger);
        NativeRecorderBridge first(messenger);
        NativeRecorderBridge second(messenger);
        int firstCount = 0;
        int secondCount = 0;
        connect(&first, &NativeRecorderBridge::runtimeEvent, this, [&] { ++firstCount; });
        connect(&second, &NativeRecorderBridge::runtimeEvent, this, [&] { ++secondCount; });

        host.emitEvent(hostchannels::nativeRecorderEvents, codecValue(R"({"type": "source_lost"})"));

        QCOMPARE(firstCount, 1);
        QCOMPARE(secondCount, 1);
    }

    void callsMayOverlap() {
        HostMessenger messenger;
        FakeHost host(messenger);
        // The gate holds back the answer to stopRecording until release() is called, which keeps
        // that call open while another one runs.
        auto stop = host.on(hostchannels::nativeRecorder, u"stopRecording"_s).gate();
        host.on(hostchannels::nativeRecorder, u"listAppAudioSources"_s).reply(codecValue(R"([])"));
        NativeRecorderBridge bridge(messenger);

        bool stopped = false;
        // Named: the coroutine reaches its captures through the closure, which must outlive it.
        auto stopInBackground = [&]() -> QCoro::Task<void> {
            co_await bridge.stopRecording();
            stopped = true;
        };
        // A QCoro task starts running when it is called, up to its first suspension, so the stop
        // request is already at the gate when the next line checks it.
        auto stopping = stopInBackground();
        QVERIFY(stop.reached());
        // This call is sent second and finishes first; a bridge that queued its calls would wait
        // here for the stop still held at the gate.
        QVERIFY(await(bridge.listAppAudioSources()).isEmpty());
        QVERIFY(!stopped);

        // The release must precede the await, which would otherwise wait for an answer that is
        // still held back.
        stop.release();
        await(std::move(stopping));
        QVERIFY(stopped);
        // Methods are recorded in the order they were sent, not in the order they finished, so
        // stopRecording stands first.
        QCOMPARE(host.calledMethods(), (QStringList{u"stopRecording"_s, u"listAppAudioSources"_s}));
    }
};

// Starts a QCoreApplication, so the tests have an event loop but need no display. The .moc include
// after it is required because a Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(NativeRecorderBridgeTest)
#include "test_native_recorder_bridge.moc"
