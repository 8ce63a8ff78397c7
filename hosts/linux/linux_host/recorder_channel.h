#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QVariant>

#include <atomic>
#include <memory>

namespace quillmarch {
class HostMessenger;
}

namespace quillmarch::linux_host {

class CaptureSession;
class SleepWatcher;
class SuspendInhibitor;

inline constexpr char recorderChannelName[] = "quillmarch/native_recorder";
inline constexpr char recorderEventChannelName[] = "quillmarch/native_recorder/events";

// Serves "quillmarch/native_recorder": preflight, storage, the applications playing audio now, the
// capture commands and the joining of segments. Registers itself on construction and unregisters when
// destroyed.
class RecorderChannel : public QObject {
    Q_OBJECT

public:
    explicit RecorderChannel(HostMessenger &messenger, QObject *parent = nullptr);
    ~RecorderChannel() override;

    QCoro::Task<QVariant> handle(QString method, QVariant arguments);

private:
    QCoro::Task<QVariant> runPreflight(QVariantMap arguments);
    QCoro::Task<QVariant> listAppAudioSources();
    QCoro::Task<QVariant> listInputDevices();
    QCoro::Task<QVariant> getStorageStatus();
    QCoro::Task<QVariant> startRecording(QVariantMap arguments);
    QCoro::Task<QVariant> assembleRecording(QVariantMap arguments);
    QCoro::Task<QVariant> recoverUnsealedSegments(QVariantMap arguments);
    // Holds off automatic suspend while capturing, and hears of sleep while a recording is under way.
    void updatePowerHolds();
    // Run by the sleep watcher: before the machine sleeps (it sleeps once the task completes) and after it
    // wakes, while a recording is under way.
    QCoro::Task<void> beforeSleep();
    void afterWake();

    HostMessenger &m_messenger;
    CaptureSession *m_session;
    SuspendInhibitor *m_suspendInhibitor;
    SleepWatcher *m_sleepWatcher;
    // Set when the app is exiting: blocking work on a worker thread stops at its next safe point, so that
    // the exit (which waits for the worker threads) is not held up by it.
    std::shared_ptr<std::atomic_bool> m_exiting = std::make_shared<std::atomic_bool>(false);
};

} // namespace quillmarch::linux_host
