/*
 * Creates the two channels on request and owns them. The app channel is also tied to the single
 * instance, when there is one: received links go to it, and its hooks let it release and reclaim
 * the instance.
 */
#include "linux_host/linux_host.h"

#include "linux_host/app_channel.h"
#include "linux_host/gst_support.h"
#include "linux_host/recorder_channel.h"
#include "linux_host/single_instance.h"

#include <QPointer>

namespace quillmarch::linux_host {

LinuxHost::LinuxHost(HostMessenger &messenger, QStringList arguments, SingleInstance *instance,
                     QObject *parent)
    : QObject(parent)
    , m_messenger(messenger)
    , m_arguments(std::move(arguments))
    , m_instance(instance) {}

// Defined here because destroying the channels needs their complete types, which the header only
// declares.
LinuxHost::~LinuxHost() = default;

void LinuxHost::registerAppChannel() {
    if (m_app)
        return;
    m_app = std::make_unique<AppChannel>(m_messenger, m_arguments);
    if (m_instance) {
        connect(m_instance, &SingleInstance::linkReceived, m_app.get(), &AppChannel::deliverLink);
        // The hooks may run after the instance is gone; they then do nothing.
        QPointer instance(m_instance);
        m_app->setInstanceHooks(
            [instance] {
                if (instance)
                    instance->release();
            },
            [instance] {
                if (instance)
                    instance->reclaim();
            });
    }
}

void LinuxHost::registerRecorderChannel() {
    if (m_recorder)
        return;
    // If this throws, no channel is stored.
    ensureGStreamer();
    m_recorder = std::make_unique<RecorderChannel>(m_messenger);
}

} // namespace quillmarch::linux_host
