/*
 * Turns typed calls into method channel invocations on the native recorder and checks the shape of
 * the replies. The calls go through invokeIfHandled, whose empty optional means that nothing
 * handled the method; each caller then settles on its own answer, such as an empty result, a
 * not-ready map or, by way of command(), an exception. Events run the other way: they arrive on
 * the event channel, become a RecorderRuntimeEvent and leave as runtimeEvent. Nothing is
 * remembered between calls, so the order of start, pause, resume and stop is left to the caller
 * and the host.
 */
#include "services/native_recorder_bridge.h"

#include "platform/codec_reader.h"
#include "platform/errors.h"
#include "services/host_channels.h"

#include <utility>

namespace quillmarch {

namespace {
// An invalid QVariant stands for null, so the key stays in the argument map even without a value.
// A text that is present but empty is still sent as text.
QVariant textOrNull(const std::optional<QString> &text) {
    return text ? QVariant(*text) : QVariant();
}
} // namespace

NativeRecorderBridge::NativeRecorderBridge(HostMessenger &messenger, QObject *parent)
    : QObject(parent)
    , m_methods(messenger, hostchannels::nativeRecorder)
    , m_events(messenger, hostchannels::nativeRecorderEvents) {
    // With this as the context object the connection ends together with the bridge, so the lambda
    // cannot run on a destroyed one.
    connect(m_events.broadcastSource(), &EventSink::eventSent, this, [this](const QVariant &event) {
        // The check comes before toMap(), which gives an empty map for a value it cannot convert;
        // a stray text would otherwise go out as an event with no content.
        if (event.typeId() != QMetaType::QVariantMap)
            return;
        Q_EMIT runtimeEvent(RecorderRuntimeEvent::fromPayload(event.toMap()));
    });
}

QString NativeRecorderBridge::captureNotImplementedMessage() {
    return QStringLiteral("Native recorder capture is not implemented on this platform yet.");
}

QString NativeRecorderBridge::assemblyNotImplementedMessage() {
    return QStringLiteral("Native recorder assembly is not implemented on this platform yet.");
}

QCoro::Task<QList<RecorderSource>> NativeRecorderBridge::listAppAudioSources() {
    const auto reply = co_await m_methods.invokeIfHandled(QStringLiteral("listAppAudioSources"));
    QList<RecorderSource> sources;
    // A host without the method looks the same to the caller as a host with no sources: both give
    // an empty list.
    if (!reply)
        co_return sources;
    for (const QVariant &element : codecList(*reply, QStringLiteral("the app audio source list"))) {
        // Tested apart from codecMap, so a null entry fails with this message whatever codecMap
        // makes of null.
        if (isCodecNull(element))
            throw TypeError(QStringLiteral("an app audio source must be a map"));
        const QVariantMap entry = codecMap(element, QStringLiteral("an app audio source"));
        RecorderSource source;
        source.id = requireTextEntry(entry, QStringLiteral("id"));
        source.displayName = requireTextEntry(entry, QStringLiteral("displayName"));
        // Not shown anywhere, but a host sending something else there is broken.
        optionalTextEntry(entry, QStringLiteral("subtitle"));
        sources.append(source);
    }
    co_return sources;
}

QCoro::Task<std::optional<QList<InputDevice>>> NativeRecorderBridge::listInputDevices() {
    const auto reply = co_await m_methods.invokeIfHandled(QStringLiteral("listInputDevices"));
    // Unlike listAppAudioSources(), this keeps a host that cannot list (none) apart from one that
    // has no devices (an empty list).
    if (!reply)
        co_return std::nullopt;
    QList<InputDevice> devices;
    for (const QVariant &element : codecList(*reply, QStringLiteral("the input device list"))) {
        if (isCodecNull(element))
            throw TypeError(QStringLiteral("an input device must be a map"));
        const QVariantMap entry = codecMap(element, QStringLiteral("an input device"));
        InputDevice device;
        device.id = requireTextEntry(entry, QStringLiteral("id"));
        device.description = requireTextEntry(entry, QStringLiteral("description"));
        // A missing flag reads as false, so the list may hold no default device at all. Several
        // flagged entries are passed on as they came.
        device.isDefault = optionalBoolEntry(entry, QStringLiteral("isDefault")).value_or(false);
        devices.append(device);
    }
    co_return devices;
}

QCoro::Task<QVariantMap> NativeRecorderBridge::getStorageStatus() {
    const auto reply = co_await m_methods.invokeIfHandled(QStringLiteral("getStorageStatus"));
    if (!reply)
        co_return QVariantMap{};
    co_return codecMap(*reply, QStringLiteral("the storage status"));
}

QCoro::Task<QVariantMap> NativeRecorderBridge::runPreflight(CaptureMode captureMode,
                                                            std::optional<QString> sourceId) {
    const QVariantMap arguments{
        {QStringLiteral("captureMode"), captureModeToWire(captureMode)},
        {QStringLiteral("sourceId"), textOrNull(sourceId)},
    };
    const auto reply = co_await m_methods.invokeIfHandled(QStringLiteral("runPreflight"), arguments);
    // The substitute uses the keys of a real answer, so the caller can treat a missing recorder
    // like any other preflight that is not ready, with a reason to show.
    if (!reply) {
        co_return QVariantMap{
            {QStringLiteral("ready"), false},
            {QStringLiteral("reason"), captureNotImplementedMessage()},
        };
    }
    co_return codecMap(*reply, QStringLiteral("the preflight result"));
}

QCoro::Task<void> NativeRecorderBridge::startRecording(QString campaignId, CaptureMode captureMode,
                                                       QString recordingId,
                                                       std::optional<QString> sourceDisplayName,
                                                       std::optional<QString> sourceId,
                                                       std::optional<QString> microphoneId) {
    // An absent source id or display name is sent as an explicit null, whereas an absent
    // microphone id is left out of the map altogether.
    QVariantMap arguments{
        {QStringLiteral("recordingId"), recordingId},
        {QStringLiteral("captureMode"), captureModeToWire(captureMode)},
        {QStringLiteral("campaignId"), campaignId},
        {QStringLiteral("sourceId"), textOrNull(sourceId)},
        {QStringLiteral("sourceDisplayName"), textOrNull(sourceDisplayName)},
    };
    // Absent means the system default, which is also what a host without the choice records.
    if (microphoneId)
        arguments.insert(QStringLiteral("microphoneId"), *microphoneId);
    co_await command(QStringLiteral("startRecording"), arguments, captureNotImplementedMessage());
}

QCoro::Task<void> NativeRecorderBridge::pauseRecording() {
    co_await command(QStringLiteral("pauseRecording"), {}, captureNotImplementedMessage());
}

// Calls invokeIfHandled directly rather than through command(), because a host without the method
// is no failure here. The reply is ignored, but an error the host reports still throws.
QCoro::Task<void> NativeRecorderBridge::setMeterShown(bool shown) {
    co_await m_methods.invokeIfHandled(QStringLiteral("setMeterShown"),
                                       QVariantMap{{QStringLiteral("shown"), shown}});
}

QCoro::Task<void> NativeRecorderBridge::resumeRecording() {
    co_await command(QStringLiteral("resumeRecording"), {}, captureNotImplementedMessage());
}

QCoro::Task<void> NativeRecorderBridge::stopRecording() {
    co_await command(QStringLiteral("stopRecording"), {}, captureNotImplementedMessage());
}

QCoro::Task<void> NativeRecorderBridge::assembleRecording(QString outputPath, QStringList segmentPaths) {
    // Built element by element so that the message carries a generic list instead of a
    // QStringList; the segments keep the order in which the caller gave them.
    QVariantList paths;
    for (const QString &path : segmentPaths)
        paths.append(path);
    const QVariantMap arguments{
        {QStringLiteral("segmentPaths"), paths},
        {QStringLiteral("outputPath"), outputPath},
    };
    co_await command(QStringLiteral("assembleRecording"), arguments, assemblyNotImplementedMessage());
}

QCoro::Task<QList<SealedSegment>> NativeRecorderBridge::recoverUnsealedSegments(QString recordingId,
                                                                                qint64 fromIndex) {
    const QVariantMap arguments{
        {QStringLiteral("recordingId"), recordingId},
        {QStringLiteral("fromIndex"), fromIndex},
    };
    const auto reply =
        co_await m_methods.invokeIfHandled(QStringLiteral("recoverUnsealedSegments"), arguments);
    QList<SealedSegment> recovered;
    // A null reply also means that nothing was recovered, so it returns before codecList sees it.
    if (!reply || isCodecNull(*reply))
        co_return recovered;
    for (const QVariant &element : codecList(*reply, QStringLiteral("the recovered segment list"))) {
        // The host sends only the payload, so it is wrapped in a segmentSealed event to let
        // sealedSegment() parse it. Recovered segments thus follow the same field rules as those
        // announced by an event, and one malformed entry fails the whole call.
        RecorderRuntimeEvent described;
        described.type = RecorderRuntimeEventType::segmentSealed;
        described.payload = codecMap(element, QStringLiteral("a recovered segment"));
        recovered.append(described.sealedSegment());
    }
    co_return recovered;
}

// The shared path of the commands that return no data. Any reply, even a null one, counts as
// success and its value is dropped; only an empty optional becomes UnsupportedOperationError, with
// the capture or assembly text the caller passed in. Parameters are taken by value so that the
// coroutine still owns the message after the wait.
QCoro::Task<void> NativeRecorderBridge::command(QString method, QVariant arguments,
                                                QString unsupportedMessage) {
    const auto reply = co_await m_methods.invokeIfHandled(std::move(method), std::move(arguments));
    if (!reply)
        throw UnsupportedOperationError(unsupportedMessage);
}

} // namespace quillmarch
