/*
 * Puts invented recordings on disk and into the database and reads a stored one back.
 * seedManifest() supplies a manifest without segments or totals, and seedRecording() writes the
 * files, stores a row for each, adds up the totals and stores the manifest last. Database calls
 * are awaited one by one, so a later step can rely on the earlier ones having finished.
 */
#include "support/recording_seed.h"

#include "services/recording_database.h"
#include "support/coro.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <chrono>

namespace quillmarch::testing {

RecordingManifest seedManifest(const QString &id, RecordingStatus status, Instant at) {
    RecordingManifest manifest;
    manifest.id = id;
    manifest.campaignId = QStringLiteral("campaign-1");
    manifest.platform = QStringLiteral("linux");
    manifest.appVersion = QStringLiteral("0.1.0");
    manifest.status = status;
    manifest.createdAt = at;
    manifest.updatedAt = at;
    manifest.startedAt = at;
    manifest.stoppedAt = at;
    return manifest;
}

// The manifest is taken by value, so the caller's copy gets no totals; the stored version is in
// the result's `manifest`. Totals are added to whatever the given manifest already holds.
SeededRecording seedRecording(RecordingDatabase &database, const QString &root, RecordingManifest manifest,
                              int segmentCount, int segmentBytes) {
    SeededRecording seeded;
    seeded.directory = QDir(root).filePath(QStringLiteral("recordings/") + manifest.id);
    QDir().mkpath(seeded.directory);
    for (int index = 0; index < segmentCount; ++index) {
        RecordingSegment segment;
        segment.recordingId = manifest.id;
        segment.segmentIndex = index;
        // The index is padded to three digits, so index 7 gives "segment_007.m4a".
        segment.filePath =
            QDir(seeded.directory)
                .filePath(QStringLiteral("segment_%1.m4a").arg(index, 3, 10, QLatin1Char('0')));
        // The prefix makes segments differ between recordings as well as within one. Each segment
        // is also 1,000 bytes longer than the one before: with id "r1" and the default size, index
        // 2 holds the 5 bytes "r1/2:" and 42,000 more.
        QByteArray bytes = manifest.id.toUtf8() + '/' + QByteArray::number(index) + ':';
        bytes.reserve(bytes.size() + segmentBytes + 1'000 * index);
        for (int i = 0; i < segmentBytes + 1'000 * index; ++i)
            bytes.append(char((i * 7 + index * 13) % 256));
        QFile file(segment.filePath);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("Cannot write %s", qPrintable(segment.filePath));
        // Closing flushes the buffered bytes, so the file is complete before its row is stored.
        file.close();
        segment.durationMs = 10'000;
        segment.byteLength = bytes.size();
        segment.sha256 =
            QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        // Seal times follow the ten-second durations: index 0 is sealed 10 s after the manifest's
        // updatedAt, index 2 after 30 s.
        segment.sealedAt = manifest.updatedAt + std::chrono::seconds(10 * (index + 1));
        seeded.joinedBytes += bytes;
        seeded.segments.append(segment);
        await(database.addSegment(segment));
        manifest.totalDurationMs += segment.durationMs;
        manifest.totalBytes += segment.byteLength;
    }
    // last() must not be called on an empty list, so without segments lastSealedAt stays as the
    // caller gave it.
    if (segmentCount > 0)
        manifest.lastSealedAt = seeded.segments.last().sealedAt;
    await(database.upsertRecording(manifest));
    seeded.manifest = manifest;
    return seeded;
}

std::optional<RecordingManifest> storedRecording(RecordingDatabase &database, const QString &id) {
    // Only what getRecentRecordings() returns is searched; an id that is not among it gives
    // nothing.
    const QList<RecordingManifest> all = await(database.getRecentRecordings());
    for (const RecordingManifest &manifest : all) {
        if (manifest.id == id)
            return manifest;
    }
    return std::nullopt;
}

} // namespace quillmarch::testing
