#include "app/quillmarch_recorder_app.h"

#include "app/app_info.h"
#include "app/recorder_services.h"
#include "controllers/recorder_controller.h"
#include "platform/clock.h"
#include "platform/detach.h"
#include "platform/host_messenger.h"
#include "services/keychain_store.h"
#include "theme/theme_fonts.h"

#include <QPointer>
#include <QQmlEngine>
#include <QTimer>

#include <exception>
#include <utility>

// Generated with the QML module; it registers the module's C++ types.
void qml_register_types_Quillmarch_Recorder();

namespace quillmarch {

namespace {
std::unique_ptr<KeychainStore> systemKeychainStore() {
    return std::make_unique<QtKeychainStore>();
}
} // namespace

// The keychain, every service, then the controller; destroyed in reverse order, so the controller goes
// before the services it uses.
struct QuillmarchRecorderApp::Services {
    Services(HostMessenger &host, const Clock &clock, std::unique_ptr<KeychainStore> keychainStore,
             QString appVersion, QString platform)
        : keychain(std::move(keychainStore))
        , services(host, clock, *keychain,
                   RecorderServices::Settings{.appVersion = std::move(appVersion),
                                              .platform = std::move(platform)})
        , controller(std::make_unique<RecorderController>(services.forController())) {
        // QML reads the controller through a property; it must never take it over.
        QQmlEngine::setObjectOwnership(controller.get(), QQmlEngine::CppOwnership);
    }

    std::unique_ptr<KeychainStore> keychain;
    RecorderServices services;
    std::unique_ptr<RecorderController> controller;
};

QuillmarchRecorderApp::QuillmarchRecorderApp(Environment environment, QObject *parent)
    : QObject(parent)
    , m_environment(std::move(environment)) {
    if (!m_environment.makeKeychainStore)
        m_environment.makeKeychainStore = systemKeychainStore;
}

QuillmarchRecorderApp::~QuillmarchRecorderApp() {
    if (m_services && !m_failed)
        m_services->controller->dispose();
}

void QuillmarchRecorderApp::prepareEngine(QQmlEngine &engine) {
    // The core is a static library: naming the module's registration function keeps it, and the
    // registration that runs with it, in every program that shows the window.
    [[maybe_unused]] void (*volatile registerTypes)() = &qml_register_types_Quillmarch_Recorder;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    registerThemeFonts();
}

QUrl QuillmarchRecorderApp::mainQmlUrl() {
    return QUrl(QStringLiteral("qrc:/qt/qml/Quillmarch/Recorder/app/qml/Main.qml"));
}

void QuillmarchRecorderApp::start() {
    if (m_started)
        return;
    m_started = true;
    // Runs on its own; it reports through homeChanged.
    detach(bootstrap(), QStringLiteral("Start-up"));
}

QuillmarchRecorderApp::Home QuillmarchRecorderApp::home() const {
    if (m_failed)
        return Home::StartupFailure;
    return m_services ? Home::Dashboard : Home::Loading;
}

RecorderController *QuillmarchRecorderApp::controller() const {
    return m_services && !m_failed ? m_services->controller.get() : nullptr;
}

QCoro::Task<void> QuillmarchRecorderApp::bootstrap() {
    QPointer<QuillmarchRecorderApp> self(this);
    // Held here until start-up ends, so that the services outlive a root that goes away meanwhile.
    std::shared_ptr<Services> services;
    std::exception_ptr failure;
    try {
        const QString appVersion = applicationVersionText();
        const QString platform =
            m_environment.platform.isEmpty() ? currentPlatformWord() : m_environment.platform;
        services = std::make_shared<Services>(m_environment.host, m_environment.clock,
                                              m_environment.makeKeychainStore(), appVersion, platform);
        Q_EMIT controllerBuilt(services->controller.get());
        co_await services->controller->bootstrap();
    } catch (...) {
        failure = std::current_exception();
    }

    if (!self) {
        // Nobody is left to show anything: a ready controller is disposed, a failure dropped. The services
        // go once the event loop is back, outside the frames that are finishing now.
        if (services && !failure)
            services->controller->dispose();
        QTimer::singleShot(0, [services = std::move(services)]() mutable { services.reset(); });
        co_return;
    }

    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &error) {
            m_bootstrapError = QString::fromUtf8(error.what());
        } catch (...) {
            m_bootstrapError = QStringLiteral("Unknown error");
        }
        m_failed = true;
        // Kept, not disposed: work the failed start-up left in flight may still reach these services.
        m_services = std::move(services);
    } else {
        m_services = std::move(services);
    }
    Q_EMIT homeChanged();
}

} // namespace quillmarch
