/*
 * Pins the text forms, copy rules and user-facing wording of the plain record types. Enums are
 * read from text leniently, with unknown words turning into a default, while JSON objects are read
 * strictly and throw on values of the wrong kind. The copy tests start from one filled-in manifest
 * or settings value and check that a change touches only the fields it names. The deletion tests
 * reuse that manifest and vary its chapter id, which decides whether a recording counts as
 * uploaded.
 */
#include "models/campaign_summary.h"
#include "models/capture_mode.h"
#include "models/recorder_settings.h"
#include "models/recorder_source.h"
#include "models/recording_delete_messaging.h"
#include "models/recording_manifest.h"
#include "models/recording_status.h"
#include "platform/errors.h"

#include <QTest>

using namespace quillmarch;

// The enums are used as column types in the test tables, which hold their cells as meta types. The
// macro has to stand outside any namespace, hence the fully qualified names.
Q_DECLARE_METATYPE(quillmarch::RecordingStatus)
Q_DECLARE_METATYPE(quillmarch::CaptureMode)
Q_DECLARE_METATYPE(quillmarch::UpdateChannel)

namespace {
// The optional fields are filled so that the copy tests can tell a kept value from a cleared one.
// Total bytes (4096) and assembled length (4000) differ on purpose, so a mix-up between the two
// would show in a comparison.
RecordingManifest sampleManifest() {
    RecordingManifest manifest;
    manifest.id = QStringLiteral("7d1f0c4e-3b52-4c53-9a0e-8d2b6f1e2a10");
    manifest.campaignId = QStringLiteral("camp-1");
    manifest.platform = QStringLiteral("linux");
    manifest.appVersion = QStringLiteral("1.4.0+27");
    manifest.status = RecordingStatus::stopped;
    manifest.createdAt = instantFromMilliseconds(1'000);
    manifest.updatedAt = instantFromMilliseconds(2'000);
    manifest.totalDurationMs = 61'000;
    manifest.totalBytes = 4'096;
    manifest.chapterId = QStringLiteral("chapter-9");
    manifest.assembledFilePath = QStringLiteral("/tmp/assembled.m4a");
    manifest.assembledByteLength = 4'000;
    manifest.assembledSha256 = QStringLiteral("ab");
    manifest.failureMessage = QStringLiteral("offline");
    return manifest;
}
} // namespace

class RecordsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row is checked in both directions. A word changed on one side only would make stored
    // recordings read back as ready, since unknown texts fall back to that status without an
    // error.
    void statusTexts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<RecordingStatus>("status");
        QTest::newRow("READY") << QStringLiteral("READY") << RecordingStatus::ready;
        QTest::newRow("RECORDING") << QStringLiteral("RECORDING") << RecordingStatus::recording;
        QTest::newRow("PAUSED") << QStringLiteral("PAUSED") << RecordingStatus::paused;
        QTest::newRow("INTERRUPTED") << QStringLiteral("INTERRUPTED") << RecordingStatus::interrupted;
        QTest::newRow("STOPPED") << QStringLiteral("STOPPED") << RecordingStatus::stopped;
        QTest::newRow("WAITING_FOR_NETWORK")
            << QStringLiteral("WAITING_FOR_NETWORK") << RecordingStatus::waitingForNetwork;
        QTest::newRow("PREPARING_UPLOAD")
            << QStringLiteral("PREPARING_UPLOAD") << RecordingStatus::preparingUpload;
        QTest::newRow("UPLOAD_QUEUED") << QStringLiteral("UPLOAD_QUEUED") << RecordingStatus::uploadQueued;
        QTest::newRow("UPLOADING") << QStringLiteral("UPLOADING") << RecordingStatus::uploading;
        QTest::newRow("PROCESSING") << QStringLiteral("PROCESSING") << RecordingStatus::processing;
        QTest::newRow("COMPLETE") << QStringLiteral("COMPLETE") << RecordingStatus::complete;
        QTest::newRow("FAILED_RECOVERABLE")
            << QStringLiteral("FAILED_RECOVERABLE") << RecordingStatus::failedRecoverable;
        QTest::newRow("FAILED_FATAL") << QStringLiteral("FAILED_FATAL") << RecordingStatus::failedFatal;
    }

    void statusTexts() {
        QFETCH(QString, text);
        QFETCH(RecordingStatus, status);
        QCOMPARE(recordingStatusFromDatabase(text), status);
        QCOMPARE(recordingStatusToDatabase(status), text);
    }

    // Every text here goes to all three enum readers, so a new row must be unknown to each of
    // them. A word such as "beta" would not fit, because the update channel reader knows it.
    void unknownTextsReadAsDefaults_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("lower-case complete") << QStringLiteral("complete");
        QTest::newRow("empty") << QString();
        // Status texts are neither trimmed nor matched without regard to case, so one leading
        // blank is enough to lose the status.
        QTest::newRow("padded") << QStringLiteral(" COMPLETE");
        QTest::newRow("lower-case mic plus app") << QStringLiteral("mic_plus_app_audio");
    }

    // The defaults are the cautious end of each enum: no progress assumed, no app audio captured
    // and no beta updates.
    void unknownTextsReadAsDefaults() {
        QFETCH(QString, text);
        QCOMPARE(recordingStatusFromDatabase(text), RecordingStatus::ready);
        QCOMPARE(captureModeFromWire(text), CaptureMode::micOnly);
        QCOMPARE(updateChannelFromWire(text), UpdateChannel::stable);
    }

    void captureModeTexts() {
        QCOMPARE(captureModeFromWire(QStringLiteral("MIC_PLUS_APP_AUDIO")), CaptureMode::micPlusAppAudio);
        QCOMPARE(captureModeFromWire(QStringLiteral("MIC_ONLY")), CaptureMode::micOnly);
        QCOMPARE(captureModeToWire(CaptureMode::micPlusAppAudio), QStringLiteral("MIC_PLUS_APP_AUDIO"));
        QCOMPARE(captureModeToWire(CaptureMode::micOnly), QStringLiteral("MIC_ONLY"));
    }

    void updateChannelTexts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<UpdateChannel>("channel");
        QTest::newRow("beta") << QStringLiteral("beta") << UpdateChannel::beta;
        // Unlike the status and capture mode texts, the channel name is matched in any case, but
        // blanks around it are still not trimmed.
        QTest::newRow("BETA") << QStringLiteral("BETA") << UpdateChannel::beta;
        QTest::newRow("blank before beta") << QStringLiteral(" beta") << UpdateChannel::stable;
        QTest::newRow("stable") << QStringLiteral("stable") << UpdateChannel::stable;
        QTest::newRow("nightly") << QStringLiteral("nightly") << UpdateChannel::stable;
    }

    void updateChannelTexts() {
        QFETCH(QString, text);
        QFETCH(UpdateChannel, channel);
        QCOMPARE(updateChannelFromWire(text), channel);
        // A channel that was never set reads as stable. This and the following checks do not
        // depend on the row and are simply repeated for each one.
        QCOMPARE(updateChannelFromWire(std::nullopt), UpdateChannel::stable);
        QCOMPARE(UpdateChannelWireValue::label(UpdateChannel::beta), QStringLiteral("Beta"));
        QCOMPARE(UpdateChannelWireValue::wireValue(UpdateChannel::stable), QStringLiteral("stable"));
    }

    // A change field has three states: untouched keeps the old value, a value replaces it, and
    // nullopt clears it. Untouched and nullopt must stay distinguishable, or a copy that only
    // moves the time would wipe the optional fields.
    void copyWithKeepsSetsAndClears() {
        const RecordingManifest manifest = sampleManifest();
        const Instant later = instantFromMilliseconds(9'000);

        RecordingManifest touched = manifest.copyWith(later);
        QCOMPARE(touched.updatedAt, later);
        // Putting the old time back removes the one expected difference, so comparing the whole
        // records proves that no other field changed.
        touched.updatedAt = manifest.updatedAt;
        QCOMPARE(touched, manifest);

        // The three assembly fields are cleared together, while the other optional fields, chapter
        // id and failure message, have to survive.
        ManifestChanges clearAssembly;
        clearAssembly.assembledFilePath = std::nullopt;
        clearAssembly.assembledByteLength = std::nullopt;
        clearAssembly.assembledSha256 = std::nullopt;
        const RecordingManifest cleared = manifest.copyWith(later, clearAssembly);
        QVERIFY(!cleared.assembledFilePath && !cleared.assembledByteLength && !cleared.assembledSha256);
        QCOMPARE(cleared.chapterId, manifest.chapterId);
        QCOMPARE(cleared.totalBytes, manifest.totalBytes);
        QCOMPARE(cleared.totalDurationMs, manifest.totalDurationMs);
        QCOMPARE(cleared.failureMessage, manifest.failureMessage);

        // Total bytes drop from 4096 to 1 while the duration, which is not named in the changes,
        // stays at 61000.
        ManifestChanges set;
        set.status = RecordingStatus::complete;
        set.totalBytes = 1;
        set.failureMessage = QStringLiteral("new");
        set.stoppedAt = later;
        const RecordingManifest changed = manifest.copyWith(later, set);
        QCOMPARE(changed.status, RecordingStatus::complete);
        QCOMPARE(changed.totalBytes, 1);
        QCOMPARE(changed.totalDurationMs, manifest.totalDurationMs);
        QCOMPARE(changed.failureMessage, QStringLiteral("new"));
        QCOMPARE(changed.stoppedAt, later);
    }

    void settingsCopyWithKeepsSetsAndClears() {
        const RecorderSettings settings{UpdateChannel::beta, instantFromMilliseconds(5),
                                        QStringLiteral("2.0.0")};
        // An empty set of changes gives an equal copy; unlike the manifest, the settings have no
        // time stamp that must move with every copy.
        QCOMPARE(settings.copyWith({}), settings);
        RecorderSettingsChanges clear;
        clear.lastUpdateCheckAt = std::nullopt;
        const RecorderSettings cleared = settings.copyWith(clear);
        QVERIFY(!cleared.lastUpdateCheckAt);
        QCOMPARE(cleared.deferredUpdateVersion, QStringLiteral("2.0.0"));
        QCOMPARE(cleared.updateChannel, UpdateChannel::beta);
    }

    void settingsJson() {
        // The comparison is on the dumped text, so it fixes the order of the keys and requires
        // unset values to be written as null rather than left out.
        QCOMPARE(RecorderSettings::defaults(UpdateChannel::beta).toJson().dump(),
                 R"({"updateChannel":"beta","lastUpdateCheckAt":null,"deferredUpdateVersion":null})");
        // The time ends in 123 milliseconds, so a text form that kept only whole seconds would
        // fail the round trip below.
        const RecorderSettings settings{UpdateChannel::stable, instantFromMilliseconds(1'700'000'000'123),
                                        QStringLiteral("2.1.0")};
        QCOMPARE(RecorderSettings::fromJson(settings.toJson()), settings);
        // Missing keys are not an error: an empty object gives the defaults on the stable channel.
        QCOMPARE(RecorderSettings::fromJson(Json::object()),
                 RecorderSettings::defaults(UpdateChannel::stable));
        // A number where text is expected is a type error, while text that is no date is a format
        // error. Code that catches one of them does not necessarily catch the other.
        QVERIFY_THROWS_EXCEPTION(TypeError,
                                 RecorderSettings::fromJson(Json::parse(R"({"lastUpdateCheckAt":5})")));
        QVERIFY_THROWS_EXCEPTION(FormatError,
                                 RecorderSettings::fromJson(Json::parse(R"({"lastUpdateCheckAt":"soon"})")));
    }

    // A null expected name marks the rows that must throw. It cannot clash with a real result,
    // because a blank, null or missing name becomes "Untitled Campaign".
    void campaignFromJson_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("name");
        QTest::newRow("named") << QStringLiteral(R"({"id":"c1","name":"Curse of Ash"})")
                               << QStringLiteral("Curse of Ash");
        // Blanks matter only for deciding whether a name is empty. A name with other characters
        // keeps its padding as it came.
        QTest::newRow("padded name kept")
            << QStringLiteral(R"({"id":"c1","name":"  Ash  "})") << QStringLiteral("  Ash  ");
        // In the raw string the backslash and t stay two characters, and the JSON parser turns
        // them into a tab, so the name holds nothing but white space.
        QTest::newRow("blank name") << QStringLiteral(R"({"id":"c1","name":" \t "})")
                                    << QStringLiteral("Untitled Campaign");
        QTest::newRow("null name") << QStringLiteral(R"({"id":"c1","name":null})")
                                   << QStringLiteral("Untitled Campaign");
        QTest::newRow("no name") << QStringLiteral(R"({"id":"c1"})") << QStringLiteral("Untitled Campaign");
        // Only a null or missing name gets the replacement text; a name of another kind is an
        // error. The id has no replacement at all, so missing, null and numeric ids all throw.
        QTest::newRow("numeric name") << QStringLiteral(R"({"id":"c1","name":7})") << QString();
        QTest::newRow("no id") << QStringLiteral(R"({"name":"Ash"})") << QString();
        QTest::newRow("numeric id") << QStringLiteral(R"({"id":1,"name":"Ash"})") << QString();
        QTest::newRow("null id") << QStringLiteral(R"({"id":null})") << QString();
    }

    void campaignFromJson() {
        QFETCH(QString, json);
        QFETCH(QString, name);
        const Json parsed = Json::parse(json.toStdString());
        if (name.isNull()) {
            QVERIFY_THROWS_EXCEPTION(TypeError, CampaignSummary::fromJson(parsed));
            return;
        }
        const CampaignSummary summary = CampaignSummary::fromJson(parsed);
        QCOMPARE(summary.id, QStringLiteral("c1"));
        QCOMPARE(summary.name, name);
    }

    // The id alone decides equality, so a renamed source is still the same source. Both hash
    // functions have to ignore the name as well, since equal keys with different hashes would
    // break lookups in Qt and standard hash containers.
    void sourcesAreEqualById() {
        const RecorderSource a{QStringLiteral("com.app.one"), QStringLiteral("One")};
        const RecorderSource b{QStringLiteral("com.app.one"), QStringLiteral("Renamed")};
        // Shares its name with the first source but not its id, so the comparison must come out
        // unequal.
        const RecorderSource c{QStringLiteral("com.app.two"), QStringLiteral("One")};
        QVERIFY(a == b);
        QVERIFY(!(a == c));
        QCOMPARE(qHash(a), qHash(b));
        QCOMPARE(std::hash<RecorderSource>{}(a), std::hash<RecorderSource>{}(b));
    }

    void deleteTexts_data() {
        QTest::addColumn<QString>("chapterId");
        QTest::addColumn<bool>("uploaded");
        QTest::newRow("chapter") << QStringLiteral("chapter-9") << true;
        // This is an empty but not null string, so the manifest gets a chapter id that is present
        // yet empty. That must count as not uploaded, just like no chapter id at all.
        QTest::newRow("empty chapter id") << QString(QLatin1String("")) << false;
        QTest::newRow("no chapter") << QString() << false;
    }

    void deleteTexts() {
        QFETCH(QString, chapterId);
        QFETCH(bool, uploaded);
        RecordingManifest manifest = sampleManifest();
        // The table cannot tell a missing id from a string directly, so a null string stands for
        // the missing one.
        manifest.chapterId = chapterId.isNull() ? std::nullopt : std::optional<QString>(chapterId);
        QCOMPARE(hasUploadedQuillmarchBackup(manifest), uploaded);
        const RecordingDeleteCopy copy = buildRecordingDeleteCopy(manifest);
        QCOMPARE(copy.actionLabel, QStringLiteral("Remove Local Backup"));
        QCOMPARE(copy.title, QStringLiteral("Remove Local Backup?"));
        QCOMPARE(copy.confirmLabel, QStringLiteral("Remove Local Backup"));
        // The labels above are the same in both cases; only the message tells them apart. An
        // uploaded recording gets the wording that limits what is removed.
        QCOMPARE(copy.message.startsWith(QStringLiteral("This only removes")), uploaded);
        // The success text is reversed: this opening is expected only when there is no uploaded
        // copy, so the expected value is negated.
        QCOMPARE(buildRecordingDeleteSuccessMessage(manifest).startsWith(
                     QStringLiteral("Removed the local recording from this device.")),
                 !uploaded);
    }
};

QTEST_GUILESS_MAIN(RecordsTest)
#include "test_records.moc"
