/*
 * Converts between microsecond UTC instants and ISO-8601 text or millisecond counts. Reading is
 * one left-to-right pass: a cursor moves over the text, small helpers consume characters or throw,
 * and the date and time of day are range-checked once the whole text is used up. With a zone in
 * the text the result is plain arithmetic; without one it depends on the machine's time zone.
 */
#include "platform/instant.h"

#include "platform/errors.h"

#include <QDateTime>
#include <QTimeZone>

#include <optional>

namespace quillmarch {

using namespace std::chrono;

QString formatInstant(Instant instant) {
    // Floor, not truncation, keeps the time of day non-negative before 1970: one microsecond
    // before the epoch is 1969-12-31 plus 23:59:59.999999.
    const auto day = floor<days>(instant);
    const year_month_day date{day};
    const hh_mm_ss time{instant - day};
    const auto micros = time.subseconds().count();

    QString text = QStringLiteral("%1-%2-%3T%4:%5:%6.%7")
                       .arg(static_cast<int>(date.year()), 4, 10, QLatin1Char('0'))
                       .arg(static_cast<unsigned>(date.month()), 2, 10, QLatin1Char('0'))
                       .arg(static_cast<unsigned>(date.day()), 2, 10, QLatin1Char('0'))
                       .arg(time.hours().count(), 2, 10, QLatin1Char('0'))
                       .arg(time.minutes().count(), 2, 10, QLatin1Char('0'))
                       .arg(time.seconds().count(), 2, 10, QLatin1Char('0'))
                       .arg(micros / 1000, 3, 10, QLatin1Char('0'));
    // The last three digits appear only when needed: 120417 gives ".120" then "417", while 120000
    // stays ".120".
    if (micros % 1000 != 0)
        text += QStringLiteral("%1").arg(micros % 1000, 3, 10, QLatin1Char('0'));
    text += QLatin1Char('Z');
    return text;
}

namespace {

// Good for one read(): the cursor starts at zero and is never reset. It holds a view, so the text
// must outlive it.
class InstantReader {
public:
    explicit InstantReader(QStringView text)
        : m_text(text) {}

    Instant read() {
        const int y = digits(4);
        // The first hyphen decides the form of the date; once it is there, the second one is
        // required.
        const bool extended = accept(u'-');
        const int mo = digits(2);
        if (extended)
            expect(u'-');
        const int d = digits(2);

        int h = 0, mi = 0, s = 0;
        qint64 micros = 0;
        std::optional<int> offsetMinutes;
        if (accept(u'T') || accept(u't') || accept(u' ')) {
            h = digits(2);
            const bool colons = accept(u':');
            // Minutes and seconds may each be left out, and a fraction is looked for only after
            // seconds. The separator after the hour settles whether seconds need a colon too.
            if (colons || peekDigit()) {
                mi = digits(2);
                if ((colons && accept(u':')) || (!colons && peekDigit())) {
                    s = digits(2);
                    if (accept(u'.') || accept(u',')) {
                        micros = fraction();
                    }
                }
            }
            offsetMinutes = zone();
        }
        if (m_pos != m_text.size())
            fail();

        // QDate rejects days such as 30 February. Hour 24 and second 60 are refused as well.
        const QDate date(y, mo, d);
        if (!date.isValid() || h > 23 || mi > 59 || s > 59)
            fail();
        const QTime time(h, mi, s);

        qint64 seconds = 0;
        if (offsetMinutes) {
            // Days since the epoch by the date's Julian day (1970-01-01 is day 2440588): the same count as a
            // UTC QDateTime gives, without building one for every stored instant of a long history.
            constexpr qint64 epochJulianDay = 2440588;
            // The offset is subtracted to reach UTC: 1970-01-02T01:00+01:00 gives 86400 + 3600 -
            // 3600 = 86400.
            seconds = (date.toJulianDay() - epochJulianDay) * 86400 + qint64(h) * 3600 + qint64(mi) * 60 + s -
                      *offsetMinutes * 60;
        } else {
            seconds = QDateTime(date, time, Qt::LocalTime).toSecsSinceEpoch();
        }
        return Instant{std::chrono::seconds{seconds} + microseconds{micros}};
    }

private:
    [[noreturn]] void fail() const {
        throw FormatError(QStringLiteral("Invalid date format"), m_text.toString());
    }

    bool peekDigit() const { return m_pos < m_text.size() && m_text.at(m_pos).isDigit(); }

    // Leaves the cursor alone on a mismatch, so callers can try alternatives in turn.
    bool accept(char16_t c) {
        if (m_pos < m_text.size() && m_text.at(m_pos) == QChar(c)) {
            ++m_pos;
            return true;
        }
        return false;
    }

    void expect(char16_t c) {
        if (!accept(c))
            fail();
    }

    int digits(int count) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (!peekDigit())
                fail();
            value = value * 10 + m_text.at(m_pos++).digitValue();
        }
        return value;
    }

    // Digits past the sixth are below our precision and are dropped.
    qint64 fraction() {
        if (!peekDigit())
            fail();
        qint64 micros = 0;
        int count = 0;
        // Runs through surplus digits too, so that the cursor ends at the zone.
        while (peekDigit()) {
            const int digit = m_text.at(m_pos++).digitValue();
            if (count < 6) {
                micros = micros * 10 + digit;
                ++count;
            }
        }
        // Scales short fractions up to microseconds: ".5" reads as 5 and becomes 500000.
        for (; count < 6; ++count)
            micros *= 10;
        return micros;
    }

    // An empty result means no zone was written, which read() must tell apart from an offset of
    // zero.
    std::optional<int> zone() {
        if (accept(u'Z') || accept(u'z'))
            return 0;
        int sign = 0;
        if (accept(u'+'))
            sign = 1;
        else if (accept(u'-'))
            sign = -1;
        else
            return std::nullopt;
        const int hours = digits(2);
        int minutes = 0;
        if (accept(u':') || peekDigit())
            minutes = digits(2);
        if (hours > 23 || minutes > 59)
            fail();
        // The sign covers the minutes as well, so "-00:30" gives -30.
        return sign * (hours * 60 + minutes);
    }

    QStringView m_text;
    qsizetype m_pos = 0;
};

} // namespace

Instant parseInstant(const QString &text) {
    return InstantReader(text).read();
}

Instant parseInstant(QStringView text) {
    return InstantReader(text).read();
}

Instant instantFromMilliseconds(qint64 millisecondsSinceEpoch) {
    return Instant{milliseconds{millisecondsSinceEpoch}};
}

// Rounds towards the past, also before 1970: -1 microsecond becomes -1 millisecond, not 0.
qint64 millisecondsSinceEpoch(Instant instant) {
    return floor<milliseconds>(instant).time_since_epoch().count();
}

} // namespace quillmarch
