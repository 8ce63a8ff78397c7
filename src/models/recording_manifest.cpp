/*
 * Derives an updated manifest from an existing one without touching the original.
 */
#include "models/recording_manifest.h"

namespace quillmarch {

RecordingManifest RecordingManifest::copyWith(Instant newUpdatedAt, const ManifestChanges &changes) const {
    // Starting from a full copy carries over what ManifestChanges cannot name, such as id,
    // createdAt and startedAt. A field added to ManifestChanges needs its own line below, or its
    // change is silently dropped.
    RecordingManifest copy = *this;
    copy.updatedAt = newUpdatedAt;
    copy.status = changes.status.value_or(status);
    copy.totalDurationMs = changes.totalDurationMs.value_or(totalDurationMs);
    copy.totalBytes = changes.totalBytes.value_or(totalBytes);
    copy.stoppedAt = changes.stoppedAt.applyTo(stoppedAt);
    copy.chapterId = changes.chapterId.applyTo(chapterId);
    copy.lastSealedAt = changes.lastSealedAt.applyTo(lastSealedAt);
    copy.assembledFilePath = changes.assembledFilePath.applyTo(assembledFilePath);
    copy.assembledByteLength = changes.assembledByteLength.applyTo(assembledByteLength);
    copy.assembledSha256 = changes.assembledSha256.applyTo(assembledSha256);
    copy.failureMessage = changes.failureMessage.applyTo(failureMessage);
    return copy;
}

} // namespace quillmarch
