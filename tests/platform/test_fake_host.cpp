/*
 * Tests the fake host that other tests use in place of the real platform side. A test scripts
 * answers per channel and method, then calls through an ordinary method channel, and both meet at
 * a shared messenger. One-time answers and gates are used up in the order they were added, and a
 * standing reply takes over afterwards. The fake also records calls, sends events and writes
 * segment files.
 */
#include "platform/errors.h"
#include "services/host_channels.h"
#include "support/coro.h"
#include "support/fake_host.h"

#include <QCoroTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace quillmarch;
using namespace quillmarch::testing;
using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

const QString channelName = u"test/channel"_s;

// The reply's text, or the failure's text form.
QString outcome(const MethodChannel &channel, const QString &method, const QVariant &arguments = {}) {
    // Turning failures into text lets one comparison cover answers, platform errors and missing
    // methods alike.
    try {
        return await(channel.invoke(method, arguments)).toString();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
}

// The arguments are taken by value because the coroutine still needs them after it has been
// suspended, when a reference to the caller's value might no longer hold.
QCoro::Task<QVariant> slowEcho(QVariant arguments) {
    QTimer timer;
    timer.start(10ms);
    co_await timer;
    co_return arguments;
}

} // namespace

class FakeHostTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void scriptedAnswersInOrder() {
        HostMessenger messenger;
        FakeHost host(messenger);
        // Two replies and one failure are used up by the first three calls; the standing reply
        // then answers the fourth and every later one.
        host.on(channelName, u"next"_s)
            .replyInTurn({u"one"_s, u"two"_s})
            .failOnce(u"E"_s, u"three"_s)
            .reply(u"always"_s);
        const MethodChannel channel(messenger, channelName);

        QCOMPARE(outcome(channel, u"next"_s), u"one"_s);
        QCOMPARE(outcome(channel, u"next"_s), u"two"_s);
        QCOMPARE(outcome(channel, u"next"_s), u"Platform error E: three"_s);
        QCOMPARE(outcome(channel, u"next"_s), u"always"_s);
        QCOMPARE(outcome(channel, u"next"_s), u"always"_s);
    }

    void unscriptedMethodsAndChannels() {
        HostMessenger messenger;
        FakeHost host(messenger);
        host.on(channelName, u"known"_s).reply(u"yes"_s);
        const MethodChannel channel(messenger, channelName);

        QCOMPARE(outcome(channel, u"unknown"_s),
                 u"No implementation found for method unknown on channel test/channel"_s);
        // A reply for any method steps in only where the method has no script of its own, so
        // "unknown" now gets an answer.
        host.onAnyMethod(channelName).reply(u"fallback"_s);
        QCOMPARE(outcome(channel, u"unknown"_s), u"fallback"_s);
        // A method explicitly scripted as missing stays missing even though the channel has a
        // fallback.
        host.on(channelName, u"gone"_s).missing();
        QCOMPARE(outcome(channel, u"gone"_s),
                 u"No implementation found for method gone on channel test/channel"_s);
        // The one-time answer goes ahead of the standing reply set earlier and does not replace
        // it, so the second call gets "yes" again.
        host.on(channelName, u"known"_s).missingOnce();
        QCOMPARE(outcome(channel, u"known"_s),
                 u"No implementation found for method known on channel test/channel"_s);
        QCOMPARE(outcome(channel, u"known"_s), u"yes"_s);

        host.withdraw(channelName);
        QCOMPARE(outcome(channel, u"known"_s),
                 u"No implementation found for method known on channel test/channel"_s);
        // Six calls were made but five are recorded, because the last one came after the channel
        // was withdrawn and did not reach the host. The extra parentheses keep the macro from
        // splitting the list at its commas.
        QCOMPARE(host.calledMethods(),
                 (QStringList{u"unknown"_s, u"unknown"_s, u"gone"_s, u"known"_s, u"known"_s}));
    }

    void callbacksSeeTheArgumentsAndMayFail() {
        HostMessenger messenger;
        FakeHost host(messenger);
        host.on(channelName, u"double"_s).handle([](const QVariant &arguments) -> QVariant {
            // A call without arguments arrives as an invalid QVariant, which is how the handler
            // tells it from a call with a value.
            if (!arguments.isValid())
                throw PlatformError(u"EINVAL"_s, u"nothing to double"_s);
            return arguments.toLongLong() * 2;
        });
        host.on(channelName, u"slowEcho"_s).handleAsync(slowEcho);
        const MethodChannel channel(messenger, channelName);

        QCOMPARE(outcome(channel, u"double"_s, 21), u"42"_s);
        QCOMPARE(outcome(channel, u"double"_s), u"Platform error EINVAL: nothing to double"_s);
        QCOMPARE(outcome(channel, u"slowEcho"_s, u"later"_s), u"later"_s);
        // The call that failed is recorded too, so the count is two.
        QCOMPARE(host.callsTo(u"double"_s).size(), 2);
        QCOMPARE(host.callsTo(channelName, u"double"_s).at(0).arguments, QVariant(qint64(21)));
        QCOMPARE(host.callsTo(u"other/channel"_s, u"double"_s).size(), 0);
    }

    void gatesHoldOneCallEach() {
        HostMessenger messenger;
        FakeHost host(messenger);
        auto first = host.on(channelName, u"work"_s).gate();
        auto second = host.on(channelName, u"work"_s).gate();
        auto third = host.on(channelName, u"work"_s).gate();
        host.on(channelName, u"work"_s).reply(u"standing"_s);
        const MethodChannel channel(messenger, channelName);

        // A gate opened before its call arrives answers at once.
        third.releaseMissing();
        // The calls are started but not awaited, since awaiting a held call before its gate is
        // released would block the test. Each one takes the next free gate, in the order the gates
        // were made.
        auto firstCall = channel.invoke(u"work"_s, 1);
        auto secondCall = channel.invoke(u"work"_s, 2);
        QVERIFY(first.reached());
        QVERIFY(second.reached());
        QCOMPARE(second.arguments(), QVariant(qint64(2)));
        QVERIFY(!third.reached());
        // This third call takes the gate that was released beforehand, and only now does that gate
        // count as reached.
        QCOMPARE(outcome(channel, u"work"_s),
                 u"No implementation found for method work on channel test/channel"_s);
        QVERIFY(third.reached());
        QCOMPARE(outcome(channel, u"work"_s), u"standing"_s);

        // The gates are settled in reverse order to show that each answer goes to the call held by
        // that gate, not to the oldest waiting call.
        second.fail(u"E"_s, u"held and failed"_s);
        first.release(u"held and answered"_s);
        QCOMPARE(await(std::move(firstCall)), QVariant(u"held and answered"_s));
        QCOMPARE(failureText(std::move(secondCall)), u"Platform error E: held and failed"_s);
    }

    void eventsAndErrorsGoToTheChannel() {
        HostMessenger messenger;
        FakeHost host(messenger);
        QVariantList events;
        QStringList errors;
        EventSink *source = EventChannel(messenger, u"test/events"_s).broadcastSource();
        connect(source, &EventSink::eventSent, this, [&](const QVariant &event) { events.append(event); });
        connect(source, &EventSink::errorSent, this,
                [&](const QString &code, const QString &message, const QVariant &details) {
                    errors.append(u"%1 %2 %3"_s.arg(code, message, details.toString()));
                });

        // Events and errors are delivered directly, so the checks can follow without turning the
        // event loop.
        host.emitEvent(u"test/events"_s, codecValue(R"({"type": "stopped", "at": 3})"));
        host.emitError(u"test/events"_s, u"E"_s, u"bad"_s, u"more"_s);

        QCOMPARE(events, (QVariantList{codecValue(R"({"type": "stopped", "at": 3})")}));
        // Whole numbers must arrive as 64-bit integers, the type that readers of these payloads
        // have to expect.
        QCOMPARE(events.at(0).toMap().value(u"at"_s).typeId(), QMetaType::LongLong);
        QCOMPARE(errors, QStringList{u"E bad more"_s});
    }

    void leavingHostTakesItsHandlersAlong() {
        HostMessenger messenger;
        {
            FakeHost host(messenger);
            host.on(channelName, u"known"_s).reply(u"yes"_s);
            // The handler exists while the host lives and must go with it, because the messenger
            // outlives the host and would otherwise keep calling into a destroyed object.
            QVERIFY(messenger.methodHandler(channelName));
        }
        QVERIFY(!messenger.methodHandler(channelName));
    }

    void segmentFilesAndTheirAssembly() {
        QTemporaryDir directory;
        QVERIFY(directory.isValid());
        HostMessenger messenger;
        FakeHost host(messenger);
        // Scripts the assembly call to join real files, so it has to be set up before that method
        // is invoked.
        host.joinSegmentsOnAssembly();

        const QString first = directory.filePath(u"r1/segment-0.m4a"_s);
        const QString second = directory.filePath(u"r1/segment-1.m4a"_s);
        // Writes the file, including the r1 folder that does not exist yet, and returns the
        // matching event. Length and hash come from the content: "abc" gives 3 bytes.
        const QVariantMap event =
            FakeHost::writeSealedSegment(first, "abc", 0, 1500, parseInstant(u"2026-03-07T19:04:05Z"_s));
        FakeHost::writeSealedSegment(second, "defg", 1, 2000, parseInstant(u"2026-03-07T19:04:07Z"_s));

        QCOMPARE(event.value(u"type"_s), QVariant(u"segment_sealed"_s));
        QCOMPARE(event.value(u"byteLength"_s), QVariant(qint64(3)));
        QCOMPARE(event.value(u"sha256"_s),
                 QVariant(u"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"_s));
        // Milliseconds are written out even for a whole second, so 19:04:05Z becomes
        // 19:04:05.000Z.
        QCOMPARE(event.value(u"sealedAt"_s), QVariant(u"2026-03-07T19:04:05.000Z"_s));

        const QString output = directory.filePath(u"r1/final.m4a"_s);
        const QVariantMap arguments{{u"segmentPaths"_s, QVariantList{first, second}},
                                    {u"outputPath"_s, output}};
        await(
            MethodChannel(messenger, hostchannels::nativeRecorder).invoke(u"assembleRecording"_s, arguments));
        QFile joined(output);
        QVERIFY(joined.open(QIODevice::ReadOnly));
        // The pieces are joined in the order of the segment paths: "abc" and then "defg".
        QCOMPARE(joined.readAll(), QByteArray("abcdefg"));
    }
};

QTEST_GUILESS_MAIN(FakeHostTest)
#include "test_fake_host.moc"
