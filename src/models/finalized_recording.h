#pragma once

#include <QString>

namespace quillmarch {

// The chapter the service made from an uploaded recording.
struct FinalizedRecording {
    QString chapterId;
    // The service's status word, "TRANSCRIBING" when its answer carried none.
    QString chapterStatus;

    friend bool operator==(const FinalizedRecording &, const FinalizedRecording &) = default;
};

} // namespace quillmarch
