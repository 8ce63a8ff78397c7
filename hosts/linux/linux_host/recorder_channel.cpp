/*
 * Answers the recorder's method calls by handing them to the capture session or to blocking
 * helpers that run off the event loop. The constructor registers a handler that forwards to
 * handle(), which picks a coroutine by method name; that coroutine checks its arguments, awaits
 * the work and returns a QVariant reply or throws. The session's state also drives two power
 * holds, refreshed after a start, after a stop and whenever the session announces a change of run.
 * Since most calls suspend, code that resumes cannot take for granted that the channel still
 * exists or that the session is in the state it had before. A shared exit flag tells a running
 * recovery to stop early.
 */
#include "linux_host/recorder_channel.h"

#include "linux_host/app_audio_sources.h"
#include "linux_host/capture_session.h"
#include "linux_host/host_settings.h"
#include "linux_host/microphone_source.h"
#include "linux_host/recording_assembler.h"
#include "linux_host/segment_recovery.h"
#include "linux_host/sleep_watcher.h"
#include "linux_host/storage_status.h"
#include "linux_host/suspend_inhibitor.h"
#include "platform/background.h"
#include "platform/errors.h"
#include "platform/host_messenger.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QPointer>

#include <algorithm>

namespace quillmarch::linux_host {

namespace {

// The only mode text that is told apart here. Any other text, or none at all, is accepted and
// leads to a start without an application source.
const QString appAudioMode = QStringLiteral("MIC_PLUS_APP_AUDIO");

PlatformError invalidArgument(const QString &what) {
    return PlatformError(QStringLiteral("INVALID_ARGUMENT"), what);
}

// A missing key yields an invalid QVariant, whose type is not QString, so an absent, a null and a
// wrongly typed value all fail here just as an empty text does.
QString requireText(const QVariantMap &arguments, const QString &key) {
    const QVariant value = arguments.value(key);
    if (value.typeId() != QMetaType::QString || value.toString().isEmpty())
        throw invalidArgument(QStringLiteral("\"%1\" must be a non-empty text.").arg(key));
    return value.toString();
}

// Absent and null both come back as an empty string, so callers test isEmpty() and cannot tell
// "not given" from "given as empty". A value of another type, such as a number, is still an error.
QString optionalText(const QVariantMap &arguments, const QString &key) {
    const QVariant value = arguments.value(key);
    if (value.isNull())
        return {};
    if (value.typeId() != QMetaType::QString)
        throw invalidArgument(QStringLiteral("\"%1\" must be a text or null.").arg(key));
    return value.toString();
}

// A call without arguments becomes an empty map; if the method needs a key, the error then names
// that key.
QVariantMap argumentMap(const QVariant &arguments) {
    if (arguments.isNull())
        return {};
    if (arguments.typeId() != QMetaType::QVariantMap)
        throw invalidArgument(QStringLiteral("The arguments must be a map."));
    return arguments.toMap();
}

const QString chooseApplication =
    QStringLiteral("Choose the application whose audio is to be recorded with the microphone.");
const QString applicationSilent =
    QStringLiteral("The chosen application is not playing audio now. Start its audio, or choose another "
                   "application, and try again.");

// The type is checked before the conversion because toLongLong() would also accept a text such as
// "7". The upper bound lets the caller narrow the result to quint32 without loss: 4294967295
// passes, 4294967296 is refused.
qint64 requireIndex(const QVariantMap &arguments, const QString &key) {
    const QVariant value = arguments.value(key);
    const auto type = value.typeId();
    const bool integer = type == QMetaType::Int || type == QMetaType::LongLong || type == QMetaType::UInt ||
                         type == QMetaType::ULongLong;
    if (!integer || value.toLongLong() < 0 || value.toLongLong() > 0xffffffffLL)
        throw invalidArgument(QStringLiteral("\"%1\" must be a segment number.").arg(key));
    return value.toLongLong();
}

} // namespace

// The session is created before the sleep watcher, whose callbacks reach it through this object.
// The method handler is registered in the body, once every member a call may touch exists.
RecorderChannel::RecorderChannel(HostMessenger &messenger, QObject *parent)
    : QObject(parent)
    , m_messenger(messenger)
    , m_session(new CaptureSession(messenger.eventSink(QString::fromLatin1(recorderEventChannelName)), this))
    , m_suspendInhibitor(
          new SuspendInhibitor(QDBusConnection::sessionBus(), QDBusConnection::systemBus(), this))
    , m_sleepWatcher(new SleepWatcher([this] { return beforeSleep(); }, [this] { afterWake(); },
                                      QDBusConnection::systemBus(), this)) {
    // Covers the changes the session makes known itself; starting and stopping refresh the holds
    // in handle().
    connect(m_session, &CaptureSession::runChanged, this, &RecorderChannel::updatePowerHolds);
    // The messenger may still hold the handler when the channel is gone. The QPointer is null by
    // then, and the call fails like one to an unknown method instead of reaching a destroyed
    // object.
    QPointer self(this);
    m_messenger.setMethodHandler(QString::fromLatin1(recorderChannelName),
                                 [self](QString method, QVariant arguments) -> QCoro::Task<QVariant> {
                                     if (!self)
                                         throw MissingPluginError(method,
                                                                  QString::fromLatin1(recorderChannelName));
                                     co_return co_await self->handle(std::move(method), std::move(arguments));
                                 });
    // The event loop has ended by then; what a worker still finishes would reach nobody.
    if (QCoreApplication *application = QCoreApplication::instance()) {
        // The lambda and the recovery worker each hold the shared flag itself, so it stays valid
        // however long either of them outlives the other.
        connect(application, &QCoreApplication::aboutToQuit, this,
                [exiting = m_exiting] { exiting->store(true); });
    }
}

RecorderChannel::~RecorderChannel() {
    m_exiting->store(true);
    m_messenger.removeMethodHandler(QString::fromLatin1(recorderChannelName));
}

// Method and arguments are taken by value so that the coroutine frame owns them while it is
// suspended. Exceptions from the called coroutine pass through to whoever awaits the handler.
QCoro::Task<QVariant> RecorderChannel::handle(QString method, QVariant arguments) {
    if (method == QLatin1String("runPreflight"))
        co_return co_await runPreflight(argumentMap(arguments));
    if (method == QLatin1String("listAppAudioSources"))
        co_return co_await listAppAudioSources();
    if (method == QLatin1String("listInputDevices"))
        co_return co_await listInputDevices();
    if (method == QLatin1String("getStorageStatus"))
        co_return co_await getStorageStatus();
    if (method == QLatin1String("startRecording")) {
        // The channel may be destroyed while the start is awaited, so its members are touched
        // afterwards only if this pointer is still set.
        QPointer self(this);
        QVariant reply;
        // Entering capture after a start, and falling back to idle after a failed one, are not changes of
        // run the session announces.
        try {
            reply = co_await startRecording(argumentMap(arguments));
        } catch (...) {
            if (self)
                updatePowerHolds();
            throw;
        }
        if (self)
            updatePowerHolds();
        co_return reply;
    }
    if (method == QLatin1String("setMeterShown")) {
        // Lenient, unlike the other calls: arguments that are not a map, or lack "shown", count as
        // true instead of raising an error.
        m_session->setMeterShown(arguments.toMap().value(QStringLiteral("shown"), true).toBool());
        co_return QVariant();
    }
    if (method == QLatin1String("pauseRecording")) {
        co_await m_session->pause();
        co_return QVariant();
    }
    if (method == QLatin1String("resumeRecording")) {
        co_await m_session->resume();
        co_return QVariant();
    }
    if (method == QLatin1String("stopRecording")) {
        // Not awaited, unlike pause and resume; the holds are then set from whatever state the
        // session reports right after the call.
        m_session->stop();
        updatePowerHolds();
        co_return QVariant();
    }
    if (method == QLatin1String("assembleRecording"))
        co_return co_await assembleRecording(argumentMap(arguments));
    if (method == QLatin1String("recoverUnsealedSegments"))
        co_return co_await recoverUnsealedSegments(argumentMap(arguments));
    throw MissingPluginError(method, QString::fromLatin1(recorderChannelName));
}

// Both holds are set from the session's present state, not toggled, so a repeated call asks for
// the same thing again. A session that is active but not capturing gives up the suspend hold and
// keeps the sleep watcher.
void RecorderChannel::updatePowerHolds() {
    m_suspendInhibitor->setWanted(m_session->isCapturing());
    m_sleepWatcher->setWatching(m_session->isActive());
}

// Everything captured is sealed and on disk before the machine may sleep: should it never wake (a battery
// that runs out), recovery finds every byte of the recording up to the sleep.
QCoro::Task<void> RecorderChannel::beforeSleep() {
    co_await m_session->suspendForSleep();
}

void RecorderChannel::afterWake() {
    m_session->resumeAfterSleep();
}

// The checks run in a fixed order and the first that fails supplies the reason: busy, no
// application chosen, storage, application silent, microphone. The reply starts out as the storage
// figures, so the caller gets those even when "ready" is false.
QCoro::Task<QVariant> RecorderChannel::runPreflight(QVariantMap arguments) {
    const QString mode = optionalText(arguments, QStringLiteral("captureMode"));
    // Read before the first suspension, so it describes the session at the time of the call and
    // not after the measuring.
    const bool busy = m_session->isActive();
    auto measuring = runOffEventLoop([] { return measureStorage(); });
    const StorageStatus storage = co_await std::move(measuring);
    QVariantMap reply = storage.toReply();
    // Holds the reply by reference, which is sound because the reply lives in the coroutine frame
    // across the awaits below.
    const auto notReady = [&reply](const QString &reason) {
        reply.insert(QStringLiteral("ready"), false);
        reply.insert(QStringLiteral("reason"), reason);
        return QVariant(reply);
    };
    if (busy)
        co_return notReady(QStringLiteral("A recording is already in progress."));
    const QString sourceId = optionalText(arguments, QStringLiteral("sourceId"));
    if (mode == appAudioMode && sourceId.isEmpty())
        co_return notReady(chooseApplication);
    if (storage.refusal)
        co_return notReady(*storage.refusal);
    if (mode == appAudioMode) {
        try {
            auto listing = runOffEventLoop([] { return listPlayingApps(); });
            const std::vector<AppAudioSource> playing = co_await std::move(listing);
            const bool chosenPlays =
                std::any_of(playing.begin(), playing.end(),
                            [&](const AppAudioSource &app) { return app.id == sourceId; });
            if (!chosenPlays)
                co_return notReady(applicationSilent);
        } catch (const PlatformError &error) {
            // A PlatformError becomes the reason in an ordinary reply; any other exception still
            // fails the call.
            co_return notReady(error.message());
        }
    }
    try {
        // The setting is read from the environment here, on the calling thread, when the capture
        // is initialised. Only the check itself runs on the worker.
        auto checking = runOffEventLoop(
            [setting = MicrophoneSetting::fromEnvironment()] { MicrophoneSource::checkAvailable(setting); });
        co_await std::move(checking);
    } catch (const PlatformError &error) {
        co_return notReady(error.message());
    }
    reply.insert(QStringLiteral("ready"), true);
    co_return reply;
}

// Without a sound server there is nothing to list; the preflight then says why app audio cannot be had.
QCoro::Task<QVariant> RecorderChannel::listAppAudioSources() {
    // The error is caught on the worker, so the awaiting side sees an empty list. The empty
    // vector's type is spelled out because both returns of this lambda must deduce the same type.
    auto listing = runOffEventLoop([] {
        try {
            return listPlayingApps();
        } catch (const PlatformError &) {
            return std::vector<AppAudioSource>{};
        }
    });
    const std::vector<AppAudioSource> sources = co_await std::move(listing);
    co_return toReply(sources);
}

// Without a sound server this fails with the reason the preflight gives too.
QCoro::Task<QVariant> RecorderChannel::listInputDevices() {
    auto listing = runOffEventLoop([] { return MicrophoneDevice::listInputs(); });
    const std::vector<MicrophoneDevice::Listed> inputs = co_await std::move(listing);
    QVariantList reply;
    for (const MicrophoneDevice::Listed &input : inputs) {
        reply.append(QVariantMap{{QStringLiteral("id"), input.name},
                                 {QStringLiteral("description"), input.description},
                                 {QStringLiteral("isDefault"), input.isDefault}});
    }
    co_return reply;
}

QCoro::Task<QVariant> RecorderChannel::getStorageStatus() {
    auto measuring = runOffEventLoop([] { return measureStorage(); });
    const StorageStatus storage = co_await std::move(measuring);
    co_return storage.toReply();
}

// The arguments are checked in full before the session is touched. An unset appSourceId means no
// application audio; a "sourceId" sent with another mode is ignored. An absent "microphoneId"
// reaches the session as an empty text.
QCoro::Task<QVariant> RecorderChannel::startRecording(QVariantMap arguments) {
    const QString recordingId = requireText(arguments, QStringLiteral("recordingId"));
    std::optional<QString> appSourceId;
    if (optionalText(arguments, QStringLiteral("captureMode")) == appAudioMode) {
        appSourceId = optionalText(arguments, QStringLiteral("sourceId"));
        if (appSourceId->isEmpty())
            throw invalidArgument(chooseApplication);
    }
    const QString microphoneId = optionalText(arguments, QStringLiteral("microphoneId"));
    co_await m_session->start(recordingId, std::move(appSourceId), microphoneId);
    co_return QVariant();
}

// Each path's type is checked before the join begins, so a bad entry costs no work. An empty list
// passes here and is refused by assembleSegments().
QCoro::Task<QVariant> RecorderChannel::assembleRecording(QVariantMap arguments) {
    const QString outputPath = requireText(arguments, QStringLiteral("outputPath"));
    const QVariant list = arguments.value(QStringLiteral("segmentPaths"));
    if (list.typeId() != QMetaType::QVariantList)
        throw invalidArgument(QStringLiteral("\"segmentPaths\" must be a list of texts."));
    QStringList segmentPaths;
    for (const QVariant &path : list.toList()) {
        if (path.typeId() != QMetaType::QString)
            throw invalidArgument(QStringLiteral("\"segmentPaths\" must be a list of texts."));
        segmentPaths.append(path.toString());
    }
    // Made before it is awaited: g++ 12 destroys a closure created inside a co_await expression twice.
    auto joining =
        runOffEventLoop([segmentPaths, outputPath] { assembleSegments(segmentPaths, outputPath); });
    co_await std::move(joining);
    co_return QVariant();
}

QCoro::Task<QVariant> RecorderChannel::recoverUnsealedSegments(QVariantMap arguments) {
    const QString directory = recordingDirectory(requireText(arguments, QStringLiteral("recordingId")));
    // Lossless, because requireIndex() has already refused anything above the 32-bit range.
    const auto fromIndex = quint32(requireIndex(arguments, QStringLiteral("fromIndex")));
    // The open segment of a recording still being captured is not a leftover.
    if (m_session->isActive() && m_session->directory() == directory) {
        throw PlatformError(QStringLiteral("RECORDER_BUSY"),
                            QStringLiteral("This recording is still being captured."));
    }
    // Off the event loop, and bounded: the box walk gives up after a fixed number of boxes (see
    // mp4_box_walk.h), and stops between files once the app is exiting.
    auto recovering = runOffEventLoop([directory, fromIndex, exiting = m_exiting] {
        // The namespace is needed: unqualified, the name would find this member function instead
        // of the free one.
        return linux_host::recoverUnsealedSegments(directory, fromIndex, exiting.get());
    });
    const QList<QVariantMap> recovered = co_await std::move(recovering);
    QVariantList reply;
    for (const QVariantMap &segment : recovered)
        reply.append(segment);
    co_return reply;
}

} // namespace quillmarch::linux_host
