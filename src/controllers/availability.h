#pragma once

#include "models/recording_manifest.h"

#include <QString>

namespace quillmarch {

// Why a user command does not run now, as the controller's predicates answer it (canRecord, canPause, ...).
// A view greys the command's control out unless `offered`; the command line prints `text`; a command called
// anyway changes nothing and, when `reported`, shows `text` in errorMessage. Refusals a person meets only
// by pressing twice (busy, nothing to act on) are not reported.
struct CommandRefusal {
    QString text;
    bool reported = false;
    // The control stays enabled and the press explains the refusal (upload while signed out).
    bool offered = false;

    friend bool operator==(const CommandRefusal &, const CommandRefusal &) = default;
};

// The per-row actions of the recordings list, shared by the list's roles and the controller's commands.
// `sending`: the recording's audio is going out now, so it reads as uploading whatever its stored status.
RecordingStatus shownRecordingStatus(const RecordingManifest &recording, bool sending);
bool canRetryUpload(const RecordingManifest &recording, bool sending);
bool canOpenChapter(const RecordingManifest &recording);

} // namespace quillmarch
