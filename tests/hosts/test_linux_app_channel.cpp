/*
 * Drives the Linux app channel by method calls through a messenger and checks the answers, the
 * error codes and the events that come back. Each case builds its own HostMessenger and an
 * AppChannel on it, so no pending link or hook carries over to the next. The link cases depend on
 * order: a link delivered early is held until consumePendingAuthCallback has been asked.
 * Restarting is observed through replaced launcher, quit and instance hooks, and opening through a
 * shell script named xdg-open on a replaced PATH.
 */
#include "host_test_support.h"
#include "linux_host/app_channel.h"

#include <QCoreApplication>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using namespace quillmarch;
using namespace quillmarch::linux_host;
using namespace quillmarch::testing;

namespace {
const QString app = QString::fromLatin1(appChannelName);
const QString appEvents = QString::fromLatin1(appEventChannelName);
const QString authLink = QStringLiteral("quillmarch-recorder://auth/callback?token=t0k&state=abc");
} // namespace

class LinuxAppChannelTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void theLaunchLinkIsHandedOverOnce_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QVariant>("pending");
        // The link comes after another option, so simply taking the first argument behind the
        // program name would fail this row.
        QTest::newRow("launched by a link")
            << QStringList{QStringLiteral("app"), QStringLiteral("--verbose"), authLink}
            << QVariant(authLink);
        QTest::newRow("launched without one")
            << QStringList{QStringLiteral("app"), QStringLiteral("--verbose")} << QVariant();
        QTest::newRow("other schemes are not links")
            << QStringList{QStringLiteral("app"), QStringLiteral("https://example.org/x")} << QVariant();
    }

    void theLaunchLinkIsHandedOverOnce() {
        QFETCH(QStringList, arguments);
        QFETCH(QVariant, pending);
        HostMessenger messenger;
        AppChannel channel(messenger, arguments);
        QCOMPARE(callHost(messenger, app, QStringLiteral("consumePendingAuthCallback")), pending);
        // The first call empties the pending link, so a second one gets a null value in every row
        // and the token cannot be used twice.
        QCOMPARE(callHost(messenger, app, QStringLiteral("consumePendingAuthCallback")), QVariant());
    }

    void linksArrivingBeforeTheSystemAskedFollowTheAnswerAsEvents() {
        HostMessenger messenger;
        AppChannel channel(messenger, {QStringLiteral("app"), authLink});
        // Listening starts before the link is delivered, so the empty log below shows the channel
        // holding the link back, not a missing listener.
        EventLog links(messenger, appEvents);
        const QString later = QStringLiteral("quillmarch-recorder://launch?campaign=7");
        channel.deliverLink(later);
        QVERIFY(links.events().isEmpty());

        QCOMPARE(callHost(messenger, app, QStringLiteral("consumePendingAuthCallback")), QVariant(authLink));
        // The held link may come on a later turn of the event loop than the answer, hence the
        // polling. Only the later link comes: the launch link was the answer itself and is not
        // repeated as an event.
        QTRY_COMPARE(links.events().size(), 1);
        QCOMPARE(links.events().at(0).value(QStringLiteral("url")).toString(), later);

        const QString afterwards = QStringLiteral("quillmarch-recorder://auth/callback?token=second");
        channel.deliverLink(afterwards);
        // Once the question has been answered, a link goes out during deliverLink itself: the
        // count is compared without turning the event loop.
        QCOMPARE(links.events().size(), 2);
        QCOMPARE(links.events().at(1).value(QStringLiteral("url")).toString(), afterwards);
    }

    // xdg-open as a desktop has it: handing the address on and ending, failing for want of a browser (a bare
    // machine), keeping a browser in the foreground (no desktop environment), or not installed at all.
    void opensUrlsWithXdgOpenAndTellsWhenNothingCould_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("errorCode");
        QTest::newRow("handed to the desktop") << QStringLiteral("exit 0") << QString();
        QTest::newRow("no browser") << QStringLiteral("echo \"xdg-open: no method available\" >&2; exit 3")
                                    << QStringLiteral("OPEN_URL_FAILED");
        // The absolute path is needed because PATH is cut down for the test, and a plain "sleep"
        // would not be found. exec makes the sleeping process the very one that was started.
        QTest::newRow("browser in the foreground") << QStringLiteral("exec /bin/sleep 60") << QString();
        // A null script, as opposed to an empty one, means that no xdg-open is written at all.
        QTest::newRow("not installed") << QString() << QStringLiteral("OPEN_URL_FAILED");
    }

    void opensUrlsWithXdgOpenAndTellsWhenNothingCould() {
        QFETCH(QString, script);
        QFETCH(QString, errorCode);
        QTemporaryDir bin;
        const QString opened = bin.filePath(QStringLiteral("opened"));
        if (!script.isNull()) {
            QFile xdgOpen(bin.filePath(QStringLiteral("xdg-open")));
            QVERIFY(xdgOpen.open(QIODevice::WriteOnly));
            // The script first records the address it was given, then runs the row's own line,
            // such as "exit 0". Both places are filled by one arg call, so a percent sign in the
            // folder's path is not taken for a placeholder.
            xdgOpen.write(QStringLiteral("#!/bin/sh\necho \"$1\" > '%1'\n%2\n").arg(opened, script).toUtf8());
            xdgOpen.close();
            QVERIFY(xdgOpen.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        const QByteArray path = qgetenv("PATH");
        // PATH is replaced and not extended; otherwise the machine's own xdg-open would be found
        // in the "not installed" row.
        qputenv("PATH", QFile::encodeName(bin.path()) + ":/nonexistent");
        // A failing QCOMPARE returns from the function early, so the guard is what keeps the
        // changed PATH from reaching later cases.
        const auto restorePath = qScopeGuard([&] { qputenv("PATH", path); });
        HostMessenger messenger;
        AppChannel channel(messenger, {QStringLiteral("app")});
        const QString url = QStringLiteral("https://app.quillmarch.com/recordings/native-auth?x=1");
        QString message;
        QCOMPARE(hostErrorCode(messenger, app, QStringLiteral("openExternalUrl"),
                               QVariantMap{{QStringLiteral("url"), url}}, &message),
                 errorCode);
        // The message names the address without its query: the "?x=1" that was sent in does not
        // appear.
        if (!errorCode.isEmpty())
            QCOMPARE(message,
                     QStringLiteral(
                         "No application could open https://app.quillmarch.com/recordings/native-auth."));
        if (!script.isNull()) {
            QFile record(opened);
            QVERIFY(record.open(QIODevice::ReadOnly));
            // The script got the whole address, query included; trimming removes the newline that
            // echo adds.
            QCOMPARE(record.readAll().trimmed(), url.toUtf8());
        }
    }

    void aUrlThatCannotBeOpenedIsAHostError_data() {
        QTest::addColumn<QVariant>("url");
        QTest::newRow("empty") << QVariant(QString());
        QTest::newRow("not a url") << QVariant(QStringLiteral("::not a url::"));
        // QVariant can convert the number 5 to the text "5", so this row expects a refusal where a
        // plain conversion would yield a string.
        QTest::newRow("not text") << QVariant(qint64(5));
    }

    void aUrlThatCannotBeOpenedIsAHostError() {
        QFETCH(QVariant, url);
        HostMessenger messenger;
        AppChannel channel(messenger, {QStringLiteral("app")});
        QCOMPARE(hostErrorCode(messenger, app, QStringLiteral("openExternalUrl"),
                               QVariantMap{{QStringLiteral("url"), url}}),
                 QStringLiteral("INVALID_URL"));
    }

    void restartStartsTheSameProgramWithoutTheLinkAndQuits() {
        HostMessenger messenger;
        AppChannel channel(messenger, {QStringLiteral("app"), QStringLiteral("--verbose"), authLink});
        QStringList steps;
        QString program;
        QStringList arguments;
        // All the hooks append to one list, so their order relative to each other can be compared,
        // not just whether they ran.
        channel.setInstanceHooks([&] { steps << QStringLiteral("release"); },
                                 [&] { steps << QStringLiteral("reclaim"); });
        channel.setLauncher([&](const QString &launched, const QStringList &with) {
            steps << QStringLiteral("launch");
            program = launched;
            arguments = with;
            return true;
        });
        channel.setQuit([&] { steps << QStringLiteral("quit"); });

        QCOMPARE(callHost(messenger, app, QStringLiteral("restartApp")), QVariant());
        // Release has to come before launch, and quit only after a launch that succeeded. The
        // steps are polled for because the quit may follow the answer.
        QTRY_COMPARE(steps, (QStringList{QStringLiteral("release"), QStringLiteral("launch"),
                                         QStringLiteral("quit")}));
        // The program is the running executable's own path, not the "app" given as first argument;
        // that first entry is also left out of the arguments passed on.
        QCOMPARE(program, QCoreApplication::applicationFilePath());
        // The link was handled once already; its one-time token is not handed on.
        QCOMPARE(arguments, QStringList{QStringLiteral("--verbose")});
    }

    void aRestartThatCannotStartKeepsThisInstance() {
        HostMessenger messenger;
        AppChannel channel(messenger, {QStringLiteral("app")});
        QStringList steps;
        channel.setInstanceHooks([&] { steps << QStringLiteral("release"); },
                                 [&] { steps << QStringLiteral("reclaim"); });
        channel.setLauncher([](const QString &, const QStringList &) { return false; });
        channel.setQuit([&] { steps << QStringLiteral("quit"); });
        QCOMPARE(hostErrorCode(messenger, app, QStringLiteral("restartApp")),
                 QStringLiteral("RESTART_FAILED"));
        // Gives a quit that was merely postponed time to show up. The exact list below then proves
        // that it never came and that the released instance was reclaimed.
        QTest::qWait(50);
        QCOMPARE(steps, (QStringList{QStringLiteral("release"), QStringLiteral("reclaim")}));
    }

    void anUnknownMethodIsAMissingHandler() {
        HostMessenger messenger;
        AppChannel channel(messenger, {QStringLiteral("app")});
        QVERIFY_THROWS_EXCEPTION(MissingPluginError, callHost(messenger, app, QStringLiteral("share")));
    }
};

QTEST_MAIN(LinuxAppChannelTest)
#include "test_linux_app_channel.moc"
