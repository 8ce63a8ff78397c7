/*
 * Turns durations, instants and byte counts into the texts shown on the dashboard. The free
 * functions do the formatting; DashboardFormat forwards to them and converts each QDateTime to an
 * Instant on the way. When the machine's time zone changes, it raises a revision number and emits
 * zoneChanged(), so that texts in local time can be made again.
 */
#include "screens/recorder_dashboard_screen/dashboard_format.h"

#include "controllers/recording_item.h"
#include "platform/local_time_zone.h"

namespace quillmarch::dashboard_format {

namespace {

// The width is a minimum: 7 gives "07" at width 2, while 123 stays "123".
QString padded(qint64 value, int width) {
    return QString::number(value).rightJustified(width, QLatin1Char('0'));
}

// QDateTime's local time asks the C library, which reads TZ afresh after tzset().
QDateTime localDateTime(Instant instant) {
    return QDateTime::fromMSecsSinceEpoch(millisecondsSinceEpoch(instant), Qt::LocalTime);
}

QString monthDayYear(const QDate &date) {
    return padded(date.month(), 2) + QLatin1Char('/') + padded(date.day(), 2) + QLatin1Char('/') +
           QString::number(date.year());
}

} // namespace

QString formatDuration(qint64 milliseconds) {
    // Truncation towards zero, as the clock never shows a negative running time.
    const qint64 seconds = milliseconds / 1000;
    // The % operator keeps the sign of the dividend, so the divisor is added to bring the result
    // into 0 to divisor - 1.
    const auto positiveModulo = [](qint64 value, qint64 divisor) {
        return ((value % divisor) + divisor) % divisor;
    };
    // Hours are not wrapped into days. 3,725,999 ms is 3725 s, which gives 1 hour, 2 minutes and 5
    // seconds: "01:02:05". 360,000,000 ms gives "100:00:00".
    const qint64 hours = seconds / 3600;
    const qint64 minutes = positiveModulo(seconds, 3600) / 60;
    const qint64 rest = positiveModulo(seconds, 60);
    return padded(hours, 2) + QLatin1Char(':') + padded(minutes, 2) + QLatin1Char(':') + padded(rest, 2);
}

QString formatDateTime(Instant instant) {
    const QDateTime local = localDateTime(instant);
    const int hour = local.time().hour();
    // Midnight and noon both show 12: hour 0 gives "12:05 AM", hour 12 "12:05 PM" and hour 13
    // "1:05 PM".
    const int hour12 = hour == 0 ? 12 : (hour > 12 ? hour - 12 : hour);
    return monthDayYear(local.date()) + QLatin1Char(' ') + QString::number(hour12) + QLatin1Char(':') +
           padded(local.time().minute(), 2) + (hour < 12 ? QStringLiteral(" AM") : QStringLiteral(" PM"));
}

QString formatUpdateTimestamp(Instant instant) {
    const QDateTime local = localDateTime(instant);
    return monthDayYear(local.date()) + QLatin1Char(' ') + padded(local.time().hour(), 2) + QLatin1Char(':') +
           padded(local.time().minute(), 2);
}

QString formatGigabytes(qint64 bytes) {
    // The divisor is 1024 cubed, so 1,610,612,736 bytes give "1.5 GB". Small amounts round down to
    // "0.0 GB".
    const double gigabytes = static_cast<double>(bytes) / 1073741824.0;
    return QString::number(gigabytes, 'f', 1) + QStringLiteral(" GB");
}

QString headlineForManifest(const RecordingManifest &manifest) {
    // The recordings model heads its rows with it; one text for both.
    return recordingHeadline(manifest);
}

} // namespace quillmarch::dashboard_format

namespace quillmarch {

namespace {
// Milliseconds since the epoch do not depend on the QDateTime's own zone, so the text is in the
// machine's local time whatever zone the value carried.
Instant instantOf(const QDateTime &dateTime) {
    return instantFromMilliseconds(dateTime.toMSecsSinceEpoch());
}
} // namespace

DashboardFormat::DashboardFormat(QObject *parent)
    : QObject(parent) {
    connect(&LocalTimeZone::instance(), &LocalTimeZone::changed, this, [this] {
        // Raised before the signal, so a slot that reads the revision sees the new value.
        ++m_zoneRevision;
        Q_EMIT zoneChanged();
    });
}

QString DashboardFormat::formatDuration(qint64 milliseconds) {
    return dashboard_format::formatDuration(milliseconds);
}

QString DashboardFormat::formatDateTime(const QDateTime &dateTime) {
    // An invalid QDateTime names no instant and gives an empty text instead of a made-up date.
    return dateTime.isValid() ? dashboard_format::formatDateTime(instantOf(dateTime)) : QString();
}

QString DashboardFormat::formatUpdateTimestamp(const QDateTime &dateTime) {
    return dateTime.isValid() ? dashboard_format::formatUpdateTimestamp(instantOf(dateTime)) : QString();
}

QString DashboardFormat::formatGigabytes(qint64 bytes) {
    return dashboard_format::formatGigabytes(bytes);
}

} // namespace quillmarch
