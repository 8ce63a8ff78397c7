/*
 * Checks that DesktopUpdateBridge carries updater commands to the host and status maps back
 * without judging what is in them. runCommand picks a command by name with fixed arguments, so the
 * tables can run the same test over the four commands. A missing updater or an answer without a
 * value becomes an empty map, a host error is passed on, and an answer of another type fails.
 * Status events arrive through the statusChanged signal, apart from any command.
 */
#include "platform/errors.h"
#include "services/desktop_update_bridge.h"
#include "services/host_channels.h"
#include "support/coro.h"
#include "support/fake_host.h"

#include <QTest>

using namespace quillmarch;
using namespace quillmarch::testing;
using namespace Qt::Literals::StringLiterals;

namespace {

const QString feedUrl = u"https://downloads.quillmarch.com/desktop/beta/appcast.xml"_s;

// The names match the host's method names, which argumentsAsSentAndAbsentReplies relies on when it
// compares them with the recorded call. The arguments are fixed, so a change here has to be made
// in that test's table too.
QCoro::Task<QVariantMap> runCommand(DesktopUpdateBridge &bridge, const QString &command) {
    if (command == u"configure"_s)
        return bridge.configure(UpdateChannel::beta, feedUrl);
    if (command == u"checkForUpdates"_s)
        return bridge.checkForUpdates(true);
    if (command == u"installDeferredUpdate"_s)
        return bridge.installDeferredUpdate();
    if (command == u"setInstallGuard"_s)
        return bridge.setInstallGuard(false);
    qFatal("unknown command");
}

// Shared by the tests that need nothing but a command. The command's name is also the row's name,
// so a failing row tells which command it was.
void addCommandRows() {
    QTest::addColumn<QString>("command");
    for (const QString &command :
         {u"configure"_s, u"checkForUpdates"_s, u"installDeferredUpdate"_s, u"setInstallGuard"_s})
        QTest::newRow(qPrintable(command)) << command;
}

} // namespace

class DesktopUpdateBridgeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Without the updater channel, and with a channel that lacks the method: an empty map, no failure.
    void hostWithoutTheUpdaterGivesAnEmptyMap_data() { addCommandRows(); }
    void hostWithoutTheUpdaterGivesAnEmptyMap() {
        QFETCH(QString, command);
        // The first pass has no updater channel, the second has the channel but no method on it.
        for (const bool channelServed : {false, true}) {
            HostMessenger messenger;
            FakeHost host(messenger);
            if (channelServed)
                host.serve(hostchannels::updater);
            DesktopUpdateBridge bridge(messenger);
            QCOMPARE(await(runCommand(bridge, command)), QVariantMap());
        }
    }

    void hostErrorPassesThroughUnchanged_data() { addCommandRows(); }
    void hostErrorPassesThroughUnchanged() {
        QFETCH(QString, command);
        HostMessenger messenger;
        FakeHost host(messenger);
        // Details are text here, and they must come back as given, next to the code and the
        // message.
        host.onAnyMethod(hostchannels::updater)
            .fail(u"UPDATER_FAILED"_s, u"Feed unreachable"_s, u"timeout"_s);
        DesktopUpdateBridge bridge(messenger);

        try {
            await(runCommand(bridge, command));
            QFAIL("the command should have failed");
        } catch (const PlatformError &error) {
            QCOMPARE(error.code(), u"UPDATER_FAILED"_s);
            QCOMPARE(error.message(), u"Feed unreachable"_s);
            QCOMPARE(error.details(), QVariant(u"timeout"_s));
        }
    }

    // Pairs each command with the exact map the host must record. An invalid QVariant means the
    // command is sent without arguments.
    void argumentsAsSentAndAbsentReplies_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QVariant>("arguments");

        QTest::newRow("configure") << u"configure"_s
                                   << QVariant(
                                          QVariantMap{{u"channel"_s, u"beta"_s}, {u"feedUrl"_s, feedUrl}});
        QTest::newRow("checkForUpdates") << u"checkForUpdates"_s << codecValue(R"({"probeOnly": true})");
        QTest::newRow("installDeferredUpdate") << u"installDeferredUpdate"_s << QVariant();
        QTest::newRow("setInstallGuard")
            << u"setInstallGuard"_s << codecValue(R"({"installAllowed": false})");
    }

    void argumentsAsSentAndAbsentReplies() {
        QFETCH(QString, command);
        QFETCH(QVariant, arguments);
        HostMessenger messenger;
        FakeHost host(messenger);
        // The host answers without a value, and each command must still give an empty map, the
        // same result as with no updater at all.
        host.onAnyMethod(hostchannels::updater).reply();
        DesktopUpdateBridge bridge(messenger);

        QCOMPARE(await(runCommand(bridge, command)), QVariantMap());
        QCOMPARE(host.calls().size(), 1);
        QCOMPARE(host.calls().at(0).channel, u"quillmarch/updater"_s);
        QCOMPARE(host.calls().at(0).method, command);
        QCOMPARE(host.calls().at(0).arguments, arguments);
    }

    void otherArgumentValues() {
        HostMessenger messenger;
        FakeHost host(messenger);
        host.onAnyMethod(hostchannels::updater).reply();
        DesktopUpdateBridge bridge(messenger);

        // Uses the opposite of each value in runCommand, so a bridge that sent constants would not
        // get through both tests. The indexes below follow the order of these three calls.
        await(bridge.configure(UpdateChannel::stable, u"https://example.test/stable.xml"_s));
        await(bridge.checkForUpdates(false));
        await(bridge.setInstallGuard(true));

        QCOMPARE(host.calls().at(0).argument(u"channel"_s), QVariant(u"stable"_s));
        QCOMPARE(host.calls().at(1).argument(u"probeOnly"_s), QVariant(false));
        QCOMPARE(host.calls().at(2).argument(u"installAllowed"_s), QVariant(true));
    }

    void statusRepliesComeBackWhole() {
        HostMessenger messenger;
        FakeHost host(messenger);
        // "BETA" stays in capitals and the unknown "extra" key is kept: the bridge hands on the
        // map as it came and leaves reading it to its caller.
        const QVariant status = codecValue(
            R"({"availableVersion": "2.1.0", "lastCheckAt": "2026-03-07T19:04:05Z", "channel": "BETA", "extra": "kept"})");
        host.on(hostchannels::updater, u"checkForUpdates"_s).reply(status);
        DesktopUpdateBridge bridge(messenger);

        QCOMPARE(await(bridge.checkForUpdates(true)), status.toMap());
    }

    void replyThatIsNotAMapIsATypeError() {
        HostMessenger messenger;
        FakeHost host(messenger);
        // Only an absent answer may become an empty map. A value of the wrong type has to fail, or
        // it would look like a host without an updater.
        host.on(hostchannels::updater, u"installDeferredUpdate"_s).reply(u"done"_s);
        DesktopUpdateBridge bridge(messenger);

        QCOMPARE(failureText(bridge.installDeferredUpdate()),
                 u"Type error: the updater status must be a map"_s);
    }

    void commandsMayOverlap() {
        HostMessenger messenger;
        FakeHost host(messenger);
        // The gate holds the answer to this one method until it is released, while setInstallGuard
        // is answered at once.
        auto check = host.on(hostchannels::updater, u"checkForUpdates"_s).gate();
        host.on(hostchannels::updater, u"setInstallGuard"_s)
            .reply(codecValue(R"({"deferredUpdateVersion": "2.1.0"})"));
        DesktopUpdateBridge bridge(messenger);

        auto checking = bridge.checkForUpdates(false);
        // No waiting is needed here: the command must have reached the host by the time
        // checkForUpdates returns its task.
        QVERIFY(check.reached());
        QCOMPARE(await(bridge.setInstallGuard(false)),
                 codecValue(R"({"deferredUpdateVersion": "2.1.0"})").toMap());

        // The versions come back under different keys, so a reply handed to the wrong command
        // would show.
        check.release(codecValue(R"({"availableVersion": "2.1.0"})"));
        QCOMPARE(await(std::move(checking)), codecValue(R"({"availableVersion": "2.1.0"})").toMap());
    }

    void onlyMapEventsArriveAndTheStreamGoesOn() {
        HostMessenger messenger;
        FakeHost host(messenger);
        DesktopUpdateBridge bridge(messenger);
        QList<QVariantMap> statuses;
        connect(&bridge, &DesktopUpdateBridge::statusChanged, this,
                [&](const QVariantMap &status) { statuses.append(status); });

        // Five emits, two statuses: the list, the text and the channel error are dropped, and the
        // two maps after them still arrive.
        host.emitEvent(hostchannels::updaterEvents, codecValue(R"(["availableVersion", "2.0.0"])"));
        host.emitEvent(hostchannels::updaterEvents, u"2.0.0"_s);
        host.emitError(hostchannels::updaterEvents, u"UPDATER_FAILED"_s, u"Feed unreachable"_s);
        host.emitEvent(hostchannels::updaterEvents, codecValue(R"({"downloadedVersion": "2.0.0"})"));
        host.emitEvent(hostchannels::updaterEvents, codecValue(R"({})"));

        // The empty map is delivered like any other; the bridge does not filter it. The outer
        // parentheses keep the commas inside the braces from splitting the macro's arguments.
        QCOMPARE(statuses, (QList<QVariantMap>{codecValue(R"({"downloadedVersion": "2.0.0"})").toMap(),
                                               QVariantMap()}));
    }
};

QTEST_GUILESS_MAIN(DesktopUpdateBridgeTest)
#include "test_desktop_update_bridge.moc"
