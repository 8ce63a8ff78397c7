/*
 * Turns a recording's manifest into its headline text and the item values that take more than
 * reading a field. The headline and the start time share one helper that yields UTC, and only the
 * headline converts the result to local time.
 */
#include "controllers/recording_item.h"

#include "models/recording_status.h"

#include <QLocale>

namespace quillmarch {

namespace {
QDateTime utcDateTime(const Instant &instant) {
    return QDateTime::fromMSecsSinceEpoch(millisecondsSinceEpoch(instant), Qt::UTC);
}
} // namespace

QString recordingHeadline(const RecordingManifest &manifest) {
    if (!manifest.startedAt)
        return manifest.id;
    const QDateTime local = utcDateTime(*manifest.startedAt).toLocalTime();
    // Written out by hand: the locale's own short format differs between Qt versions and machines.
    const int hour = local.time().hour();
    // Maps the 24-hour clock to 12 hours: 0 becomes 12 (AM), 12 stays 12 (PM), 21 becomes 9 (PM).
    const int hour12 = hour == 0 ? 12 : (hour > 12 ? hour - 12 : hour);
    return QStringLiteral("Session %1/%2/%3 %4:%5 %6")
        .arg(local.date().month(), 2, 10, QLatin1Char('0'))
        .arg(local.date().day(), 2, 10, QLatin1Char('0'))
        .arg(local.date().year())
        .arg(hour12)
        .arg(local.time().minute(), 2, 10, QLatin1Char('0'))
        .arg(hour < 12 ? QStringLiteral("AM") : QStringLiteral("PM"));
}

QString RecordingItem::statusWord() const {
    return recordingStatusToDatabase(manifest.status);
}

QDateTime RecordingItem::startedAt() const {
    // Stays in UTC, unlike the headline.
    return manifest.startedAt ? utcDateTime(*manifest.startedAt) : QDateTime();
}

} // namespace quillmarch
