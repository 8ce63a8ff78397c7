#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

class QQmlEngine;

namespace quillmarch {

class Clock;
class HostMessenger;
class KeychainStore;
class RecorderController;

// The root of the application: it builds every service exactly once, hands them to the one
// RecorderController, awaits the controller's bootstrap and then offers the views either that controller
// or the error that ended start-up. It owns the services and the controller for the life of the process.
//
// Destroying the root while start-up still runs is allowed: start-up then finishes on its own, disposes
// the controller it made and lets go of the services, and nothing is shown.
class QuillmarchRecorderApp : public QObject {
    Q_OBJECT
    Q_MOC_INCLUDE("controllers/recorder_controller.h")
    QML_ELEMENT
    QML_UNCREATABLE("The application root is made by the entry point.")

    Q_PROPERTY(Home home READ home NOTIFY homeChanged)
    Q_PROPERTY(quillmarch::RecorderController *controller READ controller NOTIFY homeChanged)
    Q_PROPERTY(QString bootstrapError READ bootstrapError NOTIFY homeChanged)

public:
    // The three home views: a progress indicator while starting, the dashboard once the controller is
    // ready, the start-up failure screen when start-up threw.
    enum class Home { Loading, Dashboard, StartupFailure };
    Q_ENUM(Home)

    // What the root builds on. The host has registered its channel handlers on the messenger; the
    // keychain factory makes the secret store of the session store (the system's own by default).
    struct Environment {
        HostMessenger &host;
        const Clock &clock;
        std::function<std::unique_ptr<KeychainStore>()> makeKeychainStore;
        // The platform word the services are given; empty means the machine's own. Lets a test stand the
        // application up as it would run on another operating system.
        QString platform;
    };

    explicit QuillmarchRecorderApp(Environment environment, QObject *parent = nullptr);
    ~QuillmarchRecorderApp() override;

    // Lets the engine find the application's QML module (Quillmarch.Recorder, compiled into the core) and
    // registers the theme's fonts.
    static void prepareEngine(QQmlEngine &engine);
    // The window: the shell whose home view follows start-up. It takes this root as its "app" property.
    static QUrl mainQmlUrl();

    // Begins start-up without waiting for it. Called once.
    void start();

    Home home() const;
    // The bootstrapped controller; null while loading and after a failure.
    RecorderController *controller() const;
    // The text form of the error that ended start-up; empty unless start-up failed.
    QString bootstrapError() const { return m_bootstrapError; }

Q_SIGNALS:
    void homeChanged();
    // The controller has been built and its bootstrap begins. Lets a caller follow a controller that has
    // not been handed over yet.
    void controllerBuilt(quillmarch::RecorderController *controller);

private:
    struct Services;

    QCoro::Task<void> bootstrap();

    Environment m_environment;
    bool m_started = false;
    // Set once start-up has finished well; from then on the root owns the services and the controller.
    std::shared_ptr<Services> m_services;
    QString m_bootstrapError;
    bool m_failed = false;
};

} // namespace quillmarch
