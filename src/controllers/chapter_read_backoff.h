#pragma once

#include "platform/instant.h"

#include <QHash>
#include <QString>

#include <chrono>
#include <optional>

namespace quillmarch {

// When the chapter of a recording whose reads have been failing is read next, and whether a failure is
// news to tell.
//
// Reads that fail in a row wait longer each time: one poll period after the first failure, twice as long
// after each further one, up to kLongestWait. A Retry-After the service answered lengthens the wait, to
// kLongestWait at most, so a service that is down or overloaded is asked less and less often and no date
// it sends can stop the reads. A failure is told once: the same text again is no news until the chapter's
// read succeeds or fails in another way.
class ChapterReadBackoff {
public:
    static constexpr std::chrono::minutes kLongestWait{10};

    explicit ChapterReadBackoff(std::chrono::seconds pollPeriod);

    // Whether the chapter may be read by a pass that starts at `now`.
    bool isDue(const QString &recordingId, Instant now) const;
    // A read of a pass that started at `now` failed with `text`; the service asked to be asked again no
    // sooner than `retryAt`, when it said so. Tells whether `text` is news.
    bool failed(const QString &recordingId, Instant now, const QString &text, std::optional<Instant> retryAt);
    // The service answered: the chapter is read at every pass again and its next failure is news.
    void answered(const QString &recordingId);

private:
    struct Failing {
        int inARow = 0;
        Instant due;
        QString told;
    };

    std::chrono::seconds m_pollPeriod;
    QHash<QString, Failing> m_failing;
};

} // namespace quillmarch
