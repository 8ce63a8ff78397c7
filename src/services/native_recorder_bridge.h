#pragma once

#include "models/capture_mode.h"
#include "models/recorder_runtime_event.h"
#include "models/recorder_source.h"
#include "platform/host_messenger.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace quillmarch {

// One capture device the host offers as a microphone (never the monitor of an output).
struct InputDevice {
    QString id;
    // The sound server's own name for it, e.g. "Built-in Audio Analog Stereo".
    QString description;
    // The one the system records from when nothing is chosen.
    bool isDefault = false;
    friend bool operator==(const InputDevice &, const InputDevice &) = default;
};

// The system's door to the native recorder of the host: preflight, capturable applications, disk space,
// capture control, assembly of sealed segments, and the recorder's runtime events. Holds no state of its
// own; any number of bridges may talk to the same channels.
//
// A host without the recorder (no handler for the channel or the method) degrades: listings and status
// come back empty, the preflight says not ready, and commands fail with UnsupportedOperationError. Every
// error the host reports (PlatformError) reaches the caller unchanged.
class NativeRecorderBridge : public QObject {
    Q_OBJECT

public:
    explicit NativeRecorderBridge(HostMessenger &messenger, QObject *parent = nullptr);

    // Throws TypeError, failing the whole listing, when an entry lacks a text "id" or "displayName", has a
    // "subtitle" that is neither text nor null, or is not a map at all.
    QCoro::Task<QList<RecorderSource>> listAppAudioSources();
    // The input devices, as "listInputDevices" answers: a list of maps with a text "id" and "description"
    // and a bool "isDefault". None when the host cannot list them (no such method). Throws TypeError for a
    // malformed entry, PlatformError as the host reports it.
    QCoro::Task<std::optional<QList<InputDevice>>> listInputDevices();
    // The reply map ("freeBytes", "warning"; see readRecorderStorageStatus).
    QCoro::Task<QVariantMap> getStorageStatus();
    // The reply map ("ready", "reason", "freeBytes", "warning"; see readRecorderPreflight).
    QCoro::Task<QVariantMap> runPreflight(CaptureMode captureMode, std::optional<QString> sourceId);
    QCoro::Task<void> startRecording(QString campaignId, CaptureMode captureMode, QString recordingId,
                                     std::optional<QString> sourceDisplayName,
                                     std::optional<QString> sourceId,
                                     std::optional<QString> microphoneId = std::nullopt);
    QCoro::Task<void> pauseRecording();
    QCoro::Task<void> resumeRecording();
    QCoro::Task<void> stopRecording();
    QCoro::Task<void> assembleRecording(QString outputPath, QStringList segmentPaths);
    // After a crash: has the host finalise the segment files of the recording that capture left unsealed,
    // from segment `fromIndex` on (the one after the last sealed segment). Each file with readable audio is
    // kept as far as it reads and comes back described like a sealed segment, in index order; a file with
    // nothing readable is removed by the host. A host without the method recovers nothing (empty list).
    // Throws TypeError for a reply entry that is not a sealed segment.
    QCoro::Task<QList<SealedSegment>> recoverUnsealedSegments(QString recordingId, qint64 fromIndex);

    // Whether anyone can see the level meter. While nobody can, the host need not send the recorded level;
    // the microphone's own level still reaches its silence watch. A host without the method keeps sending.
    QCoro::Task<void> setMeterShown(bool shown);

    static QString captureNotImplementedMessage();
    static QString assemblyNotImplementedMessage();

Q_SIGNALS:
    // One signal per map event on the recorder's event channel, in the order the host sent them. Events
    // that are not maps and error events of the channel are dropped; the stream never ends.
    void runtimeEvent(const quillmarch::RecorderRuntimeEvent &event);

private:
    QCoro::Task<void> command(QString method, QVariant arguments, QString unsupportedMessage);

    MethodChannel m_methods;
    EventChannel m_events;
};

} // namespace quillmarch
