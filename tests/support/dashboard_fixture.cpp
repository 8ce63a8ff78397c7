/*
 * Lets QML tests drive a real recorder controller through one context object named "fixture". Each
 * prepare or start call tears down the previous harness and builds a new one, scripts its host and
 * returns the controller to QML; the other calls then script replies, send host events, hold a
 * call open or read back what was stored and called. Most of them use the harness unchecked, so a
 * prepare or start call has to come first. The development service is made for the first signed-in
 * test and shared by later ones, with its faults cleared between them.
 */
#include "support/dashboard_fixture.h"

#include "app/quillmarch_recorder_app.h"
#include "models/recording_status.h"
#include "platform/host_messenger.h"
#include "platform/json.h"
#include "platform/local_time_zone.h"
#include "services/host_channels.h"
#include "support/coro.h"
#include "support/recording_seed.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QJSValue>
#include <QJsonDocument>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <chrono>

namespace quillmarch::testing {

using namespace std::chrono_literals;

DashboardFixture::DashboardFixture(QObject *parent)
    : QObject(parent) {}

DashboardFixture::~DashboardFixture() = default;

// Qt Quick Test looks for this name on its setup object and calls it with the engine before the
// test's QML runs. The context property does not take ownership, so the fixture must outlive the
// engine's use of it.
void DashboardFixture::qmlEngineAvailable(QQmlEngine *engine) {
    QuillmarchRecorderApp::prepareEngine(*engine);
    engine->rootContext()->setContextProperty(QStringLiteral("fixture"), this);
}

// The harness goes first, because dropHarness() still clears the service's faults and waits for
// uploads that may be talking to it.
void DashboardFixture::cleanupTestCase() {
    dropHarness();
    m_service.reset();
}

// The order matters: whatever holds work back is let go first, then the work is awaited, and only
// then is the harness destroyed. The harness destructor calls dispose() once more, so dispose()
// has to bear a second call.
void DashboardFixture::dropHarness() {
    // A host call still held at the gate could keep the wait below from ending, and await() stops
    // the whole test program after 30 seconds.
    if (m_gate)
        m_gate->release();
    m_gate.reset();
    // Lets go of requests the stand-in holds, so the uploads waiting on them can end.
    if (m_service)
        m_service->clearFaults();
    if (m_harness) {
        // Work a failed test left in flight ends before the services it uses go away.
        m_harness->controller().dispose();
        await(m_harness->controller().waitForBackgroundUploads());
        // Runs the event loop a little longer so that late events are delivered while the harness
        // still exists.
        QTest::qWait(20);
    }
    m_harness.reset();
}

// Always signed in. An empty platform would give a harness without the update service, since
// prepareWith() takes an empty word to mean no updates.
QObject *DashboardFixture::startWithUpdates(const QString &platform) {
    QObject *controller = prepareWith(true, false, platform);
    m_harness->bootstrapped();
    return controller;
}

QObject *DashboardFixture::prepare(bool signedIn, bool signedInOffline) {
    return prepareWith(signedIn, signedInOffline, QString());
}

// Leaves the controller made but not bootstrapped, so a test can still change the host's answers
// before start-up asks for them.
QObject *DashboardFixture::prepareWith(bool signedIn, bool signedInOffline, const QString &updatePlatform) {
    dropHarness();
    if (signedIn && !m_service)
        m_service = std::make_unique<DevServiceFixture>();
    // Once a signed-in test has created the service, later signed-out tests get its address too;
    // the public address is used only until then.
    const QString webApp = m_service ? m_service->baseUrl() : QStringLiteral("https://app.quillmarch.com");
    m_harness = updatePlatform.isEmpty() ? std::make_unique<ControllerHarness>(webApp)
                                         : std::make_unique<ControllerHarness>(webApp, updatePlatform);
    if (m_service)
        m_service->clearFaults();
    m_harness->scriptWorkingRecorder();
    // A blanket answer for the updater channel, so update steps a test does not script still get a
    // reply.
    if (!updatePlatform.isEmpty())
        m_harness->host.onAnyMethod(hostchannels::updater).reply(QVariantMap{});
    m_harness->recorder(QStringLiteral("listAppAudioSources")).reply(QVariantList());
    if (signedIn)
        m_harness->storeSession(m_service->session());
    // Written after the signed-in session and to the same keychain entries, so the offline session
    // is the one meant to count if both flags are set.
    if (signedInOffline) {
        // Nothing listens on the discard port of loopback: every request fails at once.
        m_harness->storeSession({QStringLiteral("http://127.0.0.1:9"), QStringLiteral("token"),
                                 QStringLiteral("user-1"), QStringLiteral("ada@example.com")});
    }
    RecorderController &controller = m_harness->makeController();
    // Without this, an object without a parent returned to QML belongs to the JavaScript engine,
    // whose garbage collector could delete the controller that the harness's unique_ptr also
    // deletes.
    QQmlEngine::setObjectOwnership(&controller, QQmlEngine::CppOwnership);
    return &controller;
}

QObject *DashboardFixture::start(bool signedIn) {
    QObject *controller = prepare(signedIn);
    m_harness->bootstrapped();
    return controller;
}

// Does not wait, so a test can look at the screen while start-up is under way and poll
// bootstrapped() for its end.
void DashboardFixture::beginBootstrap() {
    m_harness->controller().bootstrap();
}

bool DashboardFixture::bootstrapped() const {
    return m_harness && !m_harness->controller().isBusy();
}

// Minutes count back from the clock's fixed start, not from where advanceClock() has moved it: 90
// gives 17:30 UTC on the start day.
void DashboardFixture::seed(const QString &id, const QString &status, int minutesAgo,
                            const QVariantMap &options) {
    RecordingManifest manifest =
        seedManifest(id, recordingStatusFromDatabase(status),
                     ControllerHarness::startInstant() - std::chrono::minutes(minutesAgo));
    // Without the key the manifest keeps the chapter seedManifest() gave it; a key with an empty
    // value sets an empty chapter.
    if (options.contains(QStringLiteral("chapterId")))
        manifest.chapterId = options.value(QStringLiteral("chapterId")).toString();
    if (options.value(QStringLiteral("neverStarted")).toBool()) {
        manifest.startedAt.reset();
        manifest.stoppedAt.reset();
    }
    seedRecording(m_harness->database, m_harness->dataHome.supportDirectory(), manifest, 1,
                  options.value(QStringLiteral("segmentBytes"), 40'000).toInt());
}

void DashboardFixture::listSources(const QVariantList &sources) {
    m_harness->recorder(QStringLiteral("listAppAudioSources")).reply(sources);
}

void DashboardFixture::answerPreflight(const QVariantMap &reply) {
    m_harness->recorder(QStringLiteral("runPreflight")).reply(reply);
}

// Keeps the given order. An entry lacking a key is still offered, with an empty string in its
// place.
void DashboardFixture::offerInputDevices(const QVariantList &devices) {
    QList<std::pair<QString, QString>> offered;
    for (const QVariant &device : devices) {
        const QVariantMap entry = device.toMap();
        offered.append({entry.value(QStringLiteral("id")).toString(),
                        entry.value(QStringLiteral("description")).toString()});
    }
    m_harness->host.offerInputDevices(offered);
}

void DashboardFixture::selectSource(const QString &id, const QString &displayName) {
    m_harness->controller().selectAppAudioSource(RecorderSource{.id = id, .displayName = displayName});
}

// Picks the channel by method name; a name in neither list is taken for a recorder method, so a
// new app or updater method must be added here to be held. Only the latest gate is kept, so
// release one before holding the next.
void DashboardFixture::holdNext(const QString &method) {
    static const QStringList appMethods{QStringLiteral("openExternalUrl"), QStringLiteral("restartApp")};
    static const QStringList updaterMethods{QStringLiteral("configure"), QStringLiteral("checkForUpdates"),
                                            QStringLiteral("installDeferredUpdate"),
                                            QStringLiteral("setInstallGuard")};
    if (appMethods.contains(method))
        m_gate = m_harness->app(method).gate();
    else if (updaterMethods.contains(method))
        m_gate = m_harness->host.on(hostchannels::updater, method).gate();
    else
        m_gate = m_harness->recorder(method).gate();
}

void DashboardFixture::release(const QVariant &reply) {
    // A JavaScript object from QML becomes the plain map a host would send.
    const QVariant plain =
        reply.metaType() == QMetaType::fromType<QJSValue>() ? reply.value<QJSValue>().toVariant() : reply;
    // The reply becomes the answer to the held call. With no gate held, nothing happens.
    if (m_gate)
        m_gate->release(plain);
    m_gate.reset();
}

void DashboardFixture::failOpeningUrls(const QString &message) {
    m_harness->app(QStringLiteral("openExternalUrl")).fail(QStringLiteral("open_failed"), message);
}

void DashboardFixture::advanceClock(qint64 milliseconds) {
    m_harness->clock.advance(std::chrono::milliseconds(milliseconds));
}

void DashboardFixture::emitLevel(double level) {
    m_harness->emitRecorderEvent(levelEvent(level));
}

void DashboardFixture::emitRecorderError(const QString &message) {
    m_harness->emitRecorderEvent(
        {{QStringLiteral("type"), QStringLiteral("error")}, {QStringLiteral("message"), message}});
}

void DashboardFixture::emitRecorderEvent(const QString &type) {
    m_harness->emitRecorderEvent({{QStringLiteral("type"), type}});
}

void DashboardFixture::emitInterrupted() {
    m_harness->emitRecorderEvent({{QStringLiteral("type"), QStringLiteral("interrupted")},
                                  {QStringLiteral("reason"), QStringLiteral("Microphone disconnected")}});
}

// Changes only the answer to the next storage query; no event is sent, so the controller learns of
// it when it asks.
void DashboardFixture::reportFreeBytes(qint64 bytes) {
    m_harness->recorder(QStringLiteral("getStorageStatus"))
        .reply(QVariantMap{{QStringLiteral("freeBytes"), bytes}});
}

void DashboardFixture::emitUpdaterStatus(const QVariantMap &status) {
    m_harness->host.emitEvent(hostchannels::updaterEvents, status);
}

// Emits the queue's own signal on its behalf, so a progress display can be tested at exact values
// without an upload running.
void DashboardFixture::reportUploadProgress(const QString &recordingId, qint64 bytesSent, qint64 bytesTotal) {
    Q_EMIT m_harness->uploadQueue.uploadProgress(recordingId, bytesSent, bytesTotal);
}

int DashboardFixture::calls(const QString &method) const {
    return int(m_harness->host.callsTo(method).size());
}

QVariantList DashboardFixture::callArguments(const QString &method) const {
    QVariantList arguments;
    for (const HostCall &call : m_harness->host.callsTo(method))
        arguments.append(call.arguments);
    return arguments;
}

// Needs a service, so a signed-in prepare or start must have run, and it must come after that
// call, which clears faults. The rule passes through JSON text to become the type parseJson()
// returns.
void DashboardFixture::addServiceFault(const QVariantMap &rule) {
    m_service->addFault(parseJson(QJsonDocument::fromVariant(rule).toJson(QJsonDocument::Compact)));
}

void DashboardFixture::clearServiceFaults() {
    m_service->clearFaults();
}

// Reads the database, not the controller's view of it. An unknown id gives a null string.
QString DashboardFixture::storedStatus(const QString &id) {
    const std::optional<RecordingManifest> stored = storedRecording(m_harness->database, id);
    return stored ? recordingStatusToDatabase(stored->status) : QString();
}

// Covers one round of follow-up work: what is running, then the events it posted, then what those
// started. A longer chain needs another call.
void DashboardFixture::settle() {
    if (m_harness)
        await(m_harness->controller().settled());
    // Qt.callLater's calls arrive as posted events; what they start is awaited again.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    if (m_harness)
        await(m_harness->controller().settled());
}

// The variable belongs to the whole process and dropHarness() does not restore it, so later tests
// keep this zone until one sets another.
void DashboardFixture::useTimeZone(const QString &zone) {
    qputenv("TZ", zone.toUtf8());
    LocalTimeZone::instance().check();
}

QVariantMap DashboardFixture::accessibleState(QObject *item) {
    // Announces an assistive tool to every control, as the platform's bridge does when one connects.
    QAccessible::setActive(true);
    // A null item or one without an accessible interface gives an empty map, so a property read in
    // QML is undefined.
    QAccessibleInterface *face = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    if (!face)
        return {};
    const QAccessible::State state = face->state();
    return {{QStringLiteral("name"), face->text(QAccessible::Name)},
            {QStringLiteral("role"), static_cast<int>(face->role())},
            {QStringLiteral("checkable"), bool(state.checkable)},
            {QStringLiteral("checked"), bool(state.checked)},
            {QStringLiteral("focusable"), bool(state.focusable)}};
}

// Starts at the item's window, so any item in the same window yields the same tree. Entries come
// depth first in child order, each with the index of its parent entry; the window has no entry,
// and its direct children carry -1.
QVariantList DashboardFixture::accessibleTree(QObject *item) {
    QAccessible::setActive(true);
    const auto *quickItem = qobject_cast<QQuickItem *>(item);
    QAccessibleInterface *window = quickItem && quickItem->window()
                                       ? QAccessible::queryAccessibleInterface(quickItem->window())
                                       : nullptr;
    QVariantList entries;
    if (!window)
        return entries;
    // A screen's tree holds a few hundred objects; the bound only guards against a cycle.
    constexpr int kMostEntries = 10000;
    // A stack of interfaces still to visit, each with its parent's index. For a window holding A
    // and B, where A holds C, the entries are A (parent -1), C (parent 0) and B (parent -1).
    QList<std::pair<QAccessibleInterface *, int>> pending{{window, -1}};
    while (!pending.isEmpty() && entries.size() < kMostEntries) {
        const auto [face, parent] = pending.takeLast();
        // Taken before the append, so it is the position this entry is about to get and the one
        // its children refer to.
        const int index = int(entries.size());
        if (face != window) {
            entries.append(QVariantMap{{QStringLiteral("name"), face->text(QAccessible::Name)},
                                       {QStringLiteral("role"), static_cast<int>(face->role())},
                                       {QStringLiteral("parent"), parent}});
        }
        const int under = face == window ? -1 : index;
        // Pushed last to first, because takeLast() then takes the first child first.
        for (int child = face->childCount() - 1; child >= 0; --child) {
            if (QAccessibleInterface *next = face->child(child))
                pending.append({next, under});
        }
    }
    return entries;
}

} // namespace quillmarch::testing
