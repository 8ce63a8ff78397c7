#pragma once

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
// and a ManualClock. The host is scripted as an idle machine (no sources, empty storage status, no pending
// link) that joins segment files when asked to assemble them, until a test scripts it otherwise; the
// controller is made by makeController() so that a test can arrange the stored session and the host first.
class ControllerHarness {
public:
    // The platform word and version text the controller is given.
    static QString platform() { return QStringLiteral("linux"); }
    static QString appVersion() { return QStringLiteral("1.4.0+7"); }
    // 2026-03-07T19:00:00Z, the clock's start.
    static Instant startInstant();

    explicit ControllerHarness(QString webAppBaseUrl = QStringLiteral("https://app.quillmarch.com"));
    // With a desktop update service for the given platform word, built on the same host.
    ControllerHarness(QString webAppBaseUrl, const QString &updatePlatform);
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
    void emitRecorderEvent(const QVariantMap &event);
    void emitLink(const QString &link);
    QStringList recorderCalls() const;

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
    RecordingDatabase database;
    TelemetryService telemetry;
    NativeRecorderBridge recorderBridge{messenger};
    RecordingAssemblyService assembly{recorderBridge};
    QuillmarchApiClient apiClient;
    UploadQueueService uploadQueue{database, apiClient, assembly, telemetry, clock};
    SecureSessionStore sessionStore{keychain};
    AppBridge appBridge{messenger};
    RecorderSettingsStore settingsStore;
    DesktopUpdateBridge updateBridge{messenger};
    std::unique_ptr<DesktopUpdateService> updateService;
    const QString webAppBaseUrl;

private:
    std::unique_ptr<RecorderController> m_controller;
};

// Events of the native recorder as the host sends them.
QVariantMap levelEvent(double level);
QVariantMap stoppedEvent();

} // namespace quillmarch::testing
