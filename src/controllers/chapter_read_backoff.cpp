#include "controllers/chapter_read_backoff.h"

#include <algorithm>

namespace quillmarch {

ChapterReadBackoff::ChapterReadBackoff(std::chrono::seconds pollPeriod)
    : m_pollPeriod(pollPeriod) {}

bool ChapterReadBackoff::isDue(const QString &recordingId, Instant now) const {
    const auto failing = m_failing.constFind(recordingId);
    if (failing == m_failing.cend())
        return true;
    // The poll's timer may fire a little early (coarse timers keep within 5 % of their period), and a
    // wait of one period must still mean the next pass.
    const auto early = m_pollPeriod / 10;
    // A due time further off than any wait can be means the clock was set back: the read is not held up
    // by the time that no longer lies ahead.
    return failing->due <= now + early || failing->due > now + kLongestWait;
}

bool ChapterReadBackoff::failed(const QString &recordingId, Instant now, const QString &text,
                                std::optional<Instant> retryAt) {
    Failing &failing = m_failing[recordingId];
    // The wait reaches its longest after a handful of failures; the count stops well past that, before the
    // doubling could overflow.
    failing.inARow = std::min(failing.inARow + 1, 16);
    const auto doubled = m_pollPeriod * (qint64(1) << (failing.inARow - 1));
    const Instant latest = now + kLongestWait;
    failing.due = std::min<Instant>(now + doubled, latest);
    if (retryAt)
        failing.due = std::clamp(*retryAt, failing.due, latest);
    if (failing.told == text)
        return false;
    failing.told = text;
    return true;
}

void ChapterReadBackoff::answered(const QString &recordingId) {
    m_failing.remove(recordingId);
}

} // namespace quillmarch
