/*
 * Checks that an instant written as text reads back as the same instant, and that parseInstant
 * takes the looser ISO 8601 forms but throws FormatError for malformed text. Rows come from the
 * matching _data function, and their expected values from utc(), which works from calendar fields
 * through std::chrono and so does not lean on the parser. The process zone is set before the first
 * row, because text without a zone is read as local time.
 */
#include "platform/errors.h"
#include "platform/instant.h"

#include <QTest>

using namespace quillmarch;
using namespace std::chrono;

namespace {
// The fields must form a real calendar date, as nothing here checks them. micros is added to the
// whole second: 120417 gives .120417.
Instant utc(int y, unsigned mo, unsigned d, int h, int mi, int s, qint64 micros = 0) {
    return Instant{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
                   microseconds{micros}};
}
} // namespace

class InstantTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // A zone with an offset makes "no zone means local time" observable.
        qputenv("TZ", "Europe/Berlin");
        // Makes the C library take up the new TZ; setting the variable alone need not reach later
        // conversions.
        tzset();
    }

    void formats_data() {
        QTest::addColumn<Instant>("instant");
        QTest::addColumn<QString>("text");
        // A whole number of milliseconds prints three digits; the next row's 120417 microseconds
        // need all six.
        QTest::newRow("milliseconds")
            << utc(2026, 3, 7, 19, 4, 5, 120000) << QStringLiteral("2026-03-07T19:04:05.120Z");
        QTest::newRow("microseconds")
            << utc(2026, 3, 7, 19, 4, 5, 120417) << QStringLiteral("2026-03-07T19:04:05.120417Z");
        QTest::newRow("zero fraction")
            << utc(2026, 1, 1, 0, 0, 0) << QStringLiteral("2026-01-01T00:00:00.000Z");
        QTest::newRow("one microsecond")
            << utc(1999, 12, 31, 23, 59, 59, 1) << QStringLiteral("1999-12-31T23:59:59.000001Z");
        QTest::newRow("early year") << utc(812, 6, 2, 1, 2, 3) << QStringLiteral("0812-06-02T01:02:03.000Z");
    }

    void formats() {
        QFETCH(Instant, instant);
        QFETCH(QString, text);
        QCOMPARE(formatInstant(instant), text);
        // The way back must lose nothing, down to the single microsecond of the 1999 row.
        QCOMPARE(parseInstant(text), instant);
    }

    void parses_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Instant>("instant");
        const Instant base = utc(2026, 3, 7, 19, 4, 5);
        QTest::newRow("extended Z") << QStringLiteral("2026-03-07T19:04:05Z") << base;
        QTest::newRow("basic Z") << QStringLiteral("20260307T190405Z") << base;
        QTest::newRow("lower-case z") << QStringLiteral("2026-03-07t19:04:05z") << base;
        QTest::newRow("space separator") << QStringLiteral("2026-03-07 19:04:05Z") << base;
        QTest::newRow("short fraction")
            << QStringLiteral("2026-03-07T19:04:05.5Z") << base + milliseconds{500};
        // Digits past the sixth are cut, not rounded: .1234567 gives 123456 microseconds, where
        // rounding would give 123457.
        QTest::newRow("long fraction")
            << QStringLiteral("2026-03-07T19:04:05.1234567Z") << base + microseconds{123456};
        QTest::newRow("comma fraction")
            << QStringLiteral("2026-03-07T19:04:05,25Z") << base + milliseconds{250};
        QTest::newRow("offset extended") << QStringLiteral("2026-03-07T21:04:05+02:00") << base;
        // 16:34:05 at two and a half hours behind UTC is 19:04:05 UTC.
        QTest::newRow("offset basic") << QStringLiteral("20260307T163405-0230") << base;
        QTest::newRow("offset hours") << QStringLiteral("2026-03-07T20:04:05+01") << base;
        QTest::newRow("minutes only") << QStringLiteral("2026-03-07T19:04Z") << base - seconds{5};
        // Berlin is one hour ahead of UTC in March and two in July, hence 20:04 here and 21:04 in
        // the next row.
        QTest::newRow("local winter") << QStringLiteral("2026-03-07T20:04:05") << base;
        QTest::newRow("local summer") << QStringLiteral("2026-07-07T21:04:05") << utc(2026, 7, 7, 19, 4, 5);
        // A bare date means local midnight, which in Berlin's winter is 23:00 UTC of the day
        // before.
        QTest::newRow("local date") << QStringLiteral("2026-03-08") << utc(2026, 3, 7, 23, 0, 0);
    }

    void parses() {
        QFETCH(QString, text);
        QFETCH(Instant, instant);
        QCOMPARE(parseInstant(text), instant);
    }

    void rejects_data() {
        QTest::addColumn<QString>("text");
        // Values are checked as well as shape: February 30 and hour 24 are refused, a decimal
        // point needs a digit after it, and nothing may follow the zone.
        for (const char *text : {"", "yesterday", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                                 "2026-03-07T24:00:00Z", "2026-03-07T19:04:05.Z", "2026-03-07T19:04:05Zjunk",
                                 "2026-03-07T19:04:05+25:00", "2026-3-7T19:04:05Z"})
            QTest::newRow(text) << QString::fromLatin1(text);
    }

    void rejects() {
        QFETCH(QString, text);
        QVERIFY_THROWS_EXCEPTION(FormatError, parseInstant(text));
    }
};

QTEST_GUILESS_MAIN(InstantTest)
#include "test_instant.moc"
