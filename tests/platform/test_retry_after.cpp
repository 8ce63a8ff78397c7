/*
 * Checks how the value of an HTTP Retry-After header becomes an instant, measured against a fixed
 * time of the answer. A count of seconds is added to that time, the three HTTP date forms name an
 * instant themselves, and other text gives an empty optional.
 */
#include "platform/retry_after.h"

#include <QTest>

#include <chrono>
#include <optional>

using namespace quillmarch;
using namespace std::chrono_literals;

using OptionalInstant = std::optional<Instant>;
// Qt Test keeps column values in its meta-type system, so the optional has to be known there.
Q_DECLARE_METATYPE(OptionalInstant)

namespace {
// Saturday 2026-03-07 19:00:00 UTC.
const Instant kAnsweredAt = parseInstant(QStringLiteral("2026-03-07T19:00:00Z"));
} // namespace

class RetryAfterTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsSecondsAndDates_data() {
        QTest::addColumn<QString>("header");
        QTest::addColumn<OptionalInstant>("expected");
        QTest::newRow("seconds") << QStringLiteral("120") << OptionalInstant(kAnsweredAt + 120s);
        QTest::newRow("zero") << QStringLiteral("0") << OptionalInstant(kAnsweredAt);
        QTest::newRow("blanks around") << QStringLiteral(" 30 ") << OptionalInstant(kAnsweredAt + 30s);
        // Too large for 64 bits but still a number, so the wait is capped at 366 days rather than
        // left unread.
        QTest::newRow("a number past a year")
            << QStringLiteral("99999999999999999999999") << OptionalInstant(kAnsweredAt + 366 * 24h);
        QTest::newRow("preferred date")
            << QStringLiteral("Sat, 07 Mar 2026 19:05:00 GMT") << OptionalInstant(kAnsweredAt + 5min);
        QTest::newRow("older date with a two-digit year")
            << QStringLiteral("Saturday, 07-Mar-26 19:05:00 GMT") << OptionalInstant(kAnsweredAt + 5min);
        QTest::newRow("C library's date")
            << QStringLiteral("Sat Mar  7 19:05:00 2026") << OptionalInstant(kAnsweredAt + 5min);
        // An hour before the answer: the result is raised to the time of the answer, never
        // earlier.
        QTest::newRow("a date already past")
            << QStringLiteral("Sat, 07 Mar 2026 18:00:00 GMT") << OptionalInstant(kAnsweredAt);
        QTest::newRow("empty") << QString() << OptionalInstant();
        QTest::newRow("negative") << QStringLiteral("-5") << OptionalInstant();
        QTest::newRow("fraction") << QStringLiteral("1.5") << OptionalInstant();
        // These are decimal digits to Unicode, and QChar::isDigit() accepts them; only 0 to 9 may
        // count here.
        QTest::newRow("digits of another script") << QStringLiteral("\u0661\u0662") << OptionalInstant();
        QTest::newRow("a word") << QStringLiteral("soon") << OptionalInstant();
        // parseInstant() reads this form, but it is no HTTP date.
        QTest::newRow("a date in another form")
            << QStringLiteral("2026-03-07T19:05:00Z") << OptionalInstant();
    }

    void readsSecondsAndDates() {
        QFETCH(QString, header);
        QFETCH(OptionalInstant, expected);
        const OptionalInstant read = retryAfterInstant(header, kAnsweredAt);
        // The message shows the instant that was read, or "none", when the two differ.
        QVERIFY2(read == expected, qPrintable(read ? formatInstant(*read) : QStringLiteral("none")));
    }
};

QTEST_GUILESS_MAIN(RetryAfterTest)
#include "test_retry_after.moc"
