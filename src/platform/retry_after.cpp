#include "platform/retry_after.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include <algorithm>
#include <chrono>

namespace quillmarch {

namespace {

// Far enough for any wait a service means; a longer number is read as this rather than overflowing.
constexpr qint64 kLongestSeconds = 366LL * 24 * 3600;

std::optional<std::chrono::seconds> delaySeconds(const QString &text) {
    if (text.isEmpty() ||
        !std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isDigit() && c.unicode() < 128; }))
        return std::nullopt;
    qint64 seconds = 0;
    for (const QChar digit : text) {
        seconds = seconds * 10 + (digit.unicode() - '0');
        if (seconds > kLongestSeconds)
            return std::chrono::seconds(kLongestSeconds);
    }
    return std::chrono::seconds(seconds);
}

// Sun, 06 Nov 1994 08:49:37 GMT; Sunday, 06-Nov-94 08:49:37 GMT; Sun Nov  6 08:49:37 1994. Always UTC;
// names are English whatever the machine's language.
std::optional<Instant> httpDate(const QString &text) {
    const QLocale english = QLocale::c();
    const QString single = text.simplified();
    QDateTime read = english.toDateTime(single, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (!read.isValid() && single.contains(QLatin1Char('-'))) {
        // Qt reads a two-digit year as 19xx and then finds the weekday wrong for it, so the weekday is left
        // out and the century put right: a year before 1970 is taken as 20xx.
        read = english.toDateTime(single.section(QLatin1Char(' '), 1),
                                  QStringLiteral("dd-MMM-yy HH:mm:ss 'GMT'"));
        if (read.isValid() && read.date().year() < 1970)
            read = read.addYears(100);
    }
    if (!read.isValid())
        read = english.toDateTime(single, QStringLiteral("ddd MMM d HH:mm:ss yyyy"));
    if (!read.isValid())
        return std::nullopt;
    read.setTimeZone(QTimeZone::utc());
    return instantFromMilliseconds(read.toMSecsSinceEpoch());
}

} // namespace

std::optional<Instant> retryAfterInstant(const QString &header, Instant answeredAt) {
    const QString text = header.trimmed();
    if (const auto delay = delaySeconds(text))
        return answeredAt + *delay;
    if (const auto date = httpDate(text))
        return std::max(*date, answeredAt);
    return std::nullopt;
}

} // namespace quillmarch
