#pragma once

#include "app/recorder_services.h"
#include "controllers/recorder_controller.h"
#include "models/auth_session.h"
#include "platform/host_messenger.h"
#include "platform/instant.h"
#include "services/app_bridge.h"
#include "services/desktop_update_bridge.h"
#include "services/desktop_update_service.h"
#include "services/native_recorder_bridge.h"
#include "services/quillmarch_api_client.h"
#include "services/recorder_settings_store.h"
#include "services/recording_assembly_service.h"
#include "services/recording_database.h"
#include "services/secure_session_store.h"
#include "services/telemetry_service.h"
#include "services/upload_queue_service.h"
#include "support/fake_host.h"
#include "support/fake_keychain_store.h"
#include "support/manual_clock.h"
#include "support/temporary_data_home.h"

#include <QString>
#include <QVariantMap>

#include <memory>

namespace quillmarch::testing {

// A RecorderController on real services in a fresh data home, talking to a FakeHost, a FakeKeychainStore
// and a ManualClock. The services are built by RecorderServices, as the composition root builds them. The
// host is scripted as an idle machine (no sources, empty storage status, no pending link) that joins segment
// files when asked to assemble them, until a test scripts it otherwise; the controller is made by
// makeController() so that a test can arrange the stored session and the host first.
class ControllerHarness {
public:
    // The platform word and version text the controller is given.
    static QString platform() { return QStringLiteral("linux"); }
    static QString appVersion() { return QStringLiteral("1.4.0+7"); }
    // 2026-03-07T19:00:00Z, the clock's start.
    static Instant startInstant();

    // Without a desktop update service for the controller.
    explicit ControllerHarness(QString webAppBaseUrl = QStringLiteral("https://app.quillmarch.com"));
    // With the desktop update service for the given platform word, on the given download host.
    ControllerHarness(QString webAppBaseUrl, const QString &updatePlatform,
                      DesktopUpdateUrls updateUrls = DesktopUpdateUrls::fromBuild());
    ~ControllerHarness();
    ControllerHarness(const ControllerHarness &) = delete;
    ControllerHarness &operator=(const ControllerHarness &) = delete;

    RecorderController &makeController();
    RecorderController &controller() { return *m_controller; }
    // Destroys the controller as it is, without disposing of it first; the services stay.
    void destroyController() { m_controller.reset(); }
    // makeController() if needed, then the controller's bootstrap, awaited.
    RecorderController &bootstrapped();

    // Puts a session into the keychain as a sign-in would have.
    void storeSession(const AuthSession &session);
    // The session as the store reads it now.
    std::optional<AuthSession> storedSession();

    // Host scripting shortcuts.
    MethodScript &recorder(const QString &method);
    MethodScript &app(const QString &method);
    // The desktop updater's methods; a gate here holds an update step while the test lets the controller go.
    MethodScript &updater(const QString &method);
    void emitRecorderEvent(const QVariantMap &event);
    void emitLink(const QString &link);
    QStringList recorderCalls() const;

    // The folder a recording's segment files go to in this data home, and that of the active recording.
    QString recordingFolder(const QString &recordingId) const;
    QString activeRecordingFolder() { return recordingFolder(controller().activeRecording()->id); }

    // Scripts the preflight to say ready and start, pause, resume and stop to succeed; the stop sends the
    // "stopped" event before it answers.
    void scriptWorkingRecorder();

    // Every line of the telemetry log so far.
    QStringList telemetryLines() const;

    TemporaryDataHome dataHome;
    HostMessenger messenger;
    FakeHost host{messenger};
    ManualClock clock;
    FakeKeychainStore keychain;
    RecorderServices services;
    // The services by name.
    RecordingDatabase &database = services.database;
    TelemetryService &telemetry = services.telemetry;
    NativeRecorderBridge &recorderBridge = services.recorderBridge;
    QuillmarchApiClient &apiClient = services.apiClient;
    UploadQueueService &uploadQueue = services.uploadQueue;
    SecureSessionStore &sessionStore = services.sessionStore;
    AppBridge &appBridge = services.appBridge;
    RecorderSettingsStore &settingsStore = services.settingsStore;
    // Null when the controller is made without it.
    DesktopUpdateService *const updateService;
    const QString webAppBaseUrl;

private:
    ControllerHarness(QString webAppBaseUrl, const QString &updatePlatform, DesktopUpdateUrls updateUrls,
                      bool withUpdates);

    std::unique_ptr<RecorderController> m_controller;
};

// Events of the native recorder as the host sends them.
QVariantMap levelEvent(double level);
QVariantMap stoppedEvent();

} // namespace quillmarch::testing
