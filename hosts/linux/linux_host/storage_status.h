#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

namespace quillmarch::linux_host {

// Below this much free space the user is warned that a long session may not fit.
constexpr qint64 storageWarningBytes = qint64(2) * 1024 * 1024 * 1024;
// Below this a recording does not start at all.
constexpr qint64 storageFloorBytes = qint64(256) * 1024 * 1024;

struct StorageStatus {
    qint64 freeBytes = 0;
    std::optional<QString> warning;
    // Set below the floor: why a recording cannot start.
    std::optional<QString> refusal;

    // {"freeBytes": n, "warning": text (only when there is one)}
    QVariantMap toReply() const;
};

// The status for a given free-space figure.
StorageStatus storageStatusFor(qint64 freeBytes);

// Measures the volume that holds the recordings (QUILLMARCH_FAKE_FREE_BYTES replaces the figure). Blocking.
// Throws FileSystemError when no part of the path can be inspected.
StorageStatus measureStorage();

} // namespace quillmarch::linux_host
