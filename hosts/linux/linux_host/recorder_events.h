#pragma once

#include "platform/instant.h"

#include <QString>
#include <QVariantMap>

namespace quillmarch::linux_host {

// The maps sent on "quillmarch/native_recorder/events". Built outside coroutine bodies on purpose: g++ 12
// ends the life of an initializer list's backing array too early inside a coroutine.
QVariantMap levelChangedEvent(double level);
QVariantMap segmentSealedEvent(quint32 index, const QString &path, qint64 durationMs, qint64 byteLength,
                               const QString &sha256, Instant sealedAt);
QVariantMap interruptedEvent(const QString &reason);
QVariantMap sourceLostEvent();
QVariantMap microphoneSilentEvent();
QVariantMap microphoneMutedEvent();
QVariantMap stoppedEvent();
// reason: "sound_server", "device" or "sleep".
QVariantMap captureSuspendedEvent(const QString &reason);
QVariantMap captureResumedEvent(const QString &reason, qint64 gapMs);
QVariantMap errorEvent(const QString &message);

} // namespace quillmarch::linux_host
