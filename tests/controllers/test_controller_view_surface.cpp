// What the views bind to: grouped change signals, the recordings model, the enumerations QML passes and
// the selection by id.

#include "app/quillmarch_recorder_app.h"
#include "controllers/recorder_controller.h"
#include "services/host_channels.h"
#include "support/controller_harness.h"
#include "support/coro.h"
#include "support/dev_service_fixture.h"
#include "support/recording_seed.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace quillmarch;
using namespace quillmarch::testing;

namespace {

// A QML caller of the controller's commands, as a screen would write them.
const QByteArray kCaller = R"(
import QtQml
import Quillmarch.Recorder

QtObject {
    property RecorderController controller
    readonly property int uploading: RecordingStatus.Uploading
    readonly property int beta: UpdateChannel.Beta
    function startWithAppAudio() { controller.startRecording(CaptureMode.MicPlusAppAudio) }
    function startMisspelt() { controller.startRecording(CaptureMode.MicPlusAppAdio) }
    function pickCampaign(id) { controller.selectCampaign(id) }
}
)";

// Listener appends "()" to these names to look each signal up, and the tests compare them as map
// keys. A name must match a parameterless signal of the controller exactly, because indexOfSignal
// returns -1 for one it cannot find.
QStringList groupSignals() {
    return {QStringLiteral("sessionChanged"),         QStringLiteral("campaignsChanged"),
            QStringLiteral("appAudioSourcesChanged"), QStringLiteral("activeRecordingChanged"),
            QStringLiteral("clockChanged"),           QStringLiteral("busyChanged"),
            QStringLiteral("inputLevelChanged"),      QStringLiteral("storageChanged"),
            QStringLiteral("messagesChanged"),        QStringLiteral("updatesChanged"),
            QStringLiteral("captureModeChanged"),     QStringLiteral("availabilityChanged")};
}

// Counts every group signal of the controller and every signal of its recordings model.
class Listener {
public:
    // Counting starts at construction, so a test builds the listener after its set-up and sees
    // only what its own steps emit.
    explicit Listener(RecorderController &controller) {
        for (const QString &name : groupSignals()) {
            const int index =
                controller.metaObject()->indexOfSignal((name + QStringLiteral("()")).toLatin1());
            m_spies.emplace(
                name, std::make_unique<QSignalSpy>(&controller, controller.metaObject()->method(index)));
        }
        // The model is taken through the property, as a view would get it. The model spies stay on
        // this one object for the listener's whole life.
        RecordingListModel *model = controller.property("recentRecordings").value<RecordingListModel *>();
        for (const auto signal : {QMetaMethod::fromSignal(&QAbstractItemModel::dataChanged),
                                  QMetaMethod::fromSignal(&QAbstractItemModel::rowsInserted),
                                  QMetaMethod::fromSignal(&QAbstractItemModel::rowsRemoved),
                                  QMetaMethod::fromSignal(&QAbstractItemModel::rowsMoved),
                                  QMetaMethod::fromSignal(&QAbstractItemModel::modelReset)})
            m_modelSpies.push_back(std::make_unique<QSignalSpy>(model, signal));
    }

    // Group signal name -> times emitted, for those emitted at all.
    QMap<QString, int> groups() const {
        // Silent signals are left out, so comparing with an empty map proves that no group signal
        // fired at all, and comparing with one entry rules out the others.
        QMap<QString, int> counts;
        for (const auto &[name, spy] : m_spies) {
            if (!spy->isEmpty())
                counts.insert(name, int(spy->size()));
        }
        return counts;
    }
    // One total over data changes, inserts, removals, moves and resets. Zero therefore means the
    // list was not touched in any of these ways.
    int modelSignals() const {
        int total = 0;
        for (const auto &spy : m_modelSpies)
            total += int(spy->size());
        return total;
    }

private:
    // Held by pointer because a QSignalSpy can be neither copied nor moved, while the containers
    // need elements they can store.
    std::map<QString, std::unique_ptr<QSignalSpy>> m_spies;
    std::vector<std::unique_ptr<QSignalSpy>> m_modelSpies;
};

} // namespace

class ControllerViewSurfaceTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DevServiceFixture> m_service;

    // The session and the scripted replies have to be in place before bootstrapped(), which reads
    // them. The calls made during start-up are cleared last, so a test that looks at the host's
    // calls finds only those it caused.
    std::unique_ptr<ControllerHarness> signedIn() {
        auto harness = std::make_unique<ControllerHarness>(m_service->baseUrl());
        harness->storeSession(m_service->session());
        harness->scriptWorkingRecorder();
        harness->recorder(QStringLiteral("listAppAudioSources"))
            .reply(
                QVariantList{QVariantMap{{QStringLiteral("id"), QStringLiteral("app-7")},
                                         {QStringLiteral("displayName"), QStringLiteral("Tabletop Audio")}}});
        harness->bootstrapped();
        harness->host.clearCalls();
        return harness;
    }

private Q_SLOTS:
    // One service serves the whole class. Each test builds its own harness against its base URL
    // and signs in with its session.
    void initTestCase() { m_service = std::make_unique<DevServiceFixture>(); }
    void cleanupTestCase() { m_service.reset(); }

    void levelEventsTouchOnlyTheLevel() {
        auto harness = signedIn();
        RecorderController &controller = harness->controller();
        await(controller.startRecording(CaptureMode::micOnly));
        QVERIFY(controller.activeRecording());
        // Built once the recording runs, so the signals of starting it are not in the counts.
        const Listener listener(controller);

        // Ten readings as a recorder sends them, each shown before the next arrives.
        for (int step = 1; step <= 10; ++step) {
            harness->emitRecorderEvent(levelEvent(step / 10.0));
            QTRY_COMPARE(controller.inputLevel(), step / 10.0);
        }
        // Whatever the readings led to has run before the count is taken.
        await(controller.settled());

        // take() returns the count and removes the entry. What is left of the map is then exactly
        // the set of signals that should not have fired, which is why it is compared with an empty
        // map below.
        QMap<QString, int> groups = listener.groups();
        QCOMPARE(groups.take(QStringLiteral("inputLevelChanged")), 10);
        // The running clock ticks once a second on its own; nothing else moved.
        groups.remove(QStringLiteral("clockChanged"));
        QCOMPARE(groups, (QMap<QString, int>{}));
        QCOMPARE(listener.modelSignals(), 0);
    }

    // A segment a minute for hours, with a long history beside it: each one changes the active recording's
    // row in place and its totals, and no other row; the list stays what the database holds.
    void aSealedSegmentChangesOnlyItsOwnRow() {
        auto harness = std::make_unique<ControllerHarness>(m_service->baseUrl());
        harness->storeSession(m_service->session());
        harness->scriptWorkingRecorder();
        // Five finished recordings from one to five hours before the start instant, stored before
        // start-up so that the controller loads them. The new recording is later than all of them
        // and is expected at row 0.
        for (int i = 0; i < 5; ++i) {
            RecordingManifest old =
                seedManifest(QStringLiteral("rec-old-%1").arg(i), RecordingStatus::failedFatal,
                             ControllerHarness::startInstant() - std::chrono::hours(i + 1));
            await(harness->database.upsertRecording(old));
        }
        RecorderController &controller = harness->bootstrapped();
        await(controller.startRecording(CaptureMode::micOnly));
        const QString id = controller.activeRecording()->id;
        RecordingListModel &rows = *controller.property("recentRecordings").value<RecordingListModel *>();
        QCOMPARE(rows.index(0).data(RecordingListModel::RecordingIdRole).toString(), id);
        const Listener listener(controller);
        // The listener keeps only totals. This second spy on the same model is there for the
        // arguments of dataChanged, which name the rows.
        QSignalSpy rowChanges(&rows, &QAbstractItemModel::dataChanged);

        // The segments hold 1000, 1001 and 1002 bytes and last 60000 ms each, which gives the 3003
        // bytes and 180000 ms checked below. The unequal sizes would show a segment counted twice
        // in place of another. Each one settles before the next is sent, so each has its own
        // change.
        for (qint64 index = 0; index < 3; ++index) {
            harness->emitRecorderEvent(FakeHost::writeSealedSegment(
                harness->activeRecordingFolder() + QStringLiteral("/%1.m4a").arg(index),
                QByteArray(1'000 + index, 'x'), index, 60'000,
                ControllerHarness::startInstant() + std::chrono::minutes(index + 1)));
            await(controller.settled());
        }

        // Three model signals in all and three of them dataChanged leaves no room for an insert, a
        // move or a reset.
        QCOMPARE(listener.modelSignals(), 3);
        QCOMPARE(rowChanges.size(), 3);
        for (const QList<QVariant> &change : std::as_const(rowChanges)) {
            // The first two arguments of dataChanged are the top left and bottom right index. Both
            // in row 0 means the changed range covers that row alone.
            QCOMPARE(change.at(0).toModelIndex().row(), 0);
            QCOMPARE(change.at(1).toModelIndex().row(), 0);
        }
        const RecordingManifest shown =
            rows.index(0).data(RecordingListModel::RecordingRole).value<RecordingItem>().manifest;
        QCOMPARE(shown.totalDurationMs, 180'000);
        QCOMPARE(shown.totalBytes, 3'003);
        // The controller's list, the model's rows and a fresh read of the database must agree, so
        // a row updated in memory cannot drift from what was stored.
        const QList<RecordingManifest> stored = await(harness->database.getRecentRecordings());
        QCOMPARE(controller.recentRecordings(), stored);
        QCOMPARE(rows.recordings(), stored);
    }

    void qmlPassesEnumerationsAndMisspeltOnesFail() {
        auto harness = signedIn();
        RecorderController &controller = harness->controller();
        QQmlEngine engine;
        // Runs before the component is compiled, so that what it sets up on the engine is there
        // when the import in kCaller is resolved.
        QuillmarchRecorderApp::prepareEngine(engine);
        QQmlComponent component(&engine);
        // The text is compiled from memory and the URL only gives it a name. QML puts that name
        // into its warnings, and the ignored message below is matched by it.
        component.setData(kCaller, QUrl(QStringLiteral("qrc:/caller.qml")));
        // The controller is passed as an initial property, so it is set before the object is
        // complete. The caller is declared after the engine and is thus destroyed before it.
        std::unique_ptr<QObject> caller(component.createWithInitialProperties(
            {{QStringLiteral("controller"), QVariant::fromValue(&controller)}}));
        QVERIFY2(caller, qPrintable(component.errorString()));
        QCOMPARE(caller->property("uploading").toInt(),
                 static_cast<int>(forView(RecordingStatus::uploading)));
        QCOMPARE(caller->property("beta").toInt(), static_cast<int>(forView(UpdateChannel::beta)));

        // A misspelt mode is an error, and nothing is recorded in a mode nobody asked for.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("caller.qml")));
        // The misspelt name is no member of CaptureMode and evaluates to undefined in QML. The
        // call must fail there with a warning; the host's calls were cleared in signedIn(), so an
        // empty list shows that not even a preflight was sent.
        QMetaObject::invokeMethod(caller.get(), "startMisspelt");
        QVERIFY(harness->host.calls().isEmpty());

        QMetaObject::invokeMethod(caller.get(), "startWithAppAudio");
        // The QML function returns before the recording has started, and there is no task to await
        // from here. The test waits until a recording exists and the controller is no longer busy.
        QTRY_VERIFY(controller.activeRecording() && !controller.isBusy());
        const QList<HostCall> preflight =
            harness->host.callsTo(hostchannels::nativeRecorder, QStringLiteral("runPreflight"));
        QCOMPARE(preflight.size(), 1);
        QCOMPARE(preflight.first().argument(QStringLiteral("captureMode")).toString(),
                 QStringLiteral("MIC_PLUS_APP_AUDIO"));
        QCOMPARE(controller.activeRecording()->captureMode, CaptureMode::micPlusAppAudio);
    }

    void selectionByIdIgnoresUnknownIds() {
        auto harness = signedIn();
        RecorderController &controller = harness->controller();
        QCOMPARE(controller.selectedCampaign()->id, QStringLiteral("campaign-1"));
        const Listener listener(controller);
        // This spy watches the general signal beside the group signals, so an unknown id is shown
        // to raise no notification of either kind.
        QSignalSpy changes(&controller, &RecorderController::changed);

        controller.selectCampaign(QStringLiteral("campaign-404"));
        controller.selectAppAudioSource(QStringLiteral("app-404"));
        QCOMPARE(changes.size(), 0);
        QCOMPARE(controller.selectedCampaign()->id, QStringLiteral("campaign-1"));

        controller.selectCampaign(QStringLiteral("campaign-2"));
        QCOMPARE(controller.selectedCampaign()->id, QStringLiteral("campaign-2"));
        QCOMPARE(controller.property("selectedCampaign").value<CampaignSummary>().id,
                 QStringLiteral("campaign-2"));
        // The listener has watched the whole test. One campaignsChanged therefore belongs to
        // campaign-2, and the two unknown ids added nothing.
        QCOMPARE(listener.groups(), (QMap<QString, int>{{QStringLiteral("campaignsChanged"), 1}}));
    }

    void optionalValuesCarryAHasFlag() {
        ControllerHarness harness(m_service->baseUrl());
        RecorderController &controller = harness.bootstrapped();
        QCOMPARE(controller.property("hasSelectedCampaign").toBool(), false);
        QCOMPARE(controller.property("hasActiveRecording").toBool(), false);
        QCOMPARE(controller.property("hasFreeBytes").toBool(), false);
        // The property still yields a RecordingItem when nothing is recorded, one with an empty
        // id. A view has to ask hasActiveRecording to tell the two cases apart.
        QCOMPARE(controller.property("activeRecording").value<RecordingItem>().id(), QString());

        auto signedInHarness = signedIn();
        RecorderController &recording = signedInHarness->controller();
        // Scripted before the start because the preflight runs as part of startRecording, and its
        // freeBytes of 4096 is what turns hasFreeBytes on.
        signedInHarness->recorder(QStringLiteral("runPreflight"))
            .reply(QVariantMap{{QStringLiteral("ready"), true}, {QStringLiteral("freeBytes"), 4096}});
        await(recording.startRecording(CaptureMode::micOnly));
        QCOMPARE(recording.property("hasActiveRecording").toBool(), true);
        const RecordingItem active = recording.property("activeRecording").value<RecordingItem>();
        QCOMPARE(active.id(), recording.activeRecording()->id);
        QCOMPARE(active.status(), RecordingStatusForView::Value::Recording);
        QCOMPARE(recording.property("hasFreeBytes").toBool(), true);
        QCOMPARE(recording.property("freeBytes").toLongLong(), 4096);
    }
};

QTEST_MAIN(ControllerViewSurfaceTest)
#include "test_controller_view_surface.moc"
