/*
 * Checks calls and events between the application and a host through an in-process HostMessenger.
 * A test registers a coroutine as the handler of a named channel, calls it through a MethodChannel
 * of the same name, and looks at the reply or at the type of the exception that comes back. Events
 * go the other way: an EventChannel hands out an EventSink, whose signals pass on what is sent
 * into it. In both directions values are turned into a small set of codec kinds, so several tests
 * compare type ids and not just values.
 */
#include "platform/errors.h"
#include "platform/host_messenger.h"
#include "support/coro.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTest>

using namespace quillmarch;
using namespace quillmarch::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// A host channel that knows one method, "echo", and reports one failure, "explode".
QCoro::Task<QVariant> echoHost(QString method, QVariant arguments) {
    // The parameters are taken by value so that they live in the coroutine's frame and stay valid
    // if it is suspended.
    if (method == u"echo"_s)
        co_return arguments;
    if (method == u"explode"_s)
        throw PlatformError(u"boom"_s, u"The host fell over"_s, QVariantMap{{u"attempt"_s, 2}});
    // Thrown by the handler itself, with the channel name written out. The caller thus sees the
    // same type and wording as when no handler is registered.
    throw MissingPluginError(method, u"test/channel"_s);
}

// The result of failureKind, as an enum so that the expected exception type can stand in a table
// column.
enum class Failure { none, missingPlugin, platform, other };

// Awaits the task and sorts its outcome by exception type. Whatever is neither of the two named
// types, a codec type error included, ends up as other, so the catch-all has to stay last.
template <typename T>
Failure failureKind(QCoro::Task<T> task) {
    try {
        await(std::move(task));
    } catch (const MissingPluginError &) {
        return Failure::missingPlugin;
    } catch (const PlatformError &) {
        return Failure::platform;
    } catch (...) {
        return Failure::other;
    }
    return Failure::none;
}

} // namespace

Q_DECLARE_METATYPE(Failure)

class HostMessengerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void failuresStayDistinct_data() {
        QTest::addColumn<bool>("registered");
        QTest::addColumn<QString>("method");
        QTest::addColumn<Failure>("expected");
        QTest::addColumn<QString>("text");

        QTest::newRow("no handler for the channel")
            << false << u"echo"_s << Failure::missingPlugin
            << u"No implementation found for method echo on channel test/channel"_s;
        // The handler is found and runs, but throws MissingPluginError for a name it does not
        // know. Kind and text match the row above apart from the method name.
        QTest::newRow("handler without the method")
            << true << u"rewind"_s << Failure::missingPlugin
            << u"No implementation found for method rewind on channel test/channel"_s;
        QTest::newRow("host error reply")
            << true << u"explode"_s << Failure::platform << u"Platform error boom: The host fell over"_s;
        // An empty text stands for success, as failureText gives no text when nothing was thrown.
        QTest::newRow("answered") << true << u"echo"_s << Failure::none << QString();
    }

    void failuresStayDistinct() {
        QFETCH(bool, registered);
        QFETCH(QString, method);
        QFETCH(Failure, expected);
        QFETCH(QString, text);

        HostMessenger messenger;
        if (registered)
            messenger.setMethodHandler(u"test/channel"_s, echoHost);
        const MethodChannel channel(messenger, u"test/channel"_s);

        // The call is made twice because awaiting uses up a task: once for the exception type,
        // once for its text.
        QCOMPARE(failureKind(channel.invoke(method)), expected);
        QCOMPARE(failureText(channel.invoke(method)), text);
    }

    void hostErrorKeepsCodeMessageAndDetails() {
        HostMessenger messenger;
        messenger.setMethodHandler(u"test/channel"_s, echoHost);
        const MethodChannel channel(messenger, u"test/channel"_s);
        try {
            await(channel.invoke(u"explode"_s));
            // Reached when nothing was thrown; without it the test would pass without having
            // checked any field.
            QFAIL("the call should have failed");
        } catch (const PlatformError &error) {
            QCOMPARE(error.code(), u"boom"_s);
            QCOMPARE(error.message(), u"The host fell over"_s);
            QCOMPARE(error.details(), QVariant(QVariantMap{{u"attempt"_s, 2}}));
        }
    }

    void invokeIfHandledGivesNoneOnlyForAMissingHandler() {
        HostMessenger messenger;
        const MethodChannel channel(messenger, u"test/channel"_s);
        // has_value() asks about the optional around the reply, not about the QVariant inside it.
        // Here the channel has no handler at all.
        QVERIFY(!await(channel.invokeIfHandled(u"echo"_s, 1)).has_value());

        // Registered after the channel was created, and the same channel object reaches it: the
        // handler is looked up for the call, not when the channel is made.
        messenger.setMethodHandler(u"test/channel"_s, echoHost);
        QVERIFY(!await(channel.invokeIfHandled(u"rewind"_s)).has_value());
        QCOMPARE(await(channel.invokeIfHandled(u"echo"_s, u"hi"_s)), std::optional<QVariant>(u"hi"_s));
        // An error reply still comes out as an exception; an empty optional must not hide that the
        // host failed.
        QCOMPARE(failureKind(channel.invokeIfHandled(u"explode"_s)), Failure::platform);
    }

    void removedHandlerIsMissingAgain() {
        HostMessenger messenger;
        messenger.setMethodHandler(u"test/channel"_s, echoHost);
        messenger.removeMethodHandler(u"test/channel"_s);
        QCOMPARE(failureKind(MethodChannel(messenger, u"test/channel"_s).invoke(u"echo"_s)),
                 Failure::missingPlugin);
    }

    void valuesTravelAsCodecKinds() {
        HostMessenger messenger;
        QVariant received;
        // The handler is a coroutine lambda that captures by reference, so its closure and the
        // captured variable must both outlive the call. Awaiting the reply within this scope
        // ensures that.
        messenger.setMethodHandler(
            u"test/channel"_s, [&](QString, QVariant arguments) -> QCoro::Task<QVariant> {
                received = arguments;
                co_return QVariantMap{{u"count"_s, 3}, {u"names"_s, QStringList{u"a"_s, u"b"_s}}};
            });
        const MethodChannel channel(messenger, u"test/channel"_s);

        // Picks types that must change on the way: the hash becomes a map, the unsigned 7 a 64-bit
        // integer and the float 1.5 a double.
        const QVariant reply = await(channel.invoke(u"echo"_s, QVariantHash{{u"n"_s, 7u}, {u"x"_s, 1.5f}}));

        QCOMPARE(received.typeId(), QMetaType::QVariantMap);
        QCOMPARE(received.toMap().value(u"n"_s).typeId(), QMetaType::LongLong);
        QCOMPARE(received.toMap().value(u"x"_s).typeId(), QMetaType::Double);
        // The reply is converted as well: the int 3 arrives as a 64-bit integer and the
        // QStringList as a QVariantList.
        QCOMPARE(reply.toMap().value(u"count"_s).typeId(), QMetaType::LongLong);
        QCOMPARE(reply.toMap().value(u"names"_s).typeId(), QMetaType::QVariantList);
        QCOMPARE(reply.toMap().value(u"names"_s).toList(), (QVariantList{u"a"_s, u"b"_s}));
    }

    void valueOutsideTheCodecIsATypeError() {
        HostMessenger messenger;
        messenger.setMethodHandler(u"test/channel"_s, echoHost);
        const MethodChannel channel(messenger, u"test/channel"_s);
        // A date has no codec kind, so the call fails although the handler would merely echo it.
        QVERIFY(failureText(channel.invoke(u"echo"_s, QDateTime::currentDateTimeUtc()))
                    .startsWith(u"Type error: "_s));
    }

    void eventsReachEverySubscriberInOrder() {
        HostMessenger messenger;
        const EventChannel events(messenger, u"test/events"_s);
        // Two channels of the same name on one messenger share a single source, so it does not
        // matter which of them a subscriber used.
        QCOMPARE(EventChannel(messenger, u"test/events"_s).broadcastSource(), events.broadcastSource());

        QStringList first;
        QStringList second;
        // Makes the two slots of one subscriber, both writing to the same log, so that the order
        // between events and errors can be compared too. The log is held by reference and must
        // outlive the sends.
        auto record = [](QStringList &log) {
            return std::pair{[&log](const QVariant &event) { log.append(event.toString()); },
                             [&log](const QString &code, const QString &message, const QVariant &) {
                                 log.append(u"error %1 %2"_s.arg(code, message));
                             }};
        };
        auto [firstEvent, firstError] = record(first);
        auto [secondEvent, secondError] = record(second);
        EventSink *source = events.broadcastSource();
        // The handle is kept because a connection to a lambda has no slot that could be named when
        // disconnecting.
        const auto firstConnection = QObject::connect(source, &EventSink::eventSent, firstEvent);
        QObject::connect(source, &EventSink::errorSent, firstError);
        QObject::connect(source, &EventSink::eventSent, secondEvent);
        QObject::connect(source, &EventSink::errorSent, secondError);

        source->send(u"one"_s);
        source->sendError(u"lost"_s, u"device gone"_s);
        source->send(u"two"_s);
        // Cuts the first subscriber's event connection alone; "three" must then reach the second
        // log and not the first.
        QObject::disconnect(firstConnection);
        source->send(u"three"_s);

        QCOMPARE(first, (QStringList{u"one"_s, u"error lost device gone"_s, u"two"_s}));
        QCOMPARE(second, (QStringList{u"one"_s, u"error lost device gone"_s, u"two"_s, u"three"_s}));
    }

    void eventsTravelAsCodecKinds() {
        HostMessenger messenger;
        EventSink *source = EventChannel(messenger, u"test/events"_s).broadcastSource();
        // Set up before the send, since a spy records just the signals emitted after it was
        // attached.
        QSignalSpy spy(source, &EventSink::eventSent);
        source->send(QVariantMap{{u"level"_s, 1}});
        QCOMPARE(spy.size(), 1);
        // First emission, first argument: the int 1 inside the map arrives as a 64-bit integer,
        // the same conversion as for method calls.
        QCOMPARE(spy.at(0).at(0).toMap().value(u"level"_s).typeId(), QMetaType::LongLong);
    }
};

QTEST_GUILESS_MAIN(HostMessengerTest)
#include "test_host_messenger.moc"
