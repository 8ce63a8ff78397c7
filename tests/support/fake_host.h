#pragma once

#include "platform/host_messenger.h"
#include "platform/instant.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace quillmarch::testing {

// A codec value written as JSON, for scripting replies and events tersely:
// codecValue(R"({"ready": false, "reason": "No microphone"})"). null becomes the codec's null (QVariant()).
// In a file that moc reads, keep "//" out of raw string literals (URLs): moc takes it for a comment and
// silently loses the test class.
QVariant codecValue(std::string_view json);

// One call that reached the fake host.
struct HostCall {
    QString channel;
    QString method;
    QVariant arguments;

    QVariantMap argumentMap() const { return arguments.toMap(); }
    QVariant argument(const QString &key) const { return arguments.toMap().value(key); }
};

// How one call is answered: a reply value, or a thrown PlatformError / MissingPluginError.
using HostResponse = std::function<QCoro::Task<QVariant>(HostCall call)>;

class GateState;

// A call held by the fake host until the test lets it go. Obtained from MethodScript::gate(); the gate
// answers exactly one call (the next one that arrives), and may be opened before that call arrives.
class HostGate {
public:
    explicit HostGate(std::shared_ptr<GateState> state);

    // True once the call has arrived at the gate and is waiting.
    bool reached() const;
    // The arguments of the held call (null until it arrived).
    QVariant arguments() const;

    void release(const QVariant &reply = {});
    void fail(const QString &code, const QString &message = {}, const QVariant &details = {});
    // Answers as a host without the method would.
    void releaseMissing();

private:
    std::shared_ptr<GateState> m_state;
};

// The script of one method (or of every unscripted method of a channel). One-shot answers (the *Once
// forms and gates) are used first, in the order they were added; then the standing answer, which is
// "no such method" until one of reply/fail/missing/handle/handleAsync sets it.
class MethodScript {
public:
    MethodScript &reply(const QVariant &value = {});
    MethodScript &fail(const QString &code, const QString &message = {}, const QVariant &details = {});
    MethodScript &missing();
    // The callback may throw PlatformError or MissingPluginError like a host would.
    MethodScript &handle(std::function<QVariant(const QVariant &arguments)> callback);
    MethodScript &handleAsync(std::function<QCoro::Task<QVariant>(QVariant arguments)> callback);

    MethodScript &replyOnce(const QVariant &value = {});
    // Each value answers one call, in turn.
    MethodScript &replyInTurn(const QVariantList &values);
    MethodScript &failOnce(const QString &code, const QString &message = {}, const QVariant &details = {});
    MethodScript &missingOnce();
    HostGate gate();

    // The answer for the next call (consumes a one-shot answer).
    HostResponse take();

private:
    HostResponse m_standing;
    std::deque<HostResponse> m_once;
};

// A scriptable native host on a HostMessenger, the one the tests put in place of the real host.
//
//   FakeHost host(messenger);
//   host.on(hostchannels::nativeRecorder, u"runPreflight"_s).reply(codecValue(R"({"ready": true})"));
//   host.on(hostchannels::nativeRecorder, u"stopRecording"_s).fail(u"busy"_s, u"Still sealing"_s);
//   auto gate = host.on(hostchannels::updater, u"checkForUpdates"_s).gate();   ...   gate.release(map);
//   host.emitEvent(hostchannels::nativeRecorderEvents, codecValue(R"({"type": "stopped"})"));
//
// A channel is served once anything on it is scripted (or serve() is called); a served channel answers
// methods without a script as a host without them would (MissingPluginError). A channel never served, or
// withdrawn, has no handler at all; calls to it never reach the fake and are not recorded.
class FakeHost : public QObject {
    Q_OBJECT

public:
    explicit FakeHost(HostMessenger &messenger, QObject *parent = nullptr);
    ~FakeHost() override;

    MethodScript &on(const QString &channel, const QString &method);
    // The script for methods of the channel that have none of their own.
    MethodScript &onAnyMethod(const QString &channel);
    void serve(const QString &channel);
    void withdraw(const QString &channel);

    // Every call that reached the fake host, in arrival order, with its arguments as the host received them.
    const QList<HostCall> &calls() const { return m_calls; }
    QList<HostCall> callsTo(const QString &method) const;
    QList<HostCall> callsTo(const QString &channel, const QString &method) const;
    QStringList calledMethods() const;
    void clearCalls() { m_calls.clear(); }

    void emitEvent(const QString &channel, const QVariant &event);
    void emitError(const QString &channel, const QString &code, const QString &message = {},
                   const QVariant &details = {});

    // Native recorder helpers. writeSealedSegment writes the file (making its directory) and returns the
    // "segment_sealed" event describing it, digest and size included; emit it with emitEvent.
    static QVariantMap writeSealedSegment(const QString &path, const QByteArray &content, qint64 index,
                                          qint64 durationMs, Instant sealedAt);
    // Answers "assembleRecording" by concatenating the segment files into the output file, in order.
    void joinSegmentsOnAssembly();

    // Input devices: answers "listInputDevices" with one entry per (id, description), the first one the
    // system default, until called again. chosenMicrophone() is what the last "startRecording" asked for:
    // the device's id, or an empty text for the system default (no "microphoneId" sent).
    void offerInputDevices(const QList<std::pair<QString, QString>> &devices);
    QString chosenMicrophone() const;

    HostMessenger &messenger() const { return m_messenger; }

Q_SIGNALS:
    void called(const quillmarch::testing::HostCall &call);

private:
    QCoro::Task<QVariant> answer(QString channel, QString method, QVariant arguments);

    HostMessenger &m_messenger;
    QHash<QString, QHash<QString, std::shared_ptr<MethodScript>>> m_scripts;
    QHash<QString, std::shared_ptr<MethodScript>> m_fallbacks;
    QSet<QString> m_served;
    QList<HostCall> m_calls;
};

} // namespace quillmarch::testing

Q_DECLARE_METATYPE(quillmarch::testing::HostCall)
