// quillmarch-dashboard-gallery FOLDER: renders every named state of the dashboard to a PNG file in FOLDER,
// with the software renderer, over a real controller on the fake host (signed in against a stand-in
// service it starts). For a person to look at; not a test.

#include "app/quillmarch_recorder_app.h"
#include "controllers/recorder_controller.h"
#include "support/coro.h"
#include "support/dashboard_fixture.h"

#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>

#include <cstdio>
#include <functional>
#include <memory>

using namespace quillmarch;
using namespace quillmarch::testing;

namespace {

// Borrows the engine and the fixture by reference, so both must outlive it; main declares them
// first. Taking a picture has two halves: signedIn, signedOut or recording brings the fixture's
// controller to a state, then shoot puts a new window and screen on that controller. Nothing done
// to a screen carries over to the next picture, while changes to a controller last as long as it
// is reused.
class Gallery {
public:
    Gallery(QQmlEngine &engine, DashboardFixture &fixture, QString folder)
        : m_engine(engine)
        , m_fixture(fixture)
        , m_folder(std::move(folder)) {}

    // Shows a fresh screen on the controller, lets `arrange` put it in a state, then saves the picture.
    void shoot(const QString &name, RecorderController *controller,
               const std::function<void(QQuickItem &screen)> &arrange = {}) {
        // Window and screen are local to the call, so dialogs, toasts and property overrides made
        // by `arrange` end with it.
        QQuickWindow window;
        window.resize(1100, 760);
        window.setColor(QColor(0x05, 0x05, 0x05));
        QQmlComponent component(&m_engine);
        component.setData("import QtQuick\nimport Quillmarch.Recorder\nRecorderDashboardScreen {}", QUrl());
        // The controller goes in as an initial property, so it is set before the screen completes
        // and its bindings need not cope with a missing controller first.
        std::unique_ptr<QObject> made(component.createWithInitialProperties(
            {{QStringLiteral("controller"), QVariant::fromValue(controller)}}));
        // A component that failed to load gives a null object, and the cast passes null through,
        // so this one check covers both that and a root that is no item. The picture is skipped
        // and the run goes on with the next.
        auto *screen = qobject_cast<QQuickItem *>(made.get());
        if (!screen) {
            std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
            return;
        }
        // This sets only the visual parent; `made` still owns the screen.
        screen->setParentItem(window.contentItem());
        // The size is copied once, not bound to the window. An `arrange` that resizes the window
        // has to resize the screen too.
        screen->setSize(window.size());
        window.show();
        // Runs the event loop so the window is shown and laid out before `arrange` acts on it.
        QTest::qWait(100);
        // An empty function tests false, so callers that leave out `arrange` get the screen as the
        // controller alone makes it.
        if (arrange)
            arrange(*screen);
        // Animations (200 ms) and toasts (deferred a pass) settle before the picture.
        QTest::qWait(450);
        const QString path = QDir(m_folder).filePath(name + QStringLiteral(".png"));
        // save picks PNG from the file suffix and returns false on failure. Written paths go to
        // stdout and failures to stderr, so stdout lists just the pictures that exist.
        if (!window.grabWindow().save(path))
            std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        else
            std::printf("%s\n", qPrintable(path));
        made.reset();
    }

    // Searches the whole object tree below the screen by objectName, so the names used here must
    // match those set in the QML. The result is null when nothing matches.
    static QObject *child(QQuickItem &screen, const char *name) {
        return screen.findChild<QObject *>(QString::fromLatin1(name));
    }

    RecorderController *signedIn() { return qobject_cast<RecorderController *>(m_fixture.start(true)); }
    RecorderController *signedOut() { return qobject_cast<RecorderController *>(m_fixture.start(false)); }

    // Waits for the start to finish before moving the clock, so that the added time counts as
    // recorded time. The level comes last, and the short wait lets the controller take it in
    // before a screen is built.
    RecorderController *recording(double level) {
        RecorderController *controller = signedIn();
        await(controller->startRecording(CaptureMode::micOnly));
        // In milliseconds: 3,600,000 + 120,000 + 3,000 = 3,723,000, which is 1 h 2 min 3 s. Hours,
        // minutes and seconds all differ, so a swapped field in the timer would show.
        m_fixture.advanceClock(1 * 3600'000 + 2 * 60'000 + 3'000);
        m_fixture.emitLevel(level);
        QTest::qWait(50);
        return controller;
    }

private:
    QQmlEngine &m_engine;
    DashboardFixture &m_fixture;
    QString m_folder;
};

// Reads the controller back from the property that shoot set, which lets the `arrange` functions
// work from the screen alone without capturing a controller.
void setMode(QQuickItem &screen, CaptureMode mode) {
    screen.property("controller").value<RecorderController *>()->selectCaptureMode(mode);
}

} // namespace

int main(int argc, char *argv[]) {
    // Has to come before the first window is created, because the scene graph picks its backend
    // then.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication application(argc, argv);
    // The program name counts as an argument, so two means exactly one folder.
    if (application.arguments().size() != 2) {
        std::fprintf(stderr, "usage: quillmarch-dashboard-gallery FOLDER\n");
        return 1;
    }
    const QString folder = application.arguments().at(1);
    // Creates missing parent folders too, and does nothing to a folder that is already there.
    QDir().mkpath(folder);
    // The style must be chosen before any QML that imports Qt Quick Controls is loaded; a later
    // call has no effect.
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    // Declared before the fixture and the gallery so that it is destroyed after both.
    QQmlEngine engine;
    DashboardFixture fixture;
    // Qt Quick Test would call this hook on its setup object. No test runner is at work here, so
    // main calls it, before the first component is created.
    fixture.qmlEngineAvailable(&engine);
    Gallery gallery(engine, fixture, folder);

    gallery.shoot(QStringLiteral("01-signed-out"), gallery.signedOut());
    {
        RecorderController *controller = gallery.signedOut();
        // Set before sign-in begins, since the browser is opened in the course of it.
        fixture.failOpeningUrls(
            QStringLiteral("No application could open http://127.0.0.1:47615/recordings/native-auth."));
        await(controller->beginBrowserSignInAsync());
        gallery.shoot(QStringLiteral("01-signed-out-no-browser"), controller);
    }
    gallery.shoot(QStringLiteral("02-ready"), gallery.signedIn());
    gallery.shoot(QStringLiteral("03-ready-app-audio-no-apps"), gallery.signedIn(),
                  [](QQuickItem &screen) { setMode(screen, CaptureMode::micPlusAppAudio); });
    {
        RecorderController *controller = gallery.signedIn();
        // The answer is in place before the screen exists, and so before `arrange` selects the
        // mode that this picture is about.
        fixture.answerPreflight(
            {{QStringLiteral("ready"), false},
             {QStringLiteral("reason"),
              QStringLiteral("The sound server is not running, so nothing can be recorded. "
                             "Start it, or sign out of the desktop and in again, and try "
                             "again.")}});
        gallery.shoot(QStringLiteral("03-ready-app-audio-no-sound-server"), controller,
                      [](QQuickItem &screen) { setMode(screen, CaptureMode::micPlusAppAudio); });
    }
    // The permission prompt where the system grants screen recording: two buttons side by side.
    for (const char *platform : {"macos", "windows"}) {
        gallery.shoot(QStringLiteral("03-ready-app-audio-no-apps-") + QString::fromLatin1(platform),
                      gallery.signedIn(), [platform](QQuickItem &screen) {
                          setMode(screen, CaptureMode::micPlusAppAudio);
                          // Overrides the platform on this one prompt, after the mode is selected.
                          // The controller and later pictures keep the real platform, and without
                          // a prompt the picture is taken unchanged.
                          if (QObject *prompt = Gallery::child(screen, "permissionPrompt"))
                              prompt->setProperty("platform", QString::fromLatin1(platform));
                      });
    }
    {
        RecorderController *controller = gallery.signedIn();
        // The list is filled before the mode is selected in `arrange`; the pictures numbered 03
        // select the same mode without one.
        fixture.listSources({QVariantMap{{QStringLiteral("id"), QStringLiteral("app-1")},
                                         {QStringLiteral("displayName"), QStringLiteral("Tavern Music")}},
                             QVariantMap{{QStringLiteral("id"), QStringLiteral("app-2")},
                                         {QStringLiteral("displayName"), QStringLiteral("Voice Chat")}}});
        gallery.shoot(QStringLiteral("04-ready-app-audio-with-apps"), controller,
                      [](QQuickItem &screen) { setMode(screen, CaptureMode::micPlusAppAudio); });
    }
    gallery.shoot(QStringLiteral("05-recording-level-0.5"), gallery.recording(0.5));
    gallery.shoot(QStringLiteral("06-recording-level-0.9"), gallery.recording(0.9));
    {
        RecorderController *controller = gallery.recording(0.35);
        // Awaited so that the pause is complete, not under way, when the screen is built.
        await(controller->pauseRecordingAsync());
        gallery.shoot(QStringLiteral("07-paused"), controller);
    }
    {
        RecorderController *controller = gallery.recording(0.2);
        fixture.emitInterrupted();
        QTest::qWait(100);
        gallery.shoot(QStringLiteral("08-interrupted"), controller);
    }
    // What the recorder says about the microphone, and after a gap in capture, while it records.
    for (const char *event : {"microphone_silent", "microphone_muted", "capture_resumed"}) {
        // A new recording for each event keeps one notice from showing in the next picture.
        RecorderController *controller = gallery.recording(0.0);
        fixture.emitRecorderEvent(QString::fromLatin1(event));
        QTest::qWait(100);
        // Underscores become hyphens to match the other file names: "microphone_silent" gives
        // 08-recording-microphone-silent.png.
        gallery.shoot(QStringLiteral("08-recording-") + QString::fromLatin1(event).replace(u'_', u'-'),
                      controller);
    }
    {
        RecorderController *controller = gallery.recording(0.4);
        await(controller->stopRecordingAsync());
        gallery.shoot(QStringLiteral("09-finished"), controller);
        // Reuses the stopped recording from the picture before. The dialog is only opened and
        // never answered, so nothing is discarded.
        gallery.shoot(QStringLiteral("10-discard-dialog"), controller, [](QQuickItem &screen) {
            QMetaObject::invokeMethod(Gallery::child(screen, "discardDialog"), "open");
        });
    }
    {
        RecorderController *controller = gallery.signedIn();
        // The hold must be set before the start, which then stays waiting on its preflight and
        // keeps the controller busy for the picture.
        fixture.holdNext(QStringLiteral("runPreflight"));
        // Not awaited: the start cannot finish until the release below, so waiting for it here
        // would never end.
        controller->startRecording(CaptureMode::micOnly);
        gallery.shoot(QStringLiteral("11-busy"), controller);
        fixture.release(QVariantMap{{QStringLiteral("ready"), true}});
        // The start runs to its end before its controller is let go.
        while (controller->isBusy())
            QTest::qWait(20);
    }
    // The order matters: the index of an entry is the tone number handed to showToast, from 0 for
    // neutral to 4 for error. Moving a line would give its text and file name another tone.
    const QList<std::pair<const char *, const char *>> toasts = {
        {"neutral", "Nothing new to report."},
        {"info", "Finish sign in in your browser. Quillmarch Recorder will return here automatically."},
        {"success", "Chapter uploaded."},
        {"warning", "Less than 2 GB of disk space is left for recordings."},
        {"error", "Quillmarch API request failed with HTTP 503."},
    };
    for (int tone = 0; tone < toasts.size(); ++tone) {
        gallery.shoot(QStringLiteral("12-toast-") + QString::fromLatin1(toasts[tone].first),
                      gallery.signedIn(), [&toasts, tone](QQuickItem &screen) {
                          // Untyped parameters of a QML function are QVariant to C++, and
                          // invokeMethod matches on the exact type, so the text and the number are
                          // both passed as QVariant.
                          QMetaObject::invokeMethod(&screen, "showToast",
                                                    Q_ARG(QVariant, QString::fromUtf8(toasts[tone].second)),
                                                    Q_ARG(QVariant, tone));
                      });
    }
    // Calls the close handler directly instead of closing the window, which therefore stays up to
    // be pictured. The returned value is received to match the QML function's signature and is not
    // used.
    gallery.shoot(QStringLiteral("13-close-while-recording"), gallery.recording(0.5), [](QQuickItem &screen) {
        QVariant asked;
        QMetaObject::invokeMethod(&screen, "interceptClose", Q_RETURN_ARG(QVariant, asked));
    });
    {
        // Earlier recordings fill the tray under the stage.
        RecorderController *controller = qobject_cast<RecorderController *>(fixture.prepare(true));
        // Stored recordings go in between prepare and beginBootstrap, so that start-up finds them.
        // The loop below keeps the event loop running until start-up is done.
        fixture.seed(QStringLiteral("rec-uploaded"), QStringLiteral("PROCESSING"), 90);
        fixture.seed(QStringLiteral("rec-waiting"), QStringLiteral("WAITING_FOR_NETWORK"), 30);
        fixture.beginBootstrap();
        while (!fixture.bootstrapped())
            QTest::qWait(20);
        gallery.shoot(QStringLiteral("14-ready-with-tray"), controller);
    }
    gallery.shoot(QStringLiteral("15-narrow-window-scrolls"), gallery.recording(0.6), [](QQuickItem &screen) {
        // Smaller than the content was laid out for at 1100 by 760. Window and screen are resized
        // together because neither follows the other.
        screen.window()->resize(760, 480);
        screen.setSize(QSizeF(760, 480));
    });
    {
        // One row of every status a stored recording keeps through start-up (the uploading one follows), the
        // tray let out to its full length.
        RecorderController *controller = qobject_cast<RecorderController *>(fixture.prepare(false));
        // Those a recording can be in while it is not the active one.
        const QStringList statuses = {QStringLiteral("READY"),
                                      QStringLiteral("WAITING_FOR_NETWORK"),
                                      QStringLiteral("PREPARING_UPLOAD"),
                                      QStringLiteral("UPLOAD_QUEUED"),
                                      QStringLiteral("PROCESSING"),
                                      QStringLiteral("COMPLETE"),
                                      QStringLiteral("FAILED_RECOVERABLE"),
                                      QStringLiteral("FAILED_FATAL")};
        for (int i = 0; i < statuses.size(); ++i) {
            QVariantMap options;
            // Only these two statuses get a chapter id, numbered by their place in the list:
            // PROCESSING is "chapter-4" and COMPLETE "chapter-5".
            if (statuses[i] == QLatin1String("PROCESSING") || statuses[i] == QLatin1String("COMPLETE"))
                options.insert(QStringLiteral("chapterId"), QStringLiteral("chapter-%1").arg(i));
            // The number differs for each row, from 10 for the first to 10 + 7 * 7 = 59 for the
            // eighth.
            fixture.seed(QStringLiteral("rec-") + statuses[i].toLower(), statuses[i], 10 + 7 * i, options);
        }
        fixture.beginBootstrap();
        while (!fixture.bootstrapped())
            QTest::qWait(20);
        gallery.shoot(QStringLiteral("16-tray-every-status"), controller, [](QQuickItem &screen) {
            screen.window()->resize(1100, 900);
            screen.setSize(QSizeF(1100, 900));
            // More than the 900 of the window, so this limit no longer cuts the tray short.
            Gallery::child(screen, "bottomTray")->setProperty("maximumHeight", 1000);
        });
    }
    {
        RecorderController *controller = qobject_cast<RecorderController *>(fixture.prepare(false));
        fixture.seed(QStringLiteral("rec-sending"), QStringLiteral("UPLOADING"), 5);
        fixture.seed(QStringLiteral("rec-earlier"), QStringLiteral("COMPLETE"), 60,
                     {{QStringLiteral("chapterId"), QStringLiteral("chapter-1")}});
        fixture.beginBootstrap();
        while (!fixture.bootstrapped())
            QTest::qWait(20);
        // Reported after start-up, when the seeded recording has been loaded, and under the same
        // id. 40 of 100 makes the 40 percent in the file name.
        fixture.reportUploadProgress(QStringLiteral("rec-sending"), 40, 100);
        gallery.shoot(QStringLiteral("17-tray-uploading-40-percent"), controller);
    }
    const auto openUpdates = [](QQuickItem &screen) {
        QMetaObject::invokeMethod(Gallery::child(screen, "updatesDialog"), "open");
    };
    // Here the platform is given to the fixture at the start, so the controller itself runs with
    // it, unlike the permission prompt above where only one QML property changes.
    for (const char *platform : {"macos", "windows", "linux"}) {
        gallery.shoot(
            QStringLiteral("18-updates-") + QString::fromLatin1(platform),
            qobject_cast<RecorderController *>(fixture.startWithUpdates(QString::fromLatin1(platform))),
            openUpdates);
    }
    {
        RecorderController *controller =
            qobject_cast<RecorderController *>(fixture.startWithUpdates(QStringLiteral("macos")));
        // The recording has to be running before the update is announced, as that is the state
        // shown. Both fields carry the same version: the available update is the one put off.
        await(controller->startRecording(CaptureMode::micOnly));
        fixture.emitUpdaterStatus({{QStringLiteral("availableVersion"), QStringLiteral("1.5.0")},
                                   {QStringLiteral("deferredUpdateVersion"), QStringLiteral("1.5.0")}});
        QTest::qWait(50);
        gallery.shoot(QStringLiteral("19-updates-deferred-while-recording"), controller, openUpdates);
    }
    {
        RecorderController *controller =
            qobject_cast<RecorderController *>(fixture.startWithUpdates(QStringLiteral("macos")));
        // Held as for the busy picture: the check is left unanswered while the dialog is pictured,
        // then released so that the call does not stay open.
        fixture.holdNext(QStringLiteral("checkForUpdates"));
        controller->checkForUpdates();
        gallery.shoot(QStringLiteral("20-updates-checking"), controller, openUpdates);
        fixture.release(QVariantMap{});
    }
    {
        RecorderController *controller = qobject_cast<RecorderController *>(fixture.prepare(true));
        // 50 shifted left by 30 is 50 GiB, or 53,687,091,200 bytes. The shift is done in 64 bits
        // because the result does not fit in 32.
        fixture.reportFreeBytes(qint64(50) << 30);
        fixture.offerInputDevices(
            {QVariantMap{{QStringLiteral("id"), QStringLiteral("alsa_input.pci-0000_00_1f.3.analog-stereo")},
                         {QStringLiteral("description"), QStringLiteral("Built-in Audio Analog Stereo")}},
             QVariantMap{{QStringLiteral("id"), QStringLiteral("alsa_input.usb-Blue_Yeti-00.analog-stereo")},
                         {QStringLiteral("description"), QStringLiteral("Yeti Stereo Microphone")}}});
        fixture.beginBootstrap();
        while (!fixture.bootstrapped())
            QTest::qWait(20);
        gallery.shoot(QStringLiteral("21-gear-menu-open"), controller, [](QQuickItem &screen) {
            QMetaObject::invokeMethod(Gallery::child(screen, "gearMenu"), "openMenu");
        });
        // Same controller but a new screen, so the menu opened for the previous picture is closed
        // again here.
        gallery.shoot(QStringLiteral("22-microphone-list-open"), controller, [](QQuickItem &screen) {
            QMetaObject::invokeMethod(Gallery::child(screen, "gearMenu"), "openMicrophones");
        });
    }
    // Called by hand for the same reason as qmlEngineAvailable, and while the engine still exists.
    fixture.cleanupTestCase();
    return 0;
}
