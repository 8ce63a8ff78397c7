/*
 * Feeds the recording list model short "id:STATUS" lists, applies a second list or a single edit,
 * and compares the rows and the signals that came out. Rows are read back through the model's
 * roles in the same notation, so expected and actual lists compare directly. A SignalLog is
 * connected after the first load, which keeps that load out of the expected signals. Other tests
 * read single roles to check labels, tones, offered actions and headlines. The program has its own
 * main because headlines use local time and the time zone must be fixed first.
 */
#include "controllers/recording_item.h"
#include "controllers/recording_list_model.h"
#include "support/recording_seed.h"
#include "theme/tones.h"

#include <QAbstractItemModelTester>
#include <QTest>

using namespace quillmarch;
using namespace quillmarch::testing;

namespace {

// A list written as "id:STATUS" entries, in list order.
QList<RecordingManifest> recordings(const QStringList &entries) {
    // An entry must contain a colon, since parts.at(1) below is out of range for an entry without
    // one.
    QList<RecordingManifest> list;
    for (const QString &entry : entries) {
        const QStringList parts = entry.split(QLatin1Char(':'));
        // The manifests all carry the same instant, so list order comes from the order of the
        // entries alone. The rows that expect no signals depend on equal entries giving equal
        // manifests.
        list.append(seedManifest(parts.at(0), recordingStatusFromDatabase(parts.at(1)),
                                 parseInstant(QStringLiteral("2026-03-07T19:00:00Z"))));
    }
    return list;
}

// Turns the model back into the notation that recordings() reads. It goes through index() and the
// roles, as a view does, so a role that returns the wrong value shows up as a wrong row.
QStringList rowsOf(const RecordingListModel &model) {
    QStringList rows;
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row);
        rows.append(index.data(RecordingListModel::RecordingIdRole).toString() + QLatin1Char(':') +
                    index.data(RecordingListModel::StatusWordRole).toString());
    }
    return rows;
}

// Every structural and data signal of a model, in order, as short lines.
struct SignalLog {
    // The connections use context as their receiver, so they end with the log and no lambda
    // outlives the object it captured. The QObject member also makes the struct impossible to copy
    // or move, which keeps the captured this valid.
    explicit SignalLog(QAbstractItemModel &model) {
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, &context,
                         [this](const QModelIndex &, int first, int last) {
                             lines.append(QStringLiteral("insert %1-%2").arg(first).arg(last));
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, &context,
                         [this](const QModelIndex &, int first, int last) {
                             lines.append(QStringLiteral("remove %1-%2").arg(first).arg(last));
                         });
        // Qt gives the destination of a move as the row the block is put in front of, counted
        // before the move. Taking row 2 to the top therefore reads "move 2 before 0".
        QObject::connect(&model, &QAbstractItemModel::rowsMoved, &context,
                         [this](const QModelIndex &, int first, int, const QModelIndex &, int destination) {
                             lines.append(QStringLiteral("move %1 before %2").arg(first).arg(destination));
                         });
        // An empty role list means that any role of the row may have changed. The suffix tells a
        // full row change, "change 1-1", from one that names its roles, "change 1-1 (some roles)".
        QObject::connect(&model, &QAbstractItemModel::dataChanged, &context,
                         [this](const QModelIndex &from, const QModelIndex &to, const QList<int> &roles) {
                             lines.append(
                                 QStringLiteral("change %1-%2%3")
                                     .arg(from.row())
                                     .arg(to.row())
                                     .arg(roles.isEmpty() ? QString() : QStringLiteral(" (some roles)")));
                         });
        // No expected list contains "reset" or "layout", so a model that rebuilds itself instead
        // of sending row edits fails the comparison.
        QObject::connect(&model, &QAbstractItemModel::modelReset, &context,
                         [this] { lines.append(QStringLiteral("reset")); });
        QObject::connect(&model, &QAbstractItemModel::layoutChanged, &context,
                         [this] { lines.append(QStringLiteral("layout")); });
    }

    // Declared before context and so destroyed after it: the connections are gone before the list
    // they append to.
    QStringList lines;
    QObject context;
};

} // namespace

// A slot ending in _data fills the table for the slot of the same name, and Qt Test runs it first.
// QFETCH and QTEST find columns by their text name, so a renamed column has to change in both
// slots.
class RecordingListModelTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The expected signals fix the order of the edits as well as the result, because row numbers
    // in a later signal count the rows as the earlier ones left them.
    void appliesANewListAsADifference_data() {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<QStringList>("expectedSignals");

        const QString a = QStringLiteral("a:STOPPED"), b = QStringLiteral("b:UPLOADING"),
                      c = QStringLiteral("c:COMPLETE"), d = QStringLiteral("d:PROCESSING");
        QTest::newRow("the same list") << QStringList{a, b, c} << QStringList{a, b, c} << QStringList{};
        QTest::newRow("a new recording on top")
            << QStringList{a, b, c} << QStringList{d, a, b, c} << QStringList{QStringLiteral("insert 0-0")};
        // The expected line has no "(some roles)" suffix: a changed manifest is announced for the
        // whole row, unlike the progress and active-recording updates tested further down.
        QTest::newRow("a status change in the middle")
            << QStringList{a, b, c} << QStringList{a, QStringLiteral("b:PROCESSING"), c}
            << QStringList{QStringLiteral("change 1-1")};
        QTest::newRow("a removal") << QStringList{a, b, c} << QStringList{a, c}
                                   << QStringList{QStringLiteral("remove 1-1")};
        // The recording that changed last moves to the top (the list is newest updatedAt first).
        QTest::newRow("a reorder by updatedAt, with the change that caused it")
            << QStringList{a, b, c} << QStringList{QStringLiteral("c:FAILED_FATAL"), a, b}
            << QStringList{QStringLiteral("move 2 before 0"), QStringLiteral("change 0-0")};
        // Traced from a, b, c: removing row 1 leaves a, c; inserting at 0 gives d, a, c; moving
        // row 2 before row 1 gives d, c, a. No change line follows, as a and c keep their status.
        QTest::newRow("everything at once")
            << QStringList{a, b, c} << QStringList{d, c, a}
            << QStringList{QStringLiteral("remove 1-1"), QStringLiteral("insert 0-0"),
                           QStringLiteral("move 2 before 1")};
        // Start-up's list, however long, is one insertion.
        QTest::newRow("from empty") << QStringList{} << QStringList{a, b}
                                    << QStringList{QStringLiteral("insert 0-1")};
        // Removal goes row by row from the end, so the numbers of the rows still to be removed
        // stay valid: row 1 first, then row 0. Insertion differs, as the row above shows one
        // signal for two rows.
        QTest::newRow("to empty") << QStringList{a, b} << QStringList{}
                                  << QStringList{QStringLiteral("remove 1-1"), QStringLiteral("remove 0-0")};
    }

    // Loads "before", starts listening, then loads "after". Both the final rows and the signals
    // are compared, since correct rows could also come from a needless reset.
    void appliesANewListAsADifference() {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        QFETCH(QStringList, expectedSignals);

        RecordingListModel model;
        // Attached before the first load so that load is checked too. It listens to the model and
        // fails the test when a signal disagrees with the model's actual rows, for example a wrong
        // row count after an insertion.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setRecordings(recordings(before));
        // Created after the first load, otherwise its insertion would stand at the head of the
        // log.
        const SignalLog log(model);

        model.setRecordings(recordings(after));

        QCOMPARE(rowsOf(model), after);
        QCOMPARE(log.lines, expectedSignals);
    }

    // One recording just saved goes to the top, as the database orders it, touching no other row.
    void replacesOneRecordingAtTheTop_data() {
        // These rows assume the starting list that the test slot loads: a:RECORDING, b:UPLOADING,
        // c:COMPLETE. Changing one without the other breaks the expected rows.
        QTest::addColumn<QString>("saved");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<QStringList>("expectedSignals");
        const QString a = QStringLiteral("a:RECORDING"), b = QStringLiteral("b:UPLOADING"),
                      c = QStringLiteral("c:COMPLETE");
        QTest::newRow("the top row changes")
            << QStringLiteral("a:PAUSED") << QStringList{QStringLiteral("a:PAUSED"), b, c}
            << QStringList{QStringLiteral("change 0-0")};
        // The move comes first and the change is reported at the new place, so the second line
        // says row 0 and not row 2.
        QTest::newRow("a row further down")
            << QStringLiteral("c:FAILED_FATAL") << QStringList{QStringLiteral("c:FAILED_FATAL"), a, b}
            << QStringList{QStringLiteral("move 2 before 0"), QStringLiteral("change 0-0")};
        QTest::newRow("a recording not listed yet")
            << QStringLiteral("d:RECORDING") << QStringList{QStringLiteral("d:RECORDING"), a, b, c}
            << QStringList{QStringLiteral("insert 0-0")};
        // The saved recording equals the one already at row 0, so neither a move nor a change may
        // be sent.
        QTest::newRow("nothing changed") << a << QStringList{a, b, c} << QStringList{};
    }

    // Saves one recording into a list of three. The whole list is compared afterwards, so a lost,
    // duplicated or reordered neighbour is noticed as well as a wrong top row.
    void replacesOneRecordingAtTheTop() {
        QFETCH(QString, saved);
        QFETCH(QStringList, after);
        QFETCH(QStringList, expectedSignals);
        RecordingListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setRecordings(recordings(
            {QStringLiteral("a:RECORDING"), QStringLiteral("b:UPLOADING"), QStringLiteral("c:COMPLETE")}));
        const SignalLog log(model);

        model.replaceRecording(recordings({saved}).first());

        QCOMPARE(rowsOf(model), after);
        QCOMPARE(log.lines, expectedSignals);
    }

    // Six calls yield four signals: setting the same active id again and reporting the same 10 of
    // 100 bytes again are silent. A view is thus not redrawn for updates that carry nothing new.
    void activeRecordingAndProgressChangeOnlyTheirRoles() {
        RecordingListModel model;
        model.setRecordings(recordings({QStringLiteral("a:STOPPED"), QStringLiteral("b:UPLOADING")}));
        const SignalLog log(model);

        model.setActiveRecordingId(QStringLiteral("a"));
        model.setActiveRecordingId(QStringLiteral("a"));
        model.setUploadProgress(QStringLiteral("b"), 10, 100);
        model.setUploadProgress(QStringLiteral("b"), 10, 100);
        // Clearing the active id has to announce row 0, the row that loses the mark, although the
        // call itself names no recording.
        model.setActiveRecordingId(std::nullopt);
        model.clearUploadProgress(QStringLiteral("b"));

        // The extra parentheses keep the commas inside the braces from being taken as separate
        // macro arguments.
        QCOMPARE(log.lines, (QStringList{QStringLiteral("change 0-0 (some roles)"),
                                         QStringLiteral("change 1-1 (some roles)"),
                                         QStringLiteral("change 0-0 (some roles)"),
                                         QStringLiteral("change 1-1 (some roles)")}));
        QCOMPARE(model.index(0).data(RecordingListModel::IsActiveRole).toBool(), false);
        // With the progress cleared the total reads as 0, not as the last reported 100.
        QCOMPARE(model.index(1).data(RecordingListModel::BytesTotalRole).toLongLong(), 0);
    }

    // The active mark goes on row 1 and the progress on row 0, so a value attached to the wrong
    // row cannot pass unnoticed.
    void rowsCarryWhatTheTrayDraws() {
        RecordingListModel model;
        RecordingManifest complete = recordings({QStringLiteral("rec-1:COMPLETE")}).first();
        complete.chapterId = QStringLiteral("chapter-9");
        RecordingManifest neverStarted = recordings({QStringLiteral("rec-2:READY")}).first();
        // Without a start time there is no date to show, and the headline falls back to the
        // recording's id, "rec-2".
        neverStarted.startedAt.reset();
        model.setRecordings({complete, neverStarted});
        model.setActiveRecordingId(QStringLiteral("rec-2"));
        model.setUploadProgress(QStringLiteral("rec-1"), 5, 50);

        const QModelIndex first = model.index(0);
        QCOMPARE(first.data(RecordingListModel::StatusRole).value<RecordingStatusForView::Value>(),
                 RecordingStatusForView::Value::Complete);
        QCOMPARE(first.data(RecordingListModel::ChapterIdRole).toString(), QStringLiteral("chapter-9"));
        QCOMPARE(first.data(RecordingListModel::IsActiveRole).toBool(), false);
        QCOMPARE(first.data(RecordingListModel::BytesSentRole).toLongLong(), 5);
        // Just the prefix is checked here; the date and time after it are covered by
        // headlineFollowsTheLocalClock.
        QVERIFY(
            first.data(RecordingListModel::HeadlineRole).toString().startsWith(QStringLiteral("Session ")));
        QCOMPARE(first.data(RecordingListModel::RecordingRole).value<RecordingItem>().id(),
                 QStringLiteral("rec-1"));

        const QModelIndex second = model.index(1);
        QCOMPARE(second.data(RecordingListModel::HeadlineRole).toString(), QStringLiteral("rec-2"));
        QCOMPARE(second.data(RecordingListModel::ChapterIdRole).toString(), QString());
        QCOMPARE(second.data(RecordingListModel::IsActiveRole).toBool(), true);
        // Role names are what QML delegates bind to, so renaming one breaks the views without a
        // compile error.
        QCOMPARE(model.roleNames().value(RecordingListModel::BytesTotalRole), QByteArray("bytesTotal"));
    }

    // What a row shows and offers, from the one table of status meanings; a row whose audio is going out
    // reads as uploading whatever its stored status.
    void rowMeaning_data() {
        // Columns of the table below. The tone travels as an int because the test reads the role
        // with toInt().
        QTest::addColumn<QString>("status");
        // "-": no chapter id at all.
        QTest::addColumn<QString>("chapterId");
        QTest::addColumn<bool>("sending");
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("tone");
        QTest::addColumn<bool>("canRetry");
        QTest::addColumn<bool>("canOpen");

        const struct {
            const char *status;
            const char *label;
            Tones::Tone tone;
            bool retry;
        } table[] = {
            {"READY", "Ready", Tones::Neutral, false},
            {"RECORDING", "Recording", Tones::Neutral, false},
            {"PAUSED", "Paused", Tones::Neutral, false},
            {"INTERRUPTED", "Interrupted", Tones::Neutral, false},
            {"STOPPED", "Stopped", Tones::Neutral, false},
            {"WAITING_FOR_NETWORK", "Waiting For Network", Tones::Warning, true},
            {"PREPARING_UPLOAD", "Preparing Upload", Tones::Info, false},
            {"UPLOAD_QUEUED", "Queued For Upload", Tones::Neutral, true},
            {"UPLOADING", "Uploading", Tones::Info, false},
            {"PROCESSING", "Processing", Tones::Info, false},
            {"COMPLETE", "Complete", Tones::Success, false},
            {"FAILED_RECOVERABLE", "Needs Retry", Tones::Warning, true},
            {"FAILED_FATAL", "Failed", Tones::Error, false},
        };
        // Every status is tested with no chapter and no audio going out, so canOpen is false
        // throughout and canRetry depends on the status alone.
        for (const auto &row : table) {
            QTest::newRow(row.status)
                << QString::fromLatin1(row.status) << QStringLiteral("-") << false
                << QString::fromLatin1(row.label) << int(row.tone) << row.retry << false;
        }
        QTest::newRow("complete with a chapter")
            << QStringLiteral("COMPLETE") << QStringLiteral("chapter-9") << false
            << QStringLiteral("Complete") << int(Tones::Success) << false << true;
        QTest::newRow("processing with a chapter")
            << QStringLiteral("PROCESSING") << QStringLiteral("chapter-9") << false
            << QStringLiteral("Processing") << int(Tones::Info) << false << true;
        // An empty chapter id counts as no chapter, so the row cannot be opened. It is a separate
        // case from "-", which leaves the optional unset.
        QTest::newRow("empty chapter id")
            << QStringLiteral("COMPLETE") << QString() << false << QStringLiteral("Complete")
            << int(Tones::Success) << false << false;
        // By itself this status reads "Needs Retry" in the warning tone and offers a retry. Audio
        // going out replaces all three, so a second upload is not offered during the first.
        QTest::newRow("needs retry, audio going out")
            << QStringLiteral("FAILED_RECOVERABLE") << QStringLiteral("-") << true
            << QStringLiteral("Uploading") << int(Tones::Info) << false << false;
        QTest::newRow("queued, audio going out")
            << QStringLiteral("UPLOAD_QUEUED") << QStringLiteral("-") << true << QStringLiteral("Uploading")
            << int(Tones::Info) << false << false;
    }

    void rowMeaning() {
        QFETCH(QString, status);
        QFETCH(QString, chapterId);
        QFETCH(bool, sending);
        RecordingManifest recording = recordings({QStringLiteral("rec:") + status}).first();
        // Keeps the two kinds of missing chapter apart: "-" becomes an unset optional, while an
        // empty text becomes an optional that holds an empty string.
        recording.chapterId =
            chapterId == QLatin1String("-") ? std::nullopt : std::optional<QString>(chapterId);
        RecordingListModel model;
        model.setRecordings({recording});
        // Zero bytes sent out of 1000 already counts as going out; the row must not wait for the
        // first byte.
        if (sending)
            model.setUploadProgress(QStringLiteral("rec"), 0, 1000);

        const QModelIndex row = model.index(0);
        // QTEST compares with the named column of the current data row, which is why these four
        // columns are not fetched above.
        QTEST(row.data(RecordingListModel::StatusLabelRole).toString(), "label");
        QTEST(row.data(RecordingListModel::ToneRole).toInt(), "tone");
        QTEST(row.data(RecordingListModel::CanRetryRole).toBool(), "canRetry");
        QTEST(row.data(RecordingListModel::CanOpenRole).toBool(), "canOpen");
        // The stored status stays what it is.
        QCOMPARE(row.data(RecordingListModel::StatusWordRole).toString(), status);
    }

    // The row's meaning changes when its audio starts and stops going out, and only then: further progress
    // touches the byte counts alone.
    void sendingChangesTheRowsMeaning() {
        // Records the role list of every dataChanged signal for three steps: upload starts, upload
        // advances, upload ends.
        RecordingListModel model;
        model.setRecordings(recordings({QStringLiteral("a:FAILED_RECOVERABLE")}));
        QList<QList<int>> changes;
        connect(&model, &QAbstractItemModel::dataChanged, &model,
                [&changes](const QModelIndex &, const QModelIndex &, const QList<int> &roles) {
                    changes.append(roles);
                });

        model.setUploadProgress(QStringLiteral("a"), 0, 100);
        model.setUploadProgress(QStringLiteral("a"), 50, 100);
        model.clearUploadProgress(QStringLiteral("a"));

        // Checked before the at() calls, which need three entries. An empty role list would fail
        // the contains() checks, so the model has to name the roles it changed.
        QCOMPARE(changes.size(), 3);
        for (const int changed : {int(RecordingListModel::StatusLabelRole), int(RecordingListModel::ToneRole),
                                  int(RecordingListModel::CanRetryRole)}) {
            QVERIFY(changes.at(0).contains(changed));
            QVERIFY(!changes.at(1).contains(changed));
            QVERIFY(changes.at(2).contains(changed));
        }
        // Once the progress is cleared, the stored status decides again, bringing back both the
        // label and the retry offer.
        QCOMPARE(model.index(0).data(RecordingListModel::StatusLabelRole).toString(),
                 QStringLiteral("Needs Retry"));
        QCOMPARE(model.index(0).data(RecordingListModel::CanRetryRole).toBool(), true);
    }

    // The rows cover the turns of the 12-hour clock: 21:05 is 9:05 PM, 00:07 is 12:07 AM and 12:30
    // is 12:30 PM. The hour has no leading zero, while minutes, day and month do.
    void headlineFollowsTheLocalClock_data() {
        QTest::addColumn<QString>("startedAt");
        QTest::addColumn<QString>("headline");
        QTest::newRow("evening") << QStringLiteral("2026-03-07T21:05:00Z")
                                 << QStringLiteral("Session 03/07/2026 9:05 PM");
        QTest::newRow("just after midnight")
            << QStringLiteral("2026-01-02T00:07:00Z") << QStringLiteral("Session 01/02/2026 12:07 AM");
        QTest::newRow("half past noon")
            << QStringLiteral("2026-11-30T12:30:00Z") << QStringLiteral("Session 11/30/2026 12:30 PM");
    }

    void headlineFollowsTheLocalClock() {
        QFETCH(QString, startedAt);
        // The test runs in UTC (the environment's TZ is set in main below), so local time is the stored time.
        RecordingManifest manifest = recordings({QStringLiteral("rec:COMPLETE")}).first();
        // Replaces the instant that the seed helper set, so the headline depends on the data row
        // alone.
        manifest.startedAt = parseInstant(startedAt);
        QTEST(recordingHeadline(manifest), "headline");
    }
};

// The zone is set before the application object exists and before any local time is computed, so
// the headlines are the same on a machine in another zone. The result of qExec becomes the exit
// code, and a failed test makes it non-zero.
int main(int argc, char *argv[]) {
    qputenv("TZ", "UTC");
    QCoreApplication application(argc, argv);
    RecordingListModelTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_recording_list_model.moc"
