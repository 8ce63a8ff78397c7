#pragma once

#include "models/recording_status.h"

#include <QString>

namespace quillmarch {

// The status word a chapter has while the service works on it, and the one assumed when an answer has
// none.
inline constexpr char kDefaultChapterStatus[] = "TRANSCRIBING";

// What a chapter's status word means for its recording: "COMPLETED" and "AWAITING_VOICE_SETUP" are
// complete, "FAILED" and "OVER_LIMIT" failed for good, anything else (compared exactly, letter case
// included) is still processing.
RecordingStatus recordingStatusForChapterStatus(const QString &chapterStatus);

} // namespace quillmarch
