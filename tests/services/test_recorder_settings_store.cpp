/*
 * Drives RecorderSettingsStore through real files in a temporary data home, from a read with
 * nothing on disk to queued and failing writes. The tests put raw bytes at the settings path, or
 * let the store write them, and then compare both the settings the store returns and the bytes
 * left behind. Data-driven tests pair a _data slot, which fills the rows, with a slot of the same
 * name that fetches one row per run. The slots share nothing but the data home, which is replaced
 * around every run, so no test sees another's file.
 */
#include "platform/errors.h"
#include "services/recorder_settings_store.h"
#include "support/coro.h"
#include "support/strange_state_files.h"
#include "support/temporary_data_home.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <memory>
#include <vector>

using namespace quillmarch;
using namespace quillmarch::testing;

// QTest data columns carry their values as QVariant, so both types must be known to Qt's meta-type
// system before addColumn and QFETCH can use them.
Q_DECLARE_METATYPE(quillmarch::RecorderSettings)
Q_DECLARE_METATYPE(quillmarch::UpdateChannel)

namespace QTest {
// QCOMPARE calls this to print both sides of a mismatch. QTest releases the text with delete[],
// which is why it has to come from qstrdup and not point into a temporary byte array.
template <>
char *toString(const quillmarch::RecorderSettings &settings) {
    return qstrdup(dumpCompact(settings.toJson()).constData());
}
} // namespace QTest

namespace {

// Starts from the channel's defaults and changes what a row names. A missing check time keeps the
// default one, while the deferred version is assigned in either case, so nullopt clears it.
RecorderSettings settingsOf(UpdateChannel channel, std::optional<QString> checkedAt,
                            std::optional<QString> deferred) {
    RecorderSettings settings = RecorderSettings::defaults(channel);
    if (checkedAt)
        settings.lastUpdateCheckAt = parseInstant(*checkedAt);
    settings.deferredUpdateVersion = std::move(deferred);
    return settings;
}

} // namespace

class RecorderSettingsStoreTest : public QObject {
    Q_OBJECT

private:
    // Exists between init() and cleanup(), which QTest runs around each data row as well as each
    // plain test. The helpers below dereference it unchecked, so they may be called from test
    // bodies but not from _data slots.
    std::unique_ptr<TemporaryDataHome> m_home;

    QString settingsPath() const {
        return QDir(m_home->supportDirectory()).filePath(QStringLiteral("recorder_settings.json"));
    }

    // A missing file gives a marker text instead of empty bytes, so that it cannot pass for the
    // empty file that one of the rows writes.
    QByteArray fileBytes() const {
        QFile file(settingsPath());
        if (!file.open(QIODevice::ReadOnly))
            return "<no file>";
        return file.readAll();
    }

    // QVERIFY returns from this helper alone and marks the test as failed. The file is closed when
    // the helper ends, so the bytes are flushed before a store reads them.
    void putFile(const QByteArray &content) {
        QVERIFY(QDir().mkpath(m_home->supportDirectory()));
        QFile file(settingsPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

private Q_SLOTS:
    void init() { m_home = std::make_unique<TemporaryDataHome>(); }
    void cleanup() { m_home.reset(); }

    void noFileReadsAsTheDefaults_data() {
        QTest::addColumn<UpdateChannel>("defaultChannel");
        QTest::newRow("stable") << UpdateChannel::stable;
        QTest::newRow("beta") << UpdateChannel::beta;
    }

    // Running with both channels shows that the defaults follow the constructor's argument. The
    // last check holds that reading alone does not create the file.
    void noFileReadsAsTheDefaults() {
        QFETCH(UpdateChannel, defaultChannel);
        RecorderSettingsStore store(defaultChannel);
        QCOMPARE(await(store.read()), RecorderSettings::defaults(defaultChannel));
        QVERIFY(!QFile::exists(settingsPath()));
    }

    // The store's default channel is beta here, so a row that falls back to the defaults is told apart
    // from one that was read as stable.
    void readsTheFileOrFallsBackToTheDefaults_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<RecorderSettings>("expected");
        const RecorderSettings defaults = RecorderSettings::defaults(UpdateChannel::beta);

        // Down to "channel not text", the content is rejected as a whole: it is no JSON object, or
        // one of its fields has the wrong type or cannot be parsed.
        QTest::newRow("empty") << QByteArray() << defaults;
        QTest::newRow("blanks and line feeds") << QByteArray("  \n\n \t \n") << defaults;
        QTest::newRow("JSON null") << QByteArray("null") << defaults;
        QTest::newRow("array") << QByteArray("[\"stable\"]") << defaults;
        QTest::newRow("number") << QByteArray("7") << defaults;
        QTest::newRow("not JSON") << QByteArray("{\"updateChannel\": \"stable\",") << defaults;
        QTest::newRow("not UTF-8") << QByteArray("{\"updateChannel\": \"st\xff\xfe\"}") << defaults;
        // One bad field costs the good ones too: the valid "stable" and "1.2.0" are dropped, and
        // the result is plain beta defaults.
        QTest::newRow("check time is a number")
            << QByteArray("{\"updateChannel\": \"stable\", \"lastUpdateCheckAt\": 1700000000, "
                          "\"deferredUpdateVersion\": \"1.2.0\"}")
            << defaults;
        QTest::newRow("check time unreadable")
            << QByteArray("{\"updateChannel\": \"stable\", \"lastUpdateCheckAt\": \"yesterday\"}")
            << defaults;
        QTest::newRow("deferred version not text")
            << QByteArray("{\"updateChannel\": \"stable\", \"deferredUpdateVersion\": 3}") << defaults;
        QTest::newRow("channel not text") << QByteArray("{\"updateChannel\": true}") << defaults;

        // From here on the object is accepted. Beta is also the store's default, so the deferred
        // version 2.0.0 is what proves that this row was read and not replaced by the defaults.
        QTest::newRow("BETA in upper case")
            << QByteArray("{\"updateChannel\": \"BETA\", \"deferredUpdateVersion\": \"2.0.0\"}")
            << settingsOf(UpdateChannel::beta, std::nullopt, QStringLiteral("2.0.0"));
        // The channel is matched without regard to case but is not trimmed, so " beta" counts as
        // an unknown word and gives stable.
        QTest::newRow("blank before beta")
            << QByteArray("{\"updateChannel\": \" beta\", \"deferredUpdateVersion\": \"2.0.0\"}")
            << settingsOf(UpdateChannel::stable, std::nullopt, QStringLiteral("2.0.0"));
        QTest::newRow("another word")
            << QByteArray("{\"updateChannel\": \"nightly\", \"deferredUpdateVersion\": \"2.0.0\"}")
            << settingsOf(UpdateChannel::stable, std::nullopt, QStringLiteral("2.0.0"));
        // A missing channel reads as stable, not as the store's own default of beta. The default
        // channel applies when the whole file is unusable.
        QTest::newRow("channel missing")
            << QByteArray("{\"deferredUpdateVersion\": \"2.0.0\"}")
            << settingsOf(UpdateChannel::stable, std::nullopt, QStringLiteral("2.0.0"));
        QTest::newRow("empty object")
            << QByteArray("{}") << settingsOf(UpdateChannel::stable, std::nullopt, std::nullopt);
        QTest::newRow("everything set")
            << QByteArray("{\n  \"updateChannel\": \"beta\",\n  \"lastUpdateCheckAt\": "
                          "\"2026-03-07T19:04:05.120417Z\",\n"
                          "  \"deferredUpdateVersion\": \"1.5.0+31\"\n}")
            << settingsOf(UpdateChannel::beta, QStringLiteral("2026-03-07T19:04:05.120417Z"),
                          QStringLiteral("1.5.0+31"));
        // 20:04:05 at +01:00 is the same instant as 19:04:05Z, so the offset is applied and not
        // discarded. An explicit null for the deferred version reads as absent.
        QTest::newRow("check time with an offset")
            << QByteArray(
                   "{\"updateChannel\": \"stable\", \"lastUpdateCheckAt\": \"2026-03-07T20:04:05+01:00\", "
                   "\"deferredUpdateVersion\": null}")
            << settingsOf(UpdateChannel::stable, QStringLiteral("2026-03-07T19:04:05Z"), std::nullopt);
    }

    void readsTheFileOrFallsBackToTheDefaults() {
        QFETCH(QByteArray, content);
        QFETCH(RecorderSettings, expected);
        putFile(content);
        RecorderSettingsStore store(UpdateChannel::beta);
        QCOMPARE(await(store.read()), expected);
        // A bad file is left as it was until the next write replaces it.
        QCOMPARE(fileBytes(), content);
    }

    void writesTheExactLayout_data() {
        // The bytes are compared exactly: key order, two-space indent, null for an absent value
        // and no line feed after the closing brace are all part of the format.
        QTest::addColumn<RecorderSettings>("settings");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("defaults") << RecorderSettings::defaults(UpdateChannel::stable)
                                  << QByteArray("{\n"
                                                "  \"updateChannel\": \"stable\",\n"
                                                "  \"lastUpdateCheckAt\": null,\n"
                                                "  \"deferredUpdateVersion\": null\n"
                                                "}");
        QTest::newRow("beta, never checked") << RecorderSettings::defaults(UpdateChannel::beta)
                                             << QByteArray("{\n"
                                                           "  \"updateChannel\": \"beta\",\n"
                                                           "  \"lastUpdateCheckAt\": null,\n"
                                                           "  \"deferredUpdateVersion\": null\n"
                                                           "}");
        // An instant with whole milliseconds is written with three decimals, .120, while the next
        // row keeps all six, .120417, because its last three digits are not zero.
        QTest::newRow("milliseconds only")
            << settingsOf(UpdateChannel::stable, QStringLiteral("2026-03-07T19:04:05.120Z"),
                          QStringLiteral("1.5.0"))
            << QByteArray("{\n"
                          "  \"updateChannel\": \"stable\",\n"
                          "  \"lastUpdateCheckAt\": \"2026-03-07T19:04:05.120Z\",\n"
                          "  \"deferredUpdateVersion\": \"1.5.0\"\n"
                          "}");
        QTest::newRow("microseconds")
            << settingsOf(UpdateChannel::beta, QStringLiteral("2026-03-07T19:04:05.120417Z"), std::nullopt)
            << QByteArray("{\n"
                          "  \"updateChannel\": \"beta\",\n"
                          "  \"lastUpdateCheckAt\": \"2026-03-07T19:04:05.120417Z\",\n"
                          "  \"deferredUpdateVersion\": null\n"
                          "}");
    }

    // Checks one write from four sides: the settings the call returns, the bytes on disk, a read
    // through the same store, and the folder listing.
    void writesTheExactLayout() {
        QFETCH(RecorderSettings, settings);
        QFETCH(QByteArray, bytes);
        RecorderSettingsStore store;
        // No folder yet: the write makes it.
        QVERIFY(!QFileInfo::exists(m_home->supportDirectory()));
        QCOMPARE(await(store.write(settings)), settings);
        QCOMPARE(fileBytes(), bytes);
        QCOMPARE(await(store.read()), settings);
        // The replacement leaves nothing else beside it.
        QCOMPARE(QDir(m_home->supportDirectory()).entryList(QDir::Files | QDir::Hidden),
                 QStringList({QStringLiteral("recorder_settings.json")}));
    }

    // The old content is valid JSON but an array, which a read would turn into defaults. The write
    // must succeed without being able to make sense of it.
    void writeReplacesABadFile() {
        putFile("[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24]");
        RecorderSettingsStore store;
        const RecorderSettings settings = RecorderSettings::defaults(UpdateChannel::beta);
        await(store.write(settings));
        QCOMPARE(await(store.read()), settings);
    }

    // All thirty writes are started before the first is awaited. Each call must return its own
    // settings, and the file must end with the last one, 1.0.29 on the beta channel, so a write
    // that overtakes another shows up.
    void writesQueuedBackToBackLandInCallOrder() {
        RecorderSettingsStore store;
        std::vector<RecorderSettings> written;
        std::vector<QCoro::Task<RecorderSettings>> calls;
        for (int i = 0; i < 30; ++i) {
            written.push_back(settingsOf(i % 2 ? UpdateChannel::beta : UpdateChannel::stable, std::nullopt,
                                         QStringLiteral("1.0.%1").arg(i)));
            calls.push_back(store.write(written.back()));
        }
        // A task can be moved but not copied, so it is handed over to await.
        for (std::size_t i = 0; i < calls.size(); ++i)
            QCOMPARE(await(std::move(calls[i])), written[i]);
        QCOMPARE(await(store.read()), written.back());
    }

    void failedWriteFailsOnlyItsOwnCall() {
        // A regular file where the support folder belongs: the folder cannot be made.
        QVERIFY(QDir().mkpath(QFileInfo(m_home->supportDirectory()).absolutePath()));
        {
            // The braces close the file, which stays behind as the obstacle.
            QFile blocker(m_home->supportDirectory());
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        RecorderSettingsStore store;
        const RecorderSettings first = RecorderSettings::defaults(UpdateChannel::beta);
        const auto failure = awaitFailure(store.write(first));
        QVERIFY(failure);
        QVERIFY_THROWS_EXCEPTION(FileSystemError, std::rethrow_exception(failure));

        // The same store goes on after the obstacle is removed, which shows that a failed write
        // does not block the ones that follow it.
        QVERIFY(QFile::remove(m_home->supportDirectory()));
        const RecorderSettings second =
            settingsOf(UpdateChannel::beta, std::nullopt, QStringLiteral("3.0.0"));
        QCOMPARE(await(store.write(second)), second);
        QCOMPARE(await(store.read()), second);
    }

    // A link is not followed even to good settings, and nothing is read past the limit or waited for:
    // each reads as the defaults, and what was found is left where it is.
    void anythingButASmallRegularFileReadsAsTheDefaults_data() {
        QTest::addColumn<StrangeFile>("kind");
        // The kinds come from a shared table, so a new entry there becomes a row here without
        // further changes.
        for (const auto &[name, kind] : kStrangeFiles)
            QTest::newRow(name) << kind;
    }

    void anythingButASmallRegularFileReadsAsTheDefaults() {
        QFETCH(StrangeFile, kind);
        QVERIFY(QDir().mkpath(m_home->supportDirectory()));
        // These settings differ from the beta defaults in both channel and deferred version, so a
        // store that read them through a link would fail the comparison.
        const QByteArray good("{\"updateChannel\": \"stable\", \"deferredUpdateVersion\": \"2.0.0\"}");
        QVERIFY(makeStrangeFile(kind, settingsPath(), good));
        const QString before = shapeOf(settingsPath());
        RecorderSettingsStore store(UpdateChannel::beta);
        QCOMPARE(await(store.read()), RecorderSettings::defaults(UpdateChannel::beta));
        QCOMPARE(shapeOf(settingsPath()), before);
    }
};

// Provides main() with a QCoreApplication and no GUI. The moc file is included below because a
// Q_OBJECT class declared in a .cpp file needs its generated code in the same translation unit.
QTEST_GUILESS_MAIN(RecorderSettingsStoreTest)
#include "test_recorder_settings_store.moc"
