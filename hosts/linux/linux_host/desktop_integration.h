#pragma once

#include "linux_host/desktop_notifier.h"

#include <QObject>

namespace quillmarch {
class QuillmarchRecorderApp;
}

namespace quillmarch::linux_host {

class SingleInstance;

// What the recorder offers the rest of the desktop once it runs: commands from the command line, received
// through the single-instance socket and carried out by the controller, and a desktop notification when an
// upload started in the background ends, or a warning about the microphone appears, while the window is not
// the active one.
class DesktopIntegration : public QObject {
    Q_OBJECT

public:
    // instance may be null (no socket: no commands). Both must outlive this object.
    DesktopIntegration(QuillmarchRecorderApp &root, SingleInstance *instance,
                       std::function<bool()> windowIsActive = {}, QObject *parent = nullptr);
    ~DesktopIntegration() override;

private:
    SingleInstance *m_instance;
    DesktopNotifier m_notifier;
};

} // namespace quillmarch::linux_host
