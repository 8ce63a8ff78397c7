// The entry point: reads the command line, registers the native host's plug-ins, then runs the
// recorder's window until the event loop ends.

#include "app/app_info.h"
#include "app/display_check.h"
#include "app/orderly_exit.h"
#include "app/plugin_registration.h"
#include "app/quillmarch_recorder_app.h"
#include "app/scene_graph.h"
#include "app/window_visibility.h"
#include "controllers/recorder_controller.h"
#include "platform/app_paths.h"
#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/console.h"
#include "platform/data_folder_lock.h"
#include "platform/descriptor_limit.h"
#include "platform/host_messenger.h"
#include "platform/http_file_upload.h"
#include "platform/termination_signals.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QLocale>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlError>
#include <QQuickStyle>
#include <QTimer>
#include <QWindow>

#ifdef QUILLMARCH_WITH_LINUX_HOST
#include "linux_host/app_links.h"
#include "linux_host/control_client.h"
#include "linux_host/desktop_integration.h"
#include "linux_host/linux_host.h"
#include "linux_host/single_instance.h"
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace quillmarch;
using namespace std::chrono_literals;

namespace {

// Under --self-test the window is loaded as usual and the program ends once start-up has settled. It fails
// when the QML cannot be loaded or reports a warning, and when start-up fails or does not settle in time.
void runSelfTest(QGuiApplication &application, QQmlApplicationEngine &engine, QuillmarchRecorderApp &root) {
    auto warned = std::make_shared<bool>(false);
    QObject::connect(
        &engine, &QQmlApplicationEngine::warnings, &application, [warned](const QList<QQmlError> &warnings) {
            for (const QQmlError &warning : warnings)
                printConsoleLine(QStringLiteral("self-test: QML warning: ") + warning.toString());
            *warned = true;
        });
    auto finish = [&application, &root, warned]() {
        const QuillmarchRecorderApp::Home home = root.home();
        if (home == QuillmarchRecorderApp::Home::Loading)
            printConsoleLine(QStringLiteral("self-test: start-up did not finish in time"));
        if (home == QuillmarchRecorderApp::Home::StartupFailure)
            printConsoleLine(QStringLiteral("self-test: start-up failed: ") + root.bootstrapError());
        const bool passed = home == QuillmarchRecorderApp::Home::Dashboard && !*warned;
        printConsoleLine(passed ? QStringLiteral("self-test: passed") : QStringLiteral("self-test: failed"));
        application.exit(passed ? 0 : 1);
    };
    // Give the dashboard a moment to build once start-up is over, so that its warnings count too.
    QObject::connect(&root, &QuillmarchRecorderApp::homeChanged, &application,
                     [&application, finish]() { QTimer::singleShot(500ms, &application, finish); });
    QTimer::singleShot(30s, &application, finish);
}

} // namespace

int main(int argc, char *argv[]) {
    // The application object may drop its own options from argv; these still point at every argument in
    // the process's argument area.
    const std::vector<char *> originalArguments(argv, argv + argc);

    QGuiApplication::setOrganizationName(QStringLiteral("Quillmarch"));
    QGuiApplication::setApplicationName(QStringLiteral("Quillmarch Recorder"));
    QGuiApplication::setApplicationVersion(applicationVersionText());

    // Read before the window system is reached, so that --help and --version work without a display.
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Records a tabletop session and hands it to Quillmarch as a chapter of its campaign."));
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Show this help and quit."));
    const QCommandLineOption versionOption({QStringLiteral("v"), QStringLiteral("version")},
                                           QStringLiteral("Show the version and quit."));
    parser.addOption(helpOption);
    parser.addOption(versionOption);
    parser.addPositionalArgument(
        QStringLiteral("link"),
        QStringLiteral("A quillmarch-recorder link to open: a browser sign-in callback "
                       "or a launch link naming a campaign."),
        QStringLiteral("[link]"));
    const QCommandLineOption selfTestOption(
        QStringLiteral("self-test"),
        QStringLiteral("Load the window (offscreen when there is no display), wait for start-up, then quit: "
                       "0 when both went well, 1 otherwise. Reaches no running recorder."));
    parser.addOption(selfTestOption);
#ifdef QUILLMARCH_WITH_LINUX_HOST
    linux_host::addControlOptions(parser);
#endif

    QStringList arguments;
    for (int index = 0; index < argc; ++index)
        arguments.append(QString::fromLocal8Bit(argv[index]));
    // Without an application object the parser cannot name the program itself.
    const QString helpText = parser.helpText().replace(QStringLiteral("<executable_name>"),
                                                       QFileInfo(arguments.value(0)).fileName());
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "%s\n\n%s", qUtf8Printable(parser.errorText()), qUtf8Printable(helpText));
        return 1;
    }
    if (parser.isSet(helpOption)) {
        std::fputs(qUtf8Printable(helpText), stdout);
        return 0;
    }
    if (parser.isSet(versionOption)) {
        std::printf("%s %s\n", qUtf8Printable(QGuiApplication::applicationName()),
                    qUtf8Printable(QGuiApplication::applicationVersion()));
        return 0;
    }
    if (parser.positionalArguments().size() > 1) {
        std::fprintf(stderr, "Give at most one link.\n\n%s", qUtf8Printable(helpText));
        return 1;
    }
    const bool selfTest = parser.isSet(selfTestOption);
#ifdef QUILLMARCH_WITH_LINUX_HOST
    // A command for the recorder that is running: sent over its socket, never starting one.
    if (const QStringList commands = linux_host::requestedControlCommands(parser); !commands.isEmpty()) {
        if (commands.size() > 1 || !parser.positionalArguments().isEmpty() || selfTest) {
            std::fprintf(stderr, "Give one command and nothing else.\n\n%s", qUtf8Printable(helpText));
            return 1;
        }
        QCoreApplication client(argc, argv);
        return linux_host::runControlCommand(commands.first());
    }
#endif
    if (!hasDisplay()) {
        if (selfTest) {
            useOffscreenPlatform();
        } else {
#ifdef QUILLMARCH_WITH_LINUX_HOST
            // A sign-in link pasted into a terminal still reaches a recorder that runs on a virtual display.
            if (const QString link = linux_host::launchLinkFrom(arguments); !link.isEmpty()) {
                QCoreApplication client(argc, argv);
                if (linux_host::SingleInstance().handOff(link))
                    return 0;
            }
#endif
            std::fprintf(stderr,
                         "Quillmarch Recorder needs a display for its window and found none (DISPLAY and "
                         "WAYLAND_DISPLAY are unset); on a machine without one, run it as: xvfb-run -a %s\n",
                         qUtf8Printable(QFileInfo(arguments.value(0)).fileName()));
            return 1;
        }
    }

    // Descriptors to spare for sealing segments and joining them whatever else holds some (a flood of
    // connections on the instance socket, many open segments): the soft limit goes up to the hard one.
    raiseDescriptorLimit();
    // Before any thread of ours exists: libcurl's process-wide set-up is not safe to race.
    HttpFileUpload::initializeLibrary();
    QGuiApplication application(argc, argv);
    application.setWindowIcon(QIcon(QStringLiteral(":/assets/branding/quillmarch-icon.png")));
    // As early as the event loop can take them, so that a logout during start-up also ends in order.
    TerminationSignals terminationSignals;
    // Every text of the recorder is English; dates and numbers follow the United States' conventions.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    // The native host registers its channels here, before anything asks for them; each registration is
    // guarded on its own, so a machine without working capture still gets links and URL opening.
    HostMessenger host;
#ifdef QUILLMARCH_WITH_LINUX_HOST
    // One recorder per user session: a second start hands its link to the first and ends. A self-test
    // stands alone, so that it never hands anything to a recorder the user is running.
    std::unique_ptr<linux_host::SingleInstance> instance;
    if (!selfTest) {
        instance = std::make_unique<linux_host::SingleInstance>();
        const QString launchLink = linux_host::launchLinkFrom(application.arguments());
        if (instance->claim(launchLink) == linux_host::SingleInstance::Claim::HandedOff)
            return 0;
    }
    linux_host::LinuxHost nativeHost(host, application.arguments(), instance.get());
    // The link is read and kept where it is needed; its token must not stay readable by every local user
    // in this process's command line.
    for (char *argument : originalArguments) {
        if (linux_host::isAppLink(QString::fromLocal8Bit(argument)))
            overwriteArgument(argument, std::strlen(linux_host::appLinkScheme) + 1);
    }
#endif
    // Two recorders on one data folder would upload the same recordings twice. Another session's recorder
    // cannot be reached through the socket above, so the data folder itself is locked for the life of the
    // process. A restarted recorder waits here a moment for the one that started it to end.
    DataFolderLock dataFolderLock(applicationSupportPath(QStringLiteral("quillmarch_recorder.lock")));
    switch (dataFolderLock.acquire(std::chrono::seconds(5))) {
    case DataFolderLock::Result::acquired:
        break;
    case DataFolderLock::Result::heldElsewhere:
        std::fprintf(stderr,
                     "Quillmarch Recorder is already running on this data folder (%s) in another session; "
                     "this copy exits.\n",
                     qUtf8Printable(applicationSupportDirectory()));
        return 3;
    case DataFolderLock::Result::unusable:
        // Not another copy: a folder, another user's file or a read-only folder where the lock belongs.
        std::fprintf(stderr, "%s Quillmarch Recorder exits.\n", qUtf8Printable(dataFolderLock.problem()));
        return 4;
    }
#ifdef QUILLMARCH_WITH_LINUX_HOST
    registerPlugins({
        {QStringLiteral("Linux app channel"), [&nativeHost] { nativeHost.registerAppChannel(); }},
        {QStringLiteral("Linux native recorder"), [&nativeHost] { nativeHost.registerRecorderChannel(); }},
    });
#else
    // Without a native host there is nothing to register: the bridges answer as on a platform whose host
    // lacks the channels (no capture, no links).
    registerPlugins({});
#endif

    QQuickStyle::setStyle(QStringLiteral("Basic"));
    chooseSceneGraph();
    SystemClock clock;
    QuillmarchRecorderApp root({.host = host, .clock = clock, .makeKeychainStore = {}});
#ifdef QUILLMARCH_WITH_LINUX_HOST
    // Commands from the command line, and desktop notifications of uploads that end in the background.
    linux_host::DesktopIntegration desktop(root, instance.get());
#endif

    QQmlApplicationEngine engine;
    QuillmarchRecorderApp::prepareEngine(engine);
    engine.setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(&root)}});
    if (selfTest)
        runSelfTest(application, engine, root);
    // The controller as soon as it is built, which is during start().
    QPointer<RecorderController> controller;
    QObject::connect(&root, &QuillmarchRecorderApp::controllerBuilt, &root,
                     [&controller](RecorderController *built) { controller = built; });
    // Started before the window loads: its first steps (opening and reading a long history) run on the
    // database's worker while the window's QML is compiled here.
    root.start();
    engine.load(QuillmarchRecorderApp::mainQmlUrl());
    if (engine.rootObjects().isEmpty()) {
        printConsoleLine(QStringLiteral("Quillmarch Recorder could not load its window"));
        return 1;
    }
    // While the window cannot be seen, nothing wakes the machine to draw the clock and the level meter.
    WindowVisibility windowVisibility(qobject_cast<QWindow *>(engine.rootObjects().constFirst()));
    const auto tellController = [&controller, &windowVisibility] {
        if (controller)
            controller->setWindowShown(windowVisibility.isShown());
    };
    QObject::connect(&windowVisibility, &WindowVisibility::shownChanged, &windowVisibility, tellController);
    tellController();
    OrderlyExit orderlyExit({.controller = [&root] { return root.controller(); }, .exit = {}});
    QObject::connect(&terminationSignals, &TerminationSignals::received, &orderlyExit, &OrderlyExit::begin);
    return application.exec();
}
