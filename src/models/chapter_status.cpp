/*
 * Maps chapter status words to recording statuses.
 */
#include "models/chapter_status.h"

namespace quillmarch {

RecordingStatus recordingStatusForChapterStatus(const QString &chapterStatus) {
    if (chapterStatus == QLatin1String("COMPLETED") || chapterStatus == QLatin1String("AWAITING_VOICE_SETUP"))
        return RecordingStatus::complete;
    if (chapterStatus == QLatin1String("FAILED") || chapterStatus == QLatin1String("OVER_LIMIT"))
        return RecordingStatus::failedFatal;
    // An empty word and kDefaultChapterStatus land here too, and so would a new final word until
    // it is listed above.
    return RecordingStatus::processing;
}

} // namespace quillmarch
