#pragma once

#include <QString>

#include <chrono>

namespace quillmarch {

// A point in time with microsecond precision, always held in UTC.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// "2026-03-07T19:04:05.120Z", or "2026-03-07T19:04:05.120417Z" when the microseconds are not zero.
// Text in this form sorts in the order of its instants.
QString formatInstant(Instant instant);

// Reads ISO-8601 date-times: extended ("2026-03-07T19:04:05") or basic ("20260307T190405") form, an
// optional fraction, and "Z", a numeric offset ("+01:00", "+0100", "+01") or no zone, which means
// the machine's local time. A date alone means local midnight. Throws FormatError.
Instant parseInstant(const QString &text);
Instant parseInstant(QStringView text);

Instant instantFromMilliseconds(qint64 millisecondsSinceEpoch);
qint64 millisecondsSinceEpoch(Instant instant);

} // namespace quillmarch
