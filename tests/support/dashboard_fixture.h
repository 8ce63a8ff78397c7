#pragma once

#include "support/controller_harness.h"
#include "support/dev_service_fixture.h"

#include <QObject>
#include <QVariant>
#include <QVariantList>

#include <memory>

class QQmlEngine;

namespace quillmarch::testing {

// What the dashboard's Qt Quick tests reach from QML as "fixture": a real RecorderController on the fake
// host (signed in against the stand-in service when asked), and triggers into the host and the service.
class DashboardFixture : public QObject {
    Q_OBJECT

public:
    explicit DashboardFixture(QObject *parent = nullptr);
    ~DashboardFixture() override;

    // A fresh controller (the previous one is dropped), bootstrapped and ready, signed in or out, on a
    // working recorder with no app-audio sources.
    Q_INVOKABLE QObject *start(bool signedIn);
    // The same, but start-up is only begun: the caller builds its screen first. Stored recordings can be
    // seeded before it with seed(); signedInOffline stores a session whose service cannot be reached.
    Q_INVOKABLE QObject *prepare(bool signedIn, bool signedInOffline = false);
    // Like start(true), with a desktop update service for the given platform word ("macos", "windows",
    // "linux").
    Q_INVOKABLE QObject *startWithUpdates(const QString &platform);
    Q_INVOKABLE void beginBootstrap();
    Q_INVOKABLE bool bootstrapped() const;
    // Puts a recording with one sealed segment into the database, as an earlier run left it. Options:
    // "chapterId" (text), "neverStarted" (no start or stop time), "segmentBytes" (the segment's size).
    Q_INVOKABLE void seed(const QString &id, const QString &status, int minutesAgo,
                          const QVariantMap &options = {});

    // The sources the host lists from the next call on: [{id, displayName}].
    Q_INVOKABLE void listSources(const QVariantList &sources);
    // Selects a source as C++ may, without checking it against the listed ones.
    // Sets the host's standing answer to "runPreflight".
    Q_INVOKABLE void answerPreflight(const QVariantMap &reply);
    // The host's input devices, maps with "id" and "description", the first the system default.
    Q_INVOKABLE void offerInputDevices(const QVariantList &devices);
    Q_INVOKABLE void selectSource(const QString &id, const QString &displayName);
    // Holds the next call of the host method (recorder, updater, or app for the browser and restart) until
    // release().
    Q_INVOKABLE void holdNext(const QString &method);
    Q_INVOKABLE void release(const QVariant &reply = {});
    // Makes opening URLs in the browser fail with this message.
    Q_INVOKABLE void failOpeningUrls(const QString &message);
    // Moves the controller's clock on (the running time of a recording grows with it).
    Q_INVOKABLE void advanceClock(qint64 milliseconds);
    Q_INVOKABLE void emitLevel(double level);
    Q_INVOKABLE void emitInterrupted();
    // The recorder's "error" event with this message.
    Q_INVOKABLE void emitRecorderError(const QString &message);
    // A recorder event that carries nothing but its type ("microphone_silent", ...).
    Q_INVOKABLE void emitRecorderEvent(const QString &type);
    // The free space the recorder reports from now on.
    Q_INVOKABLE void reportFreeBytes(qint64 bytes);
    // An updater status as the host's updater sends it.
    Q_INVOKABLE void emitUpdaterStatus(const QVariantMap &status);
    // The upload queue's word that the audio of a recording went out this far.
    Q_INVOKABLE void reportUploadProgress(const QString &recordingId, qint64 bytesSent, qint64 bytesTotal);
    // How many calls of this method (recorder, updater or app channel) reached the host.
    Q_INVOKABLE int calls(const QString &method) const;
    // The arguments of each call of this method that reached the host, in order.
    Q_INVOKABLE QVariantList callArguments(const QString &method) const;
    // Fault switches of the stand-in service (signed-in starts only): a rule as its README gives it.
    Q_INVOKABLE void addServiceFault(const QVariantMap &rule);
    Q_INVOKABLE void clearServiceFaults();
    // The stored status of a recording ("" when it is gone).
    Q_INVOKABLE QString storedStatus(const QString &id);
    // Returns once the controller has finished every command and runtime event it has been given (and what
    // they led to) and the calls QML deferred to the next pass have run: what a negative check awaits
    // before it looks, instead of a pause.
    Q_INVOKABLE void settle();
    // Sets the machine's zone for this process, as a user changing it would, and lets the zone watch see it.
    Q_INVOKABLE void useTimeZone(const QString &zone);
    // What assistive tools read of an item once they have connected: {name, role (QAccessible::Role),
    // checkable, checked, focusable}. Connecting is what an assistive tool does first, so it happens here.
    Q_INVOKABLE QVariantMap accessibleState(QObject *item);
    // Everything assistive tools reach by walking down from the item's window, as they do, depth first:
    // [{name, role, parent (the index of the entry it hangs under, -1 for the window)}]. Pop-ups are in
    // it only while they are open.
    Q_INVOKABLE QVariantList accessibleTree(QObject *item);

public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine *engine);
    void cleanupTestCase();

private:
    void dropHarness();
    QObject *prepareWith(bool signedIn, bool signedInOffline, const QString &updatePlatform);

    std::unique_ptr<DevServiceFixture> m_service;
    std::unique_ptr<ControllerHarness> m_harness;
    std::optional<HostGate> m_gate;
};

} // namespace quillmarch::testing
