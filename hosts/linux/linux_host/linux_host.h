#pragma once

#include <QObject>
#include <QStringList>

#include <memory>

namespace quillmarch {
class HostMessenger;
}

namespace quillmarch::linux_host {

class AppChannel;
class RecorderChannel;
class SingleInstance;

// The Linux native host: what the entry point registers on the channel registry before the system starts.
// The two channels are registered separately so that the entry point can guard each on its own: a machine
// without a usable GStreamer still gets links and URL opening, and the recorder falls back to the bridge's
// "not implemented on this platform" answers.
//
//     QGuiApplication app(argc, argv);
//     SingleInstance instance;
//     if (instance.claim(launchLinkFrom(app.arguments())) == SingleInstance::Claim::HandedOff)
//         return 0;
//     HostMessenger messenger;
//     LinuxHost host(messenger, app.arguments(), &instance);
//     host.registerAppChannel();       // guarded
//     host.registerRecorderChannel();  // guarded
class LinuxHost : public QObject {
    Q_OBJECT

public:
    // arguments: the process's arguments, the program first. instance may be null (no link hand-off).
    LinuxHost(HostMessenger &messenger, QStringList arguments, SingleInstance *instance = nullptr,
              QObject *parent = nullptr);
    ~LinuxHost() override;

    // "quillmarch/app": links (the launch link, and those handed over by later processes), URL opening,
    // restart. Throws when it cannot be set up.
    void registerAppChannel();
    // "quillmarch/native_recorder": capture and joining through GStreamer. Throws PlatformError when
    // GStreamer cannot be initialised.
    void registerRecorderChannel();

    AppChannel *appChannel() const { return m_app.get(); }
    RecorderChannel *recorderChannel() const { return m_recorder.get(); }

private:
    HostMessenger &m_messenger;
    QStringList m_arguments;
    SingleInstance *m_instance;
    std::unique_ptr<AppChannel> m_app;
    std::unique_ptr<RecorderChannel> m_recorder;
};

} // namespace quillmarch::linux_host
