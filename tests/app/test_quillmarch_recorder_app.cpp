/*
 * Runs the application root against a scripted host, with the real QML window loaded on it, and
 * follows start-up to its possible ends: the dashboard, the failure screen, or removal of the root
 * halfway. A case scripts the host first, then builds the root and usually a window, and only then
 * calls start(), since start-up soon begins asking the host. Holding back the host's answer about
 * a pending link freezes start-up at a known point, where the state in between can be checked.
 * Results are read both from the root and from the objects in the window, so a broken binding
 * fails a case as well.
 */
#include "app/quillmarch_recorder_app.h"
#include "controllers/recorder_controller.h"
#include "platform/host_messenger.h"
#include "services/desktop_update_service.h"
#include "services/host_channels.h"
#include "support/fake_host.h"
#include "support/fake_keychain_store.h"
#include "support/manual_clock.h"
#include "support/temporary_data_home.h"

#include <QDir>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>

using namespace quillmarch;
using namespace quillmarch::testing;

using Arrangement = std::function<void(const TemporaryDataHome &, FakeHost &)>;
// Lets a std::function travel through a QTest data column. The macro specialises a Qt template, so
// it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Arrangement)

namespace {

// A host with nothing to offer: no sources, no storage figures, no pending link.
void scriptIdleHost(FakeHost &host) {
    // These are defaults: a case that needs another answer, such as a gate or a failure, scripts
    // it after this function has run.
    host.on(hostchannels::nativeRecorder, QStringLiteral("listAppAudioSources")).reply(QVariantList{});
    host.on(hostchannels::nativeRecorder, QStringLiteral("getStorageStatus")).reply(QVariantMap{});
    host.on(hostchannels::app, QStringLiteral("consumePendingAuthCallback")).reply(QVariant());
    host.on(hostchannels::app, QStringLiteral("openExternalUrl")).reply(QVariant());
}

// A missing object gives a marker with its name instead of an empty string, so a failed comparison
// says which object was not there. The root must not be null.
QString textOf(QObject *root, const char *objectName) {
    QObject *found = root->findChild<QObject *>(QString::fromLatin1(objectName));
    return found ? found->property("text").toString()
                 : QStringLiteral("<missing %1>").arg(QString::fromLatin1(objectName));
}

// The window on a root, loaded as the entry point loads it, with its QML warnings kept.
struct Window {
    // The order counts: the warnings are connected before load() so that those raised while
    // loading are kept, and the initial properties must be set before load() creates the root
    // object.
    explicit Window(QuillmarchRecorderApp &root) {
        QuillmarchRecorderApp::prepareEngine(engine);
        QObject::connect(&engine, &QQmlApplicationEngine::warnings, [this](const QList<QQmlError> &list) {
            for (const QQmlError &warning : list)
                warnings.append(warning.toString());
        });
        engine.setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(&root)}});
        engine.load(QuillmarchRecorderApp::mainQmlUrl());
    }

    // Null when loading created no object, since value(0) on an empty list gives a default value.
    QObject *root() const { return engine.rootObjects().value(0); }

    QQmlApplicationEngine engine;
    QStringList warnings;
};

} // namespace

class QuillmarchRecorderAppTest : public QObject {
    Q_OBJECT

private:
    // The messenger and the clock are the caller's. Each case declares them before the root, so
    // they outlive it.
    QuillmarchRecorderApp::Environment environment(HostMessenger &messenger, ManualClock &clock) {
        return {.host = messenger, .clock = clock, .makeKeychainStore = [] {
                    return std::make_unique<FakeKeychainStore>();
                }};
    }

private Q_SLOTS:
    // Qt Quick Controls takes its style only before the first QML that imports it is loaded, so it
    // is set once ahead of all cases.
    void initTestCase() { QQuickStyle::setStyle(QStringLiteral("Basic")); }

    void startUpShowsLoadingThenTheDashboard() {
        TemporaryDataHome home;
        HostMessenger messenger;
        FakeHost host(messenger);
        scriptIdleHost(host);
        // Replaces the immediate answer scripted above, so that start-up stays in Loading until
        // the gate is released.
        HostGate pendingLink =
            host.on(hostchannels::app, QStringLiteral("consumePendingAuthCallback")).gate();
        ManualClock clock;
        QuillmarchRecorderApp root(environment(messenger, clock));
        // Declared after the root and therefore destroyed first, so the QML never outlives the
        // object its "app" property points to.
        Window window(root);
        QVERIFY(window.root());
        QCOMPARE(window.root()->property("title").toString(), QStringLiteral("Quillmarch Recorder"));

        root.start();
        QTRY_VERIFY(pendingLink.reached());
        QCOMPARE(root.home(), QuillmarchRecorderApp::Home::Loading);
        // The controller is published only once start-up is through, not while it is still waiting
        // for the host.
        QVERIFY(!root.controller());
        pendingLink.release(QVariant());

        QTRY_COMPARE(root.home(), QuillmarchRecorderApp::Home::Dashboard);
        QVERIFY(root.controller());
        QVERIFY(!root.controller()->isBusy());
        // Signed out, no campaign, no recording: an idle clock and no caption.
        QTRY_COMPARE(textOf(window.root(), "stageClock"), QStringLiteral("00:00:00"));
        QObject *caption = window.root()->findChild<QObject *>(QStringLiteral("stageCaption"));
        QVERIFY(caption);
        QVERIFY(!caption->property("visible").toBool());

        // The button reaches the controller's command: the host is asked to open the sign-in address.
        QObject *signIn = window.root()->findChild<QObject *>(QStringLiteral("signInButton"));
        QVERIFY(signIn);
        QVERIFY(signIn->property("visible").toBool());
        // Emits the button's signal directly, so the case depends on neither the layout nor mouse
        // events.
        QVERIFY(QMetaObject::invokeMethod(signIn, "clicked"));
        QTRY_COMPARE(host.callsTo(hostchannels::app, QStringLiteral("openExternalUrl")).size(), 1);
        QVERIFY(host.callsTo(hostchannels::app, QStringLiteral("openExternalUrl"))
                    .first()
                    .argument(QStringLiteral("url"))
                    .toString()
                    .contains(QStringLiteral("/recordings/native-auth?platform=")));
        // Checked last so that it covers loading, the change of screen and the click together.
        QVERIFY2(window.warnings.isEmpty(), qPrintable(window.warnings.join(QLatin1Char('\n'))));
    }

    // An empty error column means that the exact wording is not compared, only that there is some
    // message.
    void failingStartUpShowsTheFailureScreen_data() {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<Arrangement>("arrange");
        QTest::addColumn<QString>("error");

        // A folder where the database file belongs: the database cannot open.
        QTest::newRow("database cannot open")
            << QString() << Arrangement([](const TemporaryDataHome &home, FakeHost &) {
                   // mkpath also creates the missing parents, so the support folder need not exist
                   // yet.
                   QVERIFY(QDir().mkpath(
                       QDir(home.supportDirectory()).filePath(QStringLiteral("quillmarch_recorder.db"))));
               })
            << QString();
        QTest::newRow("updater refuses its configuration")
            << QStringLiteral("macos") << Arrangement([](const TemporaryDataHome &, FakeHost &host) {
                   // The code and the message given here come back joined in the expected text:
                   // "updater_failed" and "Sparkle is busy" become "Platform error updater_failed:
                   // Sparkle is busy".
                   host.on(hostchannels::updater, QStringLiteral("configure"))
                       .fail(QStringLiteral("updater_failed"), QStringLiteral("Sparkle is busy"));
               })
            << QStringLiteral("Platform error updater_failed: Sparkle is busy");
    }

    void failingStartUpShowsTheFailureScreen() {
        QFETCH(QString, platform);
        QFETCH(Arrangement, arrange);
        QFETCH(QString, error);
        if (platform == QLatin1String("macos") && DesktopUpdateUrls::fromBuild().macStableFeedUrl.isEmpty())
            QSKIP("This build has no download host, so the macOS updater is never configured.");
        TemporaryDataHome home;
        HostMessenger messenger;
        FakeHost host(messenger);
        scriptIdleHost(host);
        // Runs after the idle script, so that its failure is the answer that counts, and before
        // start(), so that the obstacle is in place in time.
        arrange(home, host);
        ManualClock clock;
        QuillmarchRecorderApp::Environment env = environment(messenger, clock);
        env.platform = platform;
        QuillmarchRecorderApp root(env);
        Window window(root);
        QSignalSpy homes(&root, &QuillmarchRecorderApp::homeChanged);
        root.start();

        QTRY_COMPARE(root.home(), QuillmarchRecorderApp::Home::StartupFailure);
        // One change means that start-up went straight from Loading to the failure, without
        // showing the dashboard in between.
        QCOMPARE(homes.size(), 1);
        QVERIFY(!root.controller());
        QVERIFY(!root.bootstrapError().isEmpty());
        if (!error.isEmpty())
            QCOMPARE(root.bootstrapError(), error);
        QTRY_COMPARE(textOf(window.root(), "startupErrorText"), root.bootstrapError());
        // findChild also finds hidden objects, so null means the dashboard's text does not exist
        // at all rather than being invisible.
        QVERIFY(window.root()->findChild<QObject *>(QStringLiteral("campaignText")) == nullptr);
        QVERIFY2(window.warnings.isEmpty(), qPrintable(window.warnings.join(QLatin1Char('\n'))));
    }

    void rootRemovedWhileStartingDisposesTheController() {
        TemporaryDataHome home;
        HostMessenger messenger;
        FakeHost host(messenger);
        scriptIdleHost(host);
        HostGate pendingLink =
            host.on(hostchannels::app, QStringLiteral("consumePendingAuthCallback")).gate();
        ManualClock clock;
        // On the heap, so that the case can delete it in the middle of start-up.
        auto *root = new QuillmarchRecorderApp(environment(messenger, clock));
        // Becomes null by itself when the controller is destroyed, which lets the case watch its
        // end without owning it.
        QPointer<RecorderController> built;
        // The signal is the way to get at the controller this early, as controller() is still null
        // while start-up waits at the gate.
        QObject::connect(root, &QuillmarchRecorderApp::controllerBuilt,
                         [&built](RecorderController *controller) { built = controller; });
        root->start();
        QTRY_VERIFY(pendingLink.reached());
        QVERIFY(built);

        delete root;
        // Start-up is still suspended at the gate with the controller in use, so deleting the root
        // must not take the controller along.
        QVERIFY(built);
        QVERIFY(!built->isDisposed());
        // Start-up finishes on its own, disposes the controller it made and lets go of the services.
        pendingLink.release(QVariant());
        QTRY_VERIFY(built.isNull());
        // The host may go on sending; nobody listens any more.
        host.emitEvent(hostchannels::appEvents,
                       QVariantMap{{QStringLiteral("url"),
                                    QStringLiteral("quillmarch-recorder://launch?campaignId=x")}});
        // Anything the event set going is queued before this mark, so it has run once the mark has.
        QObject mark;
        bool reached = false;
        // Qt delivers events posted to one thread in the order of posting when their priority is
        // equal, so the mark cannot overtake earlier ones.
        QMetaObject::invokeMethod(
            &mark, [&reached] { reached = true; }, Qt::QueuedConnection);
        QTRY_VERIFY(reached);
    }
};

// Loading a QML window needs a GUI application, so the guiless main would not do.
QTEST_MAIN(QuillmarchRecorderAppTest)
#include "test_quillmarch_recorder_app.moc"
