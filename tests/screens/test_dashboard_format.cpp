/*
 * Checks the texts the dashboard shows for durations, dates, sizes and recording headlines, and
 * that a change of the machine's time zone reaches them. Dates are given as UTC instants and
 * compared after useTimeZone() has set the process zone, so that zone is state shared by the tests
 * and has to be set before anything is formatted. The last test follows a zone change from
 * LocalTimeZone::check() to the recordings model and the formatter used by QML, counting their
 * signals.
 */
#include "controllers/recording_list_model.h"
#include "platform/instant.h"
#include "platform/local_time_zone.h"
#include "screens/recorder_dashboard_screen/dashboard_format.h"

#include <QSignalSpy>
#include <QTest>

#include <ctime>

using namespace quillmarch;
using namespace quillmarch::dashboard_format;

namespace {
// Sets the machine's zone for this process, as a user changing it would; QDateTime's local time follows.
void useTimeZone(const QByteArray &zone) {
    qputenv("TZ", zone);
    tzset();
}
} // namespace

class DashboardFormatTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this after each row, so a zone set by one does not leak into the next.
    void cleanup() { useTimeZone("UTC"); }

    void formatsDurations_data() {
        QTest::addColumn<qint64>("milliseconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << QStringLiteral("00:00:00");
        // Part seconds are cut, not rounded: 59,999 ms stays at 59 seconds.
        QTest::newRow("one ms short of a minute") << qint64(59'999) << QStringLiteral("00:00:59");
        QTest::newRow("one minute") << qint64(60'000) << QStringLiteral("00:01:00");
        // 3,723,999 ms is 3,600,000 + 120,000 + 3,999, so one hour, two minutes and three whole
        // seconds.
        QTest::newRow("1 h 2 min 3.999 s") << qint64(3'723'999) << QStringLiteral("01:02:03");
        QTest::newRow("24 hours do not wrap") << qint64(86'400'000) << QStringLiteral("24:00:00");
        // Two digits are the least width for hours, not a limit.
        QTest::newRow("100 hours") << qint64(360'000'000) << QStringLiteral("100:00:00");
    }
    void formatsDurations() {
        QFETCH(qint64, milliseconds);
        QFETCH(QString, text);
        QCOMPARE(formatDuration(milliseconds), text);
    }

    // The same instants read differently in each zone, and across New York's change to summer time.
    void formatsLocalDateTimes_data() {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QString>("instant");
        QTest::addColumn<QString>("dateTime");
        QTest::addColumn<QString>("updateTimestamp");
        // The two texts differ in their clock: dateTime has twelve hours without a leading zero,
        // updateTimestamp twenty-four with one.
        QTest::newRow("UTC evening") << QByteArray("UTC") << QStringLiteral("2026-03-07T21:05:00Z")
                                     << QStringLiteral("03/07/2026 9:05 PM")
                                     << QStringLiteral("03/07/2026 21:05");
        // The hour after midnight is 12 AM, not 0 AM, and the 30 seconds are dropped.
        QTest::newRow("January past midnight")
            << QByteArray("UTC") << QStringLiteral("2026-01-04T00:07:30Z")
            << QStringLiteral("01/04/2026 12:07 AM") << QStringLiteral("01/04/2026 00:07");
        // Noon's hour is 12 PM; taking 12 off each hour from noon on would give 0:30 PM.
        QTest::newRow("half past noon")
            << QByteArray("UTC") << QStringLiteral("2026-06-01T12:30:00Z")
            << QStringLiteral("06/01/2026 12:30 PM") << QStringLiteral("06/01/2026 12:30");
        QTest::newRow("one in the afternoon")
            << QByteArray("UTC") << QStringLiteral("2026-06-01T13:00:59Z")
            << QStringLiteral("06/01/2026 1:00 PM") << QStringLiteral("06/01/2026 13:00");
        // Nine hours ahead of UTC: 21:05 becomes 06:05 and the date moves on.
        QTest::newRow("Tokyo, next day")
            << QByteArray("Asia/Tokyo") << QStringLiteral("2026-03-07T21:05:00Z")
            << QStringLiteral("03/08/2026 6:05 AM") << QStringLiteral("03/08/2026 06:05");
        // Still five hours behind UTC. One minute later, in the next row, it is four, so 1:59 is
        // followed by 3:00 and no local time begins with 2.
        QTest::newRow("New York before DST")
            << QByteArray("America/New_York") << QStringLiteral("2026-03-08T06:59:00Z")
            << QStringLiteral("03/08/2026 1:59 AM") << QStringLiteral("03/08/2026 01:59");
        QTest::newRow("New York after DST")
            << QByteArray("America/New_York") << QStringLiteral("2026-03-08T07:00:00Z")
            << QStringLiteral("03/08/2026 3:00 AM") << QStringLiteral("03/08/2026 03:00");
        // 01:05 less five hours is 20:05 of the day before.
        QTest::newRow("New York, previous evening")
            << QByteArray("America/New_York") << QStringLiteral("2026-03-07T01:05:00Z")
            << QStringLiteral("03/06/2026 8:05 PM") << QStringLiteral("03/06/2026 20:05");
        QTest::newRow("morning of the update check")
            << QByteArray("Europe/Berlin") << QStringLiteral("2026-03-03T08:07:41Z")
            << QStringLiteral("03/03/2026 9:07 AM") << QStringLiteral("03/03/2026 09:07");
        // The input must have four year digits, but the output writes 999 as it is.
        QTest::newRow("year is not padded")
            << QByteArray("UTC") << QStringLiteral("0999-12-31T23:59:00Z")
            << QStringLiteral("12/31/999 11:59 PM") << QStringLiteral("12/31/999 23:59");
    }
    void formatsLocalDateTimes() {
        QFETCH(QByteArray, zone);
        QFETCH(QString, instant);
        QFETCH(QString, dateTime);
        QFETCH(QString, updateTimestamp);
        // Has to come before the formatting below. The parsing does not depend on it, as the rows'
        // instants end in Z.
        useTimeZone(zone);
        const Instant parsed = parseInstant(instant);
        QCOMPARE(formatDateTime(parsed), dateTime);
        QCOMPARE(formatUpdateTimestamp(parsed), updateTimestamp);
        // QML hands the same instant over as a date in UTC.
        const QDateTime asDate = QDateTime::fromMSecsSinceEpoch(millisecondsSinceEpoch(parsed), Qt::UTC);
        // The date is marked as UTC, so the formatter has to convert it to the local zone itself
        // to reach the same text.
        QCOMPARE(DashboardFormat::formatDateTime(asDate), dateTime);
        QCOMPARE(DashboardFormat::formatUpdateTimestamp(asDate), updateTimestamp);
    }

    void formatsGigabytes_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << QStringLiteral("0.0 GB");
        // A gigabyte here is 1,073,741,824 bytes, and one and a half times that is this row's
        // number.
        QTest::newRow("one and a half") << qint64(1'610'612'736) << QStringLiteral("1.5 GB");
        // The cast comes first so that the product, 53,687,091,200, is worked out in 64 bits; it
        // does not fit an int.
        QTest::newRow("fifty") << qint64(50) * 1'073'741'824 << QStringLiteral("50.0 GB");
        // About 1.96 gigabytes: rounding gives 2.0, where cutting would give 1.9.
        QTest::newRow("rounds to one decimal") << qint64(2'104'533'975) << QStringLiteral("2.0 GB");
    }
    void formatsGigabytes() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatGigabytes(bytes), text);
    }

    void headsRecordingsByStartTime() {
        useTimeZone("America/New_York");
        RecordingManifest manifest;
        manifest.id = QStringLiteral("5c1e5a1c-9c1a-4a43-8d1e-0b7c2f3d4e5f");
        // Without a start time the headline falls back to the id.
        QCOMPARE(headlineForManifest(manifest), manifest.id);
        manifest.startedAt = parseInstant(QStringLiteral("2026-03-08T02:05:00Z"));
        // 02:05 UTC less five hours is 21:05 of the day before, so the date changes too.
        QCOMPARE(headlineForManifest(manifest), QStringLiteral("Session 03/07/2026 9:05 PM"));
    }

    // A change of the machine's zone reaches what draws local times: the recordings model rewrites its
    // headlines and QML's formatter moves to a new zone revision (which its date bindings read). Reading
    // the same zone again changes nothing.
    void aZoneChangeRedrawsLocalTimes_data() {
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::newRow("New York to Tokyo")
            << QByteArray("America/New_York") << QByteArray("Asia/Tokyo")
            << QStringLiteral("Session 03/07/2026 9:05 PM") << QStringLiteral("Session 03/08/2026 11:05 AM");
        QTest::newRow("UTC to New York")
            << QByteArray("UTC") << QByteArray("America/New_York")
            << QStringLiteral("Session 03/08/2026 2:05 AM") << QStringLiteral("Session 03/07/2026 9:05 PM");
        // Setting the same zone again must send no signal and leave the revision alone.
        QTest::newRow("Tokyo again") << QByteArray("Asia/Tokyo") << QByteArray("Asia/Tokyo")
                                     << QStringLiteral("Session 03/08/2026 11:05 AM")
                                     << QStringLiteral("Session 03/08/2026 11:05 AM");
    }
    void aZoneChangeRedrawsLocalTimes() {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(QString, before);
        QFETCH(QString, after);
        useTimeZone(from);
        // The instance is shared by the rows, and cleanup() changes TZ without a check(). Catching
        // up here, before the spies exist, keeps that older change out of the counts.
        LocalTimeZone::instance().check();

        RecordingManifest manifest;
        manifest.id = QStringLiteral("rec-zone");
        manifest.startedAt = parseInstant(QStringLiteral("2026-03-08T02:05:00Z"));
        RecordingListModel model;
        model.setRecordings({manifest});
        DashboardFormat format;
        // Asks the model anew on each call, so it can be compared before and after the change.
        const auto headline = [&] {
            return model.data(model.index(0), RecordingListModel::HeadlineRole).toString();
        };
        QCOMPARE(headline(), before);
        QSignalSpy rewritten(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy revised(&format, &DashboardFormat::zoneChanged);

        useTimeZone(to);
        // The counts are compared right after this call without running the event loop, so the
        // signals must arrive before check() returns.
        LocalTimeZone::instance().check();
        const int changes = from == to ? 0 : 1;
        QCOMPARE(rewritten.size(), changes);
        // The third argument of dataChanged lists the changed roles. An empty list would mean all
        // of them in Qt, but the test wants the headline named. Without a change there is no first
        // signal to look at.
        if (changes)
            QVERIFY(rewritten.first().at(2).value<QList<int>>().contains(RecordingListModel::HeadlineRole));
        QCOMPARE(revised.size(), changes);
        // A new formatter starts at revision 0, so its revision equals the number of changes.
        QCOMPARE(format.zoneRevision(), changes);
        QCOMPARE(headline(), after);
    }
};

// The model and the formatter are used without a window, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(DashboardFormatTest)
#include "test_dashboard_format.moc"
