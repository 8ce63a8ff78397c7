/*
 * Plays the native host for tests: it serves method channels on a HostMessenger, records the calls
 * that arrive and sends events back. A call is logged and announced, then answered by the script
 * of its channel and method, else by the channel's fallback script, else with MissingPluginError.
 * A script uses up its queued one-time responses before its standing one. A gate is such a
 * one-time response that suspends the call until the test decides the outcome, which it may also
 * do before the call arrives.
 */
#include "support/fake_host.h"

#include "platform/errors.h"
#include "platform/json.h"
#include "services/host_channels.h"

#include <QCoroSignal>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <utility>

namespace quillmarch::testing {

// Goes from JSON text over a QVariant to the channel codec's types, so tests can write host values
// as JSON. The size is passed along because a string_view need not end in a null byte.
QVariant codecValue(std::string_view json) {
    return toCodecValue(
        jsonToVariant(parseJson(QByteArray(json.data(), static_cast<qsizetype>(json.size())))));
}

// What a gate answers with, once the test has decided; and the signal a waiting call wakes up on.
class GateState : public QObject {
    Q_OBJECT

public:
    // Set together with the call once a caller takes the gate; until then the call is empty.
    bool reached = false;
    HostCall call;
    // Empty until the test decides. It is a function rather than a value so that it can also
    // throw, inside the waiting call.
    std::function<QVariant()> outcome;

    // The outcome is stored before the signal goes out, because the call that wakes up reads it
    // straight away. Opening a gate a second time aborts the test program.
    void settle(std::function<QVariant()> decided) {
        if (outcome)
            qFatal("A host gate was opened twice");
        outcome = std::move(decided);
        Q_EMIT settled();
    }

Q_SIGNALS:
    void settled();
};

namespace {

// The coroutines here take their parameters by value, so the frame owns them and nothing dangles
// if the caller's variables go away first.
QCoro::Task<QVariant> answerWith(QVariant value) {
    co_return value;
}

// The unreachable co_return makes this a coroutine. The exception therefore ends up in the task
// and appears where it is awaited; without it, the throw would leave the plain function call.
QCoro::Task<QVariant> failWith(QString code, QString message, QVariant details) {
    throw PlatformError(std::move(code), std::move(message), std::move(details));
    co_return QVariant();
}

QCoro::Task<QVariant> answerMissing(HostCall call) {
    throw MissingPluginError(call.method, call.channel);
    co_return QVariant();
}

// An exception from the callback fails the call, just as failWith() does.
QCoro::Task<QVariant> answerByCallback(std::function<QVariant(const QVariant &)> callback,
                                       QVariant arguments) {
    co_return callback(arguments);
}

// Holding the state by shared_ptr keeps it alive while the call is suspended, even if the test has
// dropped its HostGate. When the outcome is already there it must not wait, since the signal has
// been sent and would not come again.
QCoro::Task<QVariant> answerAtGate(std::shared_ptr<GateState> state, HostCall call) {
    state->reached = true;
    state->call = call;
    if (!state->outcome)
        co_await qCoro(state.get(), &GateState::settled);
    co_return state->outcome();
}

// Each invocation makes a fresh task from the stored value, so one standing response can answer
// many calls.
HostResponse replyResponse(QVariant value) {
    return [value = std::move(value)](HostCall) { return answerWith(value); };
}

HostResponse failureResponse(QString code, QString message, QVariant details) {
    return [code = std::move(code), message = std::move(message), details = std::move(details)](HostCall) {
        return failWith(code, message, details);
    };
}

HostResponse missingResponse() {
    return [](HostCall call) { return answerMissing(std::move(call)); };
}

} // namespace

HostGate::HostGate(std::shared_ptr<GateState> state)
    : m_state(std::move(state)) {}

bool HostGate::reached() const {
    return m_state->reached;
}

// An invalid QVariant until the gate has been reached.
QVariant HostGate::arguments() const {
    return m_state->call.arguments;
}

void HostGate::release(const QVariant &reply) {
    m_state->settle([reply] { return reply; });
}

// Captures copies, because the exception is thrown later, when the waiting call reads the outcome.
void HostGate::fail(const QString &code, const QString &message, const QVariant &details) {
    m_state->settle([=]() -> QVariant { throw PlatformError(code, message, details); });
}

// The outcome is stored inside the state, so capturing the shared_ptr would make the state own
// itself and leak. The raw pointer holds because answerAtGate() owns the state while it runs the
// outcome.
void HostGate::releaseMissing() {
    // The call has arrived by the time the outcome is read, so its names are known then.
    m_state->settle([state = m_state.get()]() -> QVariant {
        throw MissingPluginError(state->call.method, state->call.channel);
    });
}

// Replaces the earlier standing response but leaves the queue alone: after replyOnce(1) and
// reply(2), the first call gets 1 and later ones get 2.
MethodScript &MethodScript::reply(const QVariant &value) {
    m_standing = replyResponse(value);
    return *this;
}

MethodScript &MethodScript::fail(const QString &code, const QString &message, const QVariant &details) {
    m_standing = failureResponse(code, message, details);
    return *this;
}

MethodScript &MethodScript::missing() {
    m_standing = missingResponse();
    return *this;
}

// The callback runs anew for each call that reaches the standing response, and may throw a
// PlatformError to fail it.
MethodScript &MethodScript::handle(std::function<QVariant(const QVariant &arguments)> callback) {
    m_standing = [callback = std::move(callback)](HostCall call) {
        return answerByCallback(callback, std::move(call.arguments));
    };
    return *this;
}

// A coroutine lambda keeps its captures in the closure, not in its frame. The copy of the response
// that answer() holds keeps them alive until the task is done.
MethodScript &MethodScript::handleAsync(std::function<QCoro::Task<QVariant>(QVariant arguments)> callback) {
    m_standing = [callback = std::move(callback)](HostCall call) {
        return callback(std::move(call.arguments));
    };
    return *this;
}

MethodScript &MethodScript::replyOnce(const QVariant &value) {
    m_once.push_back(replyResponse(value));
    return *this;
}

// Two values answer the next two calls; the third falls to the standing response. An empty list
// queues nothing.
MethodScript &MethodScript::replyInTurn(const QVariantList &values) {
    for (const QVariant &value : values)
        m_once.push_back(replyResponse(value));
    return *this;
}

MethodScript &MethodScript::failOnce(const QString &code, const QString &message, const QVariant &details) {
    m_once.push_back(failureResponse(code, message, details));
    return *this;
}

MethodScript &MethodScript::missingOnce() {
    m_once.push_back(missingResponse());
    return *this;
}

// Takes its place in the queue behind earlier one-time responses and holds exactly one call. The
// queue entry and the returned HostGate share the state.
HostGate MethodScript::gate() {
    auto state = std::make_shared<GateState>();
    m_once.push_back([state](HostCall call) { return answerAtGate(state, std::move(call)); });
    return HostGate(state);
}

// Queued responses are moved out and so used once, while the standing one is copied, so changing
// the script does not disturb a call in progress. With neither, the result is an empty function,
// which tells answer() to look further.
HostResponse MethodScript::take() {
    if (!m_once.empty()) {
        HostResponse next = std::move(m_once.front());
        m_once.pop_front();
        return next;
    }
    return m_standing;
}

FakeHost::FakeHost(HostMessenger &messenger, QObject *parent)
    : QObject(parent)
    , m_messenger(messenger) {}

// The handlers capture this, so they must be gone before the object is. The messenger has to
// outlive the FakeHost.
FakeHost::~FakeHost() {
    for (const QString &channel : std::as_const(m_served))
        m_messenger.removeMethodHandler(channel);
}

// Asking again for the same method returns the same script, so settings add up. Scripts sit behind
// a shared_ptr, so the reference stays good when the containers grow. A script left empty still
// lets the fallback answer.
MethodScript &FakeHost::on(const QString &channel, const QString &method) {
    serve(channel);
    auto &script = m_scripts[channel][method];
    if (!script)
        script = std::make_shared<MethodScript>();
    return *script;
}

MethodScript &FakeHost::onAnyMethod(const QString &channel) {
    serve(channel);
    auto &script = m_fallbacks[channel];
    if (!script)
        script = std::make_shared<MethodScript>();
    return *script;
}

// One handler serves the whole channel, and the method is told apart only in answer().
void FakeHost::serve(const QString &channel) {
    if (m_served.contains(channel))
        return;
    m_served.insert(channel);
    m_messenger.setMethodHandler(channel, [this, channel](QString method, QVariant arguments) {
        return answer(channel, std::move(method), std::move(arguments));
    });
}

// Scripts and recorded calls stay, so a later on() or onAnyMethod() for the channel brings it back
// with its earlier answers.
void FakeHost::withdraw(const QString &channel) {
    if (m_served.remove(channel))
        m_messenger.removeMethodHandler(channel);
}

// Matches on any channel; the overload below narrows it to one.
QList<HostCall> FakeHost::callsTo(const QString &method) const {
    QList<HostCall> matching;
    for (const HostCall &call : m_calls) {
        if (call.method == method)
            matching.append(call);
    }
    return matching;
}

QList<HostCall> FakeHost::callsTo(const QString &channel, const QString &method) const {
    QList<HostCall> matching;
    for (const HostCall &call : m_calls) {
        if (call.channel == channel && call.method == method)
            matching.append(call);
    }
    return matching;
}

QStringList FakeHost::calledMethods() const {
    QStringList methods;
    for (const HostCall &call : m_calls)
        methods.append(call.method);
    return methods;
}

void FakeHost::emitEvent(const QString &channel, const QVariant &event) {
    m_messenger.eventSink(channel)->send(event);
}

void FakeHost::emitError(const QString &channel, const QString &code, const QString &message,
                         const QVariant &details) {
    m_messenger.eventSink(channel)->sendError(code, message, details);
}

QCoro::Task<QVariant> FakeHost::answer(QString channel, QString method, QVariant arguments) {
    const HostCall call{std::move(channel), std::move(method), std::move(arguments)};
    // Logged before an answer is sought, so calls held at a gate or left without a handler count
    // too.
    m_calls.append(call);
    // Comes before the scripts are consulted, so a directly connected slot can still script the
    // answer to this very call.
    Q_EMIT called(call);

    HostResponse response;
    // constFind() looks without inserting, so calls to unscripted methods leave no empty entries
    // behind.
    if (const auto scripts = m_scripts.constFind(call.channel); scripts != m_scripts.constEnd()) {
        if (const auto script = scripts->constFind(call.method); script != scripts->constEnd())
            response = (*script)->take();
    }
    if (!response) {
        if (const auto fallback = m_fallbacks.constFind(call.channel); fallback != m_fallbacks.constEnd())
            response = (*fallback)->take();
    }
    if (!response)
        response = missingResponse();
    // Held in this frame: the response (and what its callback captured) lives until the answer is in.
    co_return co_await response(call);
}

// Returns the "segment_sealed" event but does not send it; the caller passes it to emitEvent().
// Length and hash are taken from the content written, so they agree with the file. Missing
// directories are created, and a failed write aborts the test program.
QVariantMap FakeHost::writeSealedSegment(const QString &path, const QByteArray &content, qint64 index,
                                         qint64 durationMs, Instant sealedAt) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        qFatal("Cannot write segment file %s", qPrintable(path));
    // Flushes the file before the caller can announce it.
    file.close();
    return QVariantMap{
        {QStringLiteral("type"), QStringLiteral("segment_sealed")},
        {QStringLiteral("index"), index},
        {QStringLiteral("path"), path},
        {QStringLiteral("durationMs"), durationMs},
        {QStringLiteral("byteLength"), static_cast<qint64>(content.size())},
        {QStringLiteral("sha256"),
         QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex())},
        {QStringLiteral("sealedAt"), formatInstant(sealedAt)},
    };
}

// Joins the files byte for byte in the order of "segmentPaths": segments of 10 and 5 bytes give an
// output of 15. This is a standing response, so a later reply() or fail() on the method replaces
// it.
void FakeHost::joinSegmentsOnAssembly() {
    on(hostchannels::nativeRecorder, QStringLiteral("assembleRecording"))
        .handle([](const QVariant &arguments) -> QVariant {
            const QVariantMap map = arguments.toMap();
            const QString outputPath = map.value(QStringLiteral("outputPath")).toString();
            QFile output(outputPath);
            if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate))
                throw PlatformError(QStringLiteral("assembly_failed"), output.errorString());
            for (const QVariant &segmentPath : map.value(QStringLiteral("segmentPaths")).toList()) {
                QFile segment(segmentPath.toString());
                // An unreadable segment fails the call with "assembly_failed", and the output
                // keeps what was joined before it.
                if (!segment.open(QIODevice::ReadOnly))
                    throw PlatformError(QStringLiteral("assembly_failed"), segment.errorString());
                output.write(segment.readAll());
            }
            return {};
        });
}

void FakeHost::offerInputDevices(const QList<std::pair<QString, QString>> &devices) {
    QVariantList entries;
    for (const auto &[id, description] : devices) {
        // The list is still empty when the first map is built, so only the first device gets
        // isDefault true.
        entries.append(QVariantMap{{QStringLiteral("id"), id},
                                   {QStringLiteral("description"), description},
                                   {QStringLiteral("isDefault"), entries.isEmpty()}});
    }
    on(hostchannels::nativeRecorder, QStringLiteral("listInputDevices")).reply(entries);
}

QString FakeHost::chosenMicrophone() const {
    // The latest start counts, and before any start the result is empty.
    const QList<HostCall> starts = callsTo(QStringLiteral("startRecording"));
    return starts.isEmpty() ? QString() : starts.last().argument(QStringLiteral("microphoneId")).toString();
}

} // namespace quillmarch::testing

#include "fake_host.moc"
