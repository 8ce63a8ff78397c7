/*
 * Turns a recording manifest into a QVariantMap that QML can read by property name. Modes and
 * statuses go through their text converters, times through instantForView and the remaining
 * optional fields through optionalForView. An absent value therefore keeps its key in the map and
 * holds an invalid QVariant.
 */
#include "controllers/view_values.h"

#include "models/capture_mode.h"
#include "models/recording_status.h"

namespace quillmarch {

namespace {
// Wraps the contained value rather than the optional, so readers get the plain text or number and
// need not know about std::optional.
template <typename T>
QVariant optionalForView(const std::optional<T> &value) {
    return value ? QVariant::fromValue(*value) : QVariant();
}
} // namespace

QVariant instantForView(const std::optional<Instant> &instant) {
    if (!instant)
        return {};
    // Without the explicit UTC argument Qt would build a local-time value: 0 ms gives 1970-01-01
    // 00:00 UTC here.
    return QDateTime::fromMSecsSinceEpoch(millisecondsSinceEpoch(*instant), Qt::UTC);
}

QVariantMap manifestForView(const RecordingManifest &manifest) {
    // Keys are looked up by text at run time, so renaming one gives its readers nothing instead of
    // a compile error.
    return {
        {QStringLiteral("id"), manifest.id},
        {QStringLiteral("campaignId"), manifest.campaignId},
        {QStringLiteral("captureMode"), captureModeToWire(manifest.captureMode)},
        {QStringLiteral("platform"), manifest.platform},
        {QStringLiteral("appVersion"), manifest.appVersion},
        {QStringLiteral("status"), recordingStatusToDatabase(manifest.status)},
        {QStringLiteral("createdAt"), instantForView(manifest.createdAt)},
        {QStringLiteral("updatedAt"), instantForView(manifest.updatedAt)},
        {QStringLiteral("startedAt"), instantForView(manifest.startedAt)},
        {QStringLiteral("stoppedAt"), instantForView(manifest.stoppedAt)},
        {QStringLiteral("totalDurationMs"), QVariant::fromValue(manifest.totalDurationMs)},
        {QStringLiteral("totalBytes"), QVariant::fromValue(manifest.totalBytes)},
        {QStringLiteral("chapterId"), optionalForView(manifest.chapterId)},
        {QStringLiteral("sourceDisplayName"), optionalForView(manifest.sourceDisplayName)},
        {QStringLiteral("lastSealedAt"), instantForView(manifest.lastSealedAt)},
        {QStringLiteral("assembledFilePath"), optionalForView(manifest.assembledFilePath)},
        {QStringLiteral("assembledByteLength"), optionalForView(manifest.assembledByteLength)},
        {QStringLiteral("assembledSha256"), optionalForView(manifest.assembledSha256)},
        {QStringLiteral("failureMessage"), optionalForView(manifest.failureMessage)},
    };
}

} // namespace quillmarch
