#pragma once

#include "models/recording_manifest.h"
#include "models/recording_segment.h"
#include "platform/instant.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace quillmarch {
class RecordingDatabase;
}

namespace quillmarch::testing {

// A recording put on disk and into the database as the recorder would have left it.
struct SeededRecording {
    RecordingManifest manifest;
    QList<RecordingSegment> segments;
    // The directory that holds the segment files.
    QString directory;
    // The segments' bytes joined in index order: what the fake host's assembly produces.
    QByteArray joinedBytes;
};

// A manifest of the given id and status in campaign "campaign-1", started, stopped and last changed at
// `at`.
RecordingManifest seedManifest(const QString &id, RecordingStatus status, Instant at);

// Writes `segmentCount` sealed segment files (distinct bytes each, about `segmentBytes` long) under
// <root>/recordings/<id>/, then stores their rows and the manifest, with totals to match. Waits for the
// database.
SeededRecording seedRecording(RecordingDatabase &database, const QString &root, RecordingManifest manifest,
                              int segmentCount, int segmentBytes = 40'000);

// The stored manifest with this id, if any. Waits for the database.
std::optional<RecordingManifest> storedRecording(RecordingDatabase &database, const QString &id);

} // namespace quillmarch::testing
