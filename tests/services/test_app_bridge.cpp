/*
 * Drives AppBridge against a scripted host, in both directions. For calls going out, a test puts a
 * FakeHost on a HostMessenger, scripts its answers, awaits the bridge's task, and then compares
 * the result, the failure or the call the host recorded. The bridge's calls return different task
 * types, so runOperation turns an operation name into one kind of task that the data tables can
 * share. For links coming in, the fake host emits events and LinkLog writes down, in order, what
 * the bridge's two signals deliver.
 */
#include "platform/errors.h"
#include "services/app_bridge.h"
#include "services/host_channels.h"
#include "support/coro.h"
#include "support/fake_host.h"

#include <QTest>

using namespace quillmarch;
using namespace quillmarch::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

// Takes the task by value so that it lives in this coroutine's frame until it has finished. A
// failure inside it is rethrown by co_await and reaches whoever awaits the wrapper. Success gives
// an invalid QVariant, since there is no result to show.
QCoro::Task<QVariant> doneAsValue(QCoro::Task<void> task) {
    co_await std::move(task);
    co_return QVariant();
}

// A link becomes its text and a missing link an invalid QVariant, so a table can write "no link"
// as a plain QVariant().
QCoro::Task<QVariant> linkAsValue(QCoro::Task<std::optional<QUrl>> task) {
    const std::optional<QUrl> link = co_await std::move(task);
    co_return link ? QVariant(link->toString()) : QVariant();
}

// The names are the host's method names, because argumentsAsSent compares them with the method the
// host recorded. That is why the call to consumePendingIncomingLink goes by
// consumePendingAuthCallback here. This function is not a coroutine itself; it hands back the
// wrapper's task.
QCoro::Task<QVariant> runOperation(AppBridge &bridge, const QString &operation) {
    if (operation == u"openExternalUrl"_s)
        return doneAsValue(
            bridge.openExternalUrl(QUrl(u"https://app.quillmarch.com/chapters/c 1?x=a&y=b/c"_s)));
    if (operation == u"restartApp"_s)
        return doneAsValue(bridge.restartApp());
    if (operation == u"consumePendingAuthCallback"_s)
        return linkAsValue(bridge.consumePendingIncomingLink());
    // Ends the process on a mistyped operation name, which is why no return has to follow.
    qFatal("unknown operation");
}

// Link events are built here rather than written as JSON: moc reads "//" inside a raw string literal as the
// start of a comment and loses the class.
QVariant linkEvent(const QString &url) {
    return QVariantMap{{u"url"_s, url}};
}

// Everything the bridge's link stream delivered, links as text and errors marked as such.
struct LinkLog {
    QStringList entries;

    // Both connections hold `this` and have no context object to end them. A log must therefore
    // stay at one address, and the bridge must not emit after the log is gone.
    explicit LinkLog(AppBridge &bridge) {
        QObject::connect(&bridge, &AppBridge::incomingLink,
                         [this](const QUrl &link) { entries.append(u"link "_s + link.toString()); });
        QObject::connect(&bridge, &AppBridge::incomingLinkError,
                         [this](const QString &error) { entries.append(u"error "_s + error); });
    }
};

} // namespace

class AppBridgeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void hostWithoutTheAppChannel_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("error");

        QTest::newRow("openExternalUrl")
            << u"openExternalUrl"_s
            << u"Unsupported operation: The current platform cannot open external links yet."_s;
        QTest::newRow("restartApp") << u"restartApp"_s
                                    << u"Unsupported operation: Restart is not supported on this platform."_s;
        QTest::newRow("consumePendingAuthCallback gives none")
            << u"consumePendingAuthCallback"_s << QString();
    }

    void hostWithoutTheAppChannel() {
        QFETCH(QString, operation);
        QFETCH(QString, error);

        // Two hosts have to look the same to the caller: one where the channel is not served, and
        // one where it is served but has no handler for the method.
        for (const bool channelServed : {false, true}) {
            HostMessenger messenger;
            FakeHost host(messenger);
            if (channelServed)
                host.serve(hostchannels::app);
            AppBridge bridge(messenger);

            // An empty error column marks a row that expects a result, here "no link", instead of
            // a failure.
            if (error.isEmpty()) {
                QCOMPARE(await(runOperation(bridge, operation)), QVariant());
            } else {
                try {
                    await(runOperation(bridge, operation));
                    QFAIL("the call should have failed");
                } catch (const UnsupportedOperationError &unsupported) {
                    QCOMPARE(QString::fromUtf8(unsupported.what()), error);
                }
            }
        }
    }

    void hostErrorPassesThroughUnchanged_data() {
        QTest::addColumn<QString>("operation");
        QTest::newRow("openExternalUrl") << u"openExternalUrl"_s;
        QTest::newRow("restartApp") << u"restartApp"_s;
        QTest::newRow("consumePendingAuthCallback") << u"consumePendingAuthCallback"_s;
    }

    void hostErrorPassesThroughUnchanged() {
        QFETCH(QString, operation);
        HostMessenger messenger;
        FakeHost host(messenger);
        // One script answers whichever method the row calls, so the same failure is tried on each
        // operation.
        host.onAnyMethod(hostchannels::app).fail(u"NO_BROWSER"_s, u"No default browser"_s, 42);
        AppBridge bridge(messenger);

        try {
            await(runOperation(bridge, operation));
            QFAIL("the call should have failed");
        } catch (const PlatformError &error) {
            QCOMPARE(error.code(), u"NO_BROWSER"_s);
            QCOMPARE(error.message(), u"No default browser"_s);
            QCOMPARE(error.details(), QVariant(qint64(42)));
        }
    }

    void argumentsAsSent_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QVariant>("arguments");

        // The bridge is given "c 1" and the host must receive "c%201": the space is
        // percent-encoded, while "?", "&" and the slash inside the query go out as they are.
        QTest::newRow("openExternalUrl")
            << u"openExternalUrl"_s
            << QVariant(QVariantMap{{u"url"_s, u"https://app.quillmarch.com/chapters/c%201?x=a&y=b/c"_s}});
        // An invalid QVariant stands for a call sent without arguments, which is not the same as
        // an empty map.
        QTest::newRow("restartApp") << u"restartApp"_s << QVariant();
        QTest::newRow("consumePendingAuthCallback") << u"consumePendingAuthCallback"_s << QVariant();
    }

    void argumentsAsSent() {
        QFETCH(QString, operation);
        QFETCH(QVariant, arguments);
        HostMessenger messenger;
        FakeHost host(messenger);
        // An answer without a value suits all three operations: the two void calls just end, and
        // the pending-link call finds no link.
        host.onAnyMethod(hostchannels::app).reply();
        AppBridge bridge(messenger);

        await(runOperation(bridge, operation));
        QCOMPARE(host.calls().size(), 1);
        QCOMPARE(host.calls().at(0).channel, u"quillmarch/app"_s);
        QCOMPARE(host.calls().at(0).method, operation);
        QCOMPARE(host.calls().at(0).arguments, arguments);
    }

    // Covers the overload that takes text instead of a QUrl. The string must reach the host
    // unchanged, here with its three slashes.
    void urlTextGoesOutAsGiven() {
        HostMessenger messenger;
        FakeHost host(messenger);
        host.on(hostchannels::app, u"openExternalUrl"_s).reply();
        AppBridge bridge(messenger);

        await(bridge.openExternalUrl(u"file:///home/me/diagnostics"_s));
        QCOMPARE(host.calls().at(0).argument(u"url"_s), QVariant(u"file:///home/me/diagnostics"_s));
    }

    void pendingLink_data() {
        QTest::addColumn<QVariant>("reply");
        QTest::addColumn<QVariant>("link");
        QTest::addColumn<QString>("error");

        QTest::newRow("null") << QVariant() << QVariant() << QString();
        QTest::newRow("empty") << QVariant(u""_s) << QVariant() << QString();
        QTest::newRow("callback link")
            << QVariant(u"quillmarch-recorder://auth/callback?token=t0k&userId=u1"_s)
            << QVariant(u"quillmarch-recorder://auth/callback?token=t0k&userId=u1"_s) << QString();
        // A port has to be a number, so "launch:port" keeps this text from parsing as a URL. It
        // must fail as a format error and not pass for "no link".
        QTest::newRow("not a URI") << QVariant(u"quillmarch-recorder://launch:port/x"_s) << QVariant()
                                   << u"Format error: Invalid URI"_s;
        QTest::newRow("not text") << QVariant(qint64(7)) << QVariant()
                                  << u"Type error: the pending link must be text or null"_s;
    }

    void pendingLink() {
        QFETCH(QVariant, reply);
        QFETCH(QVariant, link);
        QFETCH(QString, error);
        HostMessenger messenger;
        FakeHost host(messenger);
        host.on(hostchannels::app, u"consumePendingAuthCallback"_s).reply(reply);
        AppBridge bridge(messenger);

        // The failure path calls the bridge directly, because failureText takes the task itself
        // and returns the text of what it threw.
        if (error.isEmpty())
            QCOMPARE(await(runOperation(bridge, u"consumePendingAuthCallback"_s)), link);
        else
            QCOMPARE(failureText(bridge.consumePendingIncomingLink()), error);
    }

    void linkEvents_data() {
        QTest::addColumn<QVariant>("event");
        QTest::addColumn<QStringList>("delivered");

        QTest::newRow("link") << linkEvent(u"quillmarch-recorder://launch?campaignId=c-9"_s)
                              << QStringList{u"link quillmarch-recorder://launch?campaignId=c-9"_s};
        QTest::newRow("empty map") << codecValue(R"({})")
                                   << QStringList{
                                          u"error Bad state: Unsupported app bridge event payload: {}"_s};
        QTest::newRow("empty url")
            << codecValue(R"({"url": ""})")
            << QStringList{u"error Bad state: Unsupported app bridge event payload: {url: }"_s};
        // The expected text lists the keys sorted, as a QVariantMap holds them, and not in the
        // order of the JSON. It also pins how values are printed: 1.0 keeps its decimal, null is
        // spelled out, and text inside the list has no quotes.
        QTest::newRow("null url and more entries")
            << codecValue(
                   R"({"url": null, "source": "dock", "attempt": 2, "ratio": 1.0, "tags": ["a", true]})")
            << QStringList{u"error Bad state: Unsupported app bridge event payload: "
                           u"{attempt: 2, ratio: 1.0, source: dock, tags: [a, true], url: null}"_s};
        // A number under "url" is a type error of its own, unlike a missing, empty or null url,
        // which is reported as an unsupported payload.
        QTest::newRow("url not text") << codecValue(R"({"url": 12})")
                                      << QStringList{u"error Type error: \"url\" must be text or null"_s};
        QTest::newRow("url not a URI") << linkEvent(u"quillmarch-recorder://launch:port/x"_s)
                                       << QStringList{u"error Format error: Invalid URI"_s};
        // Payloads that are not maps are skipped without an error, even when the text would be a
        // good link.
        QTest::newRow("plain text") << QVariant(u"quillmarch-recorder://launch"_s) << QStringList{};
        QTest::newRow("list") << QVariant(QVariantList{u"quillmarch-recorder://launch"_s}) << QStringList{};
    }

    // Each event is followed by a good link, which must still arrive.
    void linkEvents() {
        QFETCH(QVariant, event);
        QFETCH(QStringList, delivered);
        HostMessenger messenger;
        FakeHost host(messenger);
        AppBridge bridge(messenger);
        LinkLog log(bridge);

        // The entries are compared right after the two emits, with no event loop in between, so
        // delivery has to happen inside emitEvent.
        host.emitEvent(hostchannels::appEvents, event);
        host.emitEvent(hostchannels::appEvents, linkEvent(u"quillmarch-recorder://launch"_s));

        QCOMPARE(log.entries, delivered + QStringList{u"link quillmarch-recorder://launch"_s});
    }

    void channelErrorsAreDropped() {
        HostMessenger messenger;
        FakeHost host(messenger);
        AppBridge bridge(messenger);
        LinkLog log(bridge);

        // An error on the channel itself leaves no entry, not even on incomingLinkError, which
        // carries only payloads that could not be read. The link sent next shows that the stream
        // survived.
        host.emitError(hostchannels::appEvents, u"EIO"_s, u"link pipe closed"_s);
        host.emitEvent(hostchannels::appEvents, linkEvent(u"quillmarch-recorder://auth/callback"_s));

        QCOMPARE(log.entries, QStringList{u"link quillmarch-recorder://auth/callback"_s});
    }
};

// A core application is enough, as nothing here opens a window. The moc file is included below
// because a Q_OBJECT class defined in a .cpp file needs its generated code in the same translation
// unit.
QTEST_GUILESS_MAIN(AppBridgeTest)
#include "test_app_bridge.moc"
