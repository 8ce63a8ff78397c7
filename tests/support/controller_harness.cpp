/*
 * Sets up a recorder controller on real services for a test and plays the host it talks to. A test
 * first stores a session and scripts the host's replies, then makes or bootstraps the controller,
 * which is created on first use and kept. Replies go in through method scripts and events through
 * the fake host's event channels; what happened is read back from the recorded calls, the session
 * store and the telemetry log. The controller works on the harness's own members, so it has to go
 * before they do.
 */
#include "support/controller_harness.h"

#include "platform/app_paths.h"
#include "services/host_channels.h"
#include "services/keychain_store.h"
#include "support/coro.h"

#include <QDir>
#include <QFile>

namespace quillmarch::testing {

Instant ControllerHarness::startInstant() {
    return parseInstant(QStringLiteral("2026-03-07T19:00:00Z"));
}

ControllerHarness::ControllerHarness(QString webApp)
    : ControllerHarness(std::move(webApp), platform(), DesktopUpdateUrls::fromBuild(), false) {}

ControllerHarness::ControllerHarness(QString webApp, const QString &updatePlatform,
                                     DesktopUpdateUrls updateUrls)
    : ControllerHarness(std::move(webApp), updatePlatform, std::move(updateUrls), true) {}

// The members are initialised in the order the header declares them, so services copies webApp
// before webAppBaseUrl moves it away. The update service exists inside services either way;
// withUpdates only decides whether the pointer to it is set.
ControllerHarness::ControllerHarness(QString webApp, const QString &updatePlatform,
                                     DesktopUpdateUrls updateUrls, bool withUpdates)
    : clock(startInstant())
    , services(messenger, clock, keychain,
               RecorderServices::Settings{.appVersion = appVersion(),
                                          .platform = platform(),
                                          .updatePlatform = updatePlatform,
                                          .webAppBaseUrl = webApp,
                                          .updateUrls = std::move(updateUrls)})
    , updateService(withUpdates ? &services.updateService : nullptr)
    , webAppBaseUrl(std::move(webApp)) {
    recorder(QStringLiteral("listAppAudioSources")).reply(QVariantList{});
    recorder(QStringLiteral("getStorageStatus")).reply(QVariantMap{});
    app(QStringLiteral("consumePendingAuthCallback")).reply(QVariant());
    app(QStringLiteral("openExternalUrl")).reply(QVariant());
    host.joinSegmentsOnAssembly();
}

// Disposes while the services are still alive: m_controller is declared last, so it is also the
// first member destroyed. After destroyController() there is nothing left to dispose.
ControllerHarness::~ControllerHarness() {
    if (m_controller)
        m_controller->dispose();
}

// Repeated calls return the same controller. After destroyController() the next call builds a new
// one on the same services, which lets a test play an app restart over kept data.
RecorderController &ControllerHarness::makeController() {
    if (!m_controller) {
        RecorderControllerServices given = services.forController();
        // Replaces whatever forController() filled in, so a harness made without updates hands the
        // controller a null service.
        given.updateService = updateService;
        m_controller = std::make_unique<RecorderController>(std::move(given));
    }
    return *m_controller;
}

// Only the making is skipped on a second call; bootstrap() is called and awaited each time.
RecorderController &ControllerHarness::bootstrapped() {
    RecorderController &made = makeController();
    await(made.bootstrap());
    return made;
}

// Writes the keychain entries directly, not through sessionStore, whereas storedSession() reads
// through the real store.
void ControllerHarness::storeSession(const AuthSession &session) {
    keychain.items().insert(SessionKeychainKeys::baseUrl, session.baseUrl);
    keychain.items().insert(SessionKeychainKeys::token, session.token);
    keychain.items().insert(SessionKeychainKeys::userId, session.userId);
    keychain.items().insert(SessionKeychainKeys::email, session.email);
}

std::optional<AuthSession> ControllerHarness::storedSession() {
    return await(sessionStore.read());
}

MethodScript &ControllerHarness::recorder(const QString &method) {
    return host.on(hostchannels::nativeRecorder, method);
}

MethodScript &ControllerHarness::app(const QString &method) {
    return host.on(hostchannels::app, method);
}

MethodScript &ControllerHarness::updater(const QString &method) {
    return host.on(hostchannels::updater, method);
}

void ControllerHarness::emitRecorderEvent(const QVariantMap &event) {
    host.emitEvent(hostchannels::nativeRecorderEvents, event);
}

void ControllerHarness::emitLink(const QString &link) {
    host.emitEvent(hostchannels::appEvents, QVariantMap{{QStringLiteral("url"), link}});
}

// Keeps the host's call order and repeats, and leaves out calls on other channels.
QStringList ControllerHarness::recorderCalls() const {
    QStringList methods;
    for (const HostCall &call : host.calls()) {
        if (call.channel == hostchannels::nativeRecorder)
            methods.append(call.method);
    }
    return methods;
}

QString ControllerHarness::recordingFolder(const QString &recordingId) const {
    return dataHome.supportDirectory() + QStringLiteral("/recordings/") + recordingId;
}

void ControllerHarness::scriptWorkingRecorder() {
    recorder(QStringLiteral("runPreflight")).reply(QVariantMap{{QStringLiteral("ready"), true}});
    for (const char *method : {"startRecording", "pauseRecording", "resumeRecording"})
        recorder(QString::fromLatin1(method)).reply(QVariant());
    // Like a real recorder, it confirms the stop with a "stopped" event before it answers.
    recorder(QStringLiteral("stopRecording")).handle([this](const QVariant &) {
        emitRecorderEvent(stoppedEvent());
        return QVariant();
    });
}

QStringList ControllerHarness::telemetryLines() const {
    QFile log(applicationSupportPath(QStringLiteral("diagnostics/telemetry.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    // Skipping empty parts drops the piece after a final line break: "a\nb\n" gives two lines, not
    // three. A log that can't be opened gives an empty list.
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QVariantMap levelEvent(double level) {
    return {{QStringLiteral("type"), QStringLiteral("level_changed")}, {QStringLiteral("level"), level}};
}

QVariantMap stoppedEvent() {
    return {{QStringLiteral("type"), QStringLiteral("stopped")}};
}

} // namespace quillmarch::testing
