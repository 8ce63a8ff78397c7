/*
 * Checks the update state as a plain value: how it starts, how copyWith derives a changed copy,
 * when a version counts as present, and what QML sees of it. Most cases start from initial or from
 * fullState, which builds on initial, and nothing is shared between them. The QML view is read
 * through the meta-object, so the property names are tested along with the values.
 */
#include "models/desktop_update_state.h"

#include <QDateTime>
#include <QMetaProperty>
#include <QTest>
#include <QTimeZone>

using namespace quillmarch;

namespace {

// Sets every optional field, so a copy that loses or clears one is noticed. Designated
// initialisers must follow the order in which the fields are declared; a new one has to be put in
// its place, not at the end.
DesktopUpdateState fullState() {
    return DesktopUpdateState::initial(UpdateChannel::beta, QStringLiteral("1.4.0+87"))
        .copyWith({
            .supportsAutomaticChecks = true,
            .checking = true,
            .availableVersion = QStringLiteral("1.5.0"),
            .deferredUpdateVersion = QStringLiteral("1.5.0"),
            .lastSuccessfulCheckAt = instantFromMilliseconds(1'700'000'000'000),
            .message = QStringLiteral("Using the beta update channel."),
            .errorMessage = QStringLiteral("feed unreachable"),
        });
}

QVariant gadgetProperty(const DesktopUpdateState &state, const char *name) {
    const QMetaObject &meta = DesktopUpdateState::staticMetaObject;
    const int index = meta.indexOfProperty(name);
    // A misspelt name gives this text and not an invalid QVariant. An invalid one is null, so the
    // isNull checks below would pass for a property that does not exist.
    if (index < 0)
        return QVariant(QStringLiteral("<no such property>"));
    return meta.property(index).readOnGadget(&state);
}

} // namespace

class DesktopUpdateStateTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initialHasNothingSupported() {
        const auto state = DesktopUpdateState::initial(UpdateChannel::beta, QStringLiteral("2.0.0"));
        QCOMPARE(state.currentVersion, QStringLiteral("2.0.0"));
        QCOMPARE(state.currentChannel, UpdateChannel::beta);
        QVERIFY(!state.supportsAutomaticChecks && !state.supportsManualCheck);
        QVERIFY(!state.supportsInAppChannelSwitch && !state.supportsGuidedTrackSwitch);
        QVERIFY(!state.checking);
        QVERIFY(!state.availableVersion && !state.deferredUpdateVersion && !state.lastSuccessfulCheckAt);
        QVERIFY(!state.message && !state.errorMessage);
    }

    void copyWithTellsNotGivenFromCleared() {
        const DesktopUpdateState state = fullState();
        // With nothing named, every field must come through unchanged.
        QCOMPARE(state.copyWith({}), state);

        // Naming a field with nullopt clears it, while leaving it out keeps it. The argument of
        // copyWith thus has three cases for such a field: not given, given empty and given a
        // value.
        const DesktopUpdateState cleared = state.copyWith({
            .availableVersion = std::nullopt,
            .deferredUpdateVersion = std::nullopt,
            .lastSuccessfulCheckAt = std::nullopt,
            .message = std::nullopt,
            .errorMessage = std::nullopt,
        });
        QVERIFY(!cleared.availableVersion && !cleared.deferredUpdateVersion &&
                !cleared.lastSuccessfulCheckAt);
        QVERIFY(!cleared.message && !cleared.errorMessage);
        // What was not named stays.
        QCOMPARE(cleared.currentChannel, UpdateChannel::beta);
        QVERIFY(cleared.supportsAutomaticChecks);
        QVERIFY(cleared.checking);
        QCOMPARE(cleared.currentVersion, QStringLiteral("1.4.0+87"));

        const DesktopUpdateState replaced =
            state.copyWith({.currentChannel = UpdateChannel::stable,
                            .checking = false,
                            .message = QStringLiteral("Checking for updates.")});
        QCOMPARE(replaced.currentChannel, UpdateChannel::stable);
        QVERIFY(!replaced.checking);
        QCOMPARE(replaced.message, std::optional<QString>(QStringLiteral("Checking for updates.")));
        // The two texts are independent: the new message leaves "feed unreachable" in place.
        QCOMPARE(replaced.errorMessage, state.errorMessage);
    }

    void availabilityIgnoresBlankVersions_data() {
        QTest::addColumn<std::optional<QString>>("version");
        QTest::addColumn<bool>("present");
        QTest::newRow("none") << std::optional<QString>() << false;
        // The optional holds a value here, but the string in it is empty. Testing the optional
        // alone would wrongly announce an update.
        QTest::newRow("empty") << std::optional<QString>(QString()) << false;
        QTest::newRow("blanks") << std::optional<QString>(QStringLiteral(" \t\n ")) << false;
        QTest::newRow("version") << std::optional<QString>(QStringLiteral("1.5.0")) << true;
        // Blanks around a version do not make it blank, so this row counts as present.
        QTest::newRow("padded version") << std::optional<QString>(QStringLiteral(" 1.5.0 ")) << true;
    }

    void availabilityIgnoresBlankVersions() {
        QFETCH(std::optional<QString>, version);
        QFETCH(bool, present);
        const auto initial = DesktopUpdateState::initial(UpdateChannel::stable, QStringLiteral("1.0.0"));
        // Both questions follow the same rule, so each row is put through both fields. In the
        // first row copyWith is given an empty optional, which leaves the field as initial had it.
        QCOMPARE(initial.copyWith({.availableVersion = version}).updateAvailable(), present);
        QCOMPARE(initial.copyWith({.deferredUpdateVersion = version}).hasDeferredInstall(), present);
    }

    void qmlReadsTextsChannelAndDate() {
        const DesktopUpdateState state = fullState();
        QCOMPARE(gadgetProperty(state, "currentVersion"), QVariant(QStringLiteral("1.4.0+87")));
        // QML gets the channel as text, not as a number: beta as the value to compare with and
        // Beta as the label to show.
        QCOMPARE(gadgetProperty(state, "currentChannel"), QVariant(QStringLiteral("beta")));
        QCOMPARE(gadgetProperty(state, "currentChannelLabel"), QVariant(QStringLiteral("Beta")));
        QCOMPARE(gadgetProperty(state, "availableVersion"), QVariant(QStringLiteral("1.5.0")));
        QCOMPARE(gadgetProperty(state, "updateAvailable"), QVariant(true));
        QCOMPARE(gadgetProperty(state, "hasDeferredInstall"), QVariant(true));
        QCOMPARE(gadgetProperty(state, "checking"), QVariant(true));
        // The expected time is built in UTC from the same milliseconds as in fullState, so the
        // result does not depend on the time zone of the machine.
        QCOMPARE(gadgetProperty(state, "lastSuccessfulCheckAt").toDateTime(),
                 QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, QTimeZone::utc()));

        const auto initial = DesktopUpdateState::initial(UpdateChannel::stable, QStringLiteral("1.0.0"));
        // An empty optional reaches QML as a null value, not as an empty text or an invalid date,
        // so a binding can tell that there is nothing to show.
        QVERIFY(gadgetProperty(initial, "availableVersion").isNull());
        QVERIFY(gadgetProperty(initial, "lastSuccessfulCheckAt").isNull());
        QVERIFY(gadgetProperty(initial, "message").isNull());
        QCOMPARE(gadgetProperty(initial, "currentChannel"), QVariant(QStringLiteral("stable")));
    }
};

// Reading properties through the meta-object needs no window system, so a core application is
// enough.
QTEST_GUILESS_MAIN(DesktopUpdateStateTest)
#include "test_desktop_update_state.moc"
