/*
 * Connects named channels to the host through a registry that holds one method handler and one
 * event sink per channel name. A method call looks its handler up at the moment of the call,
 * converts the arguments with toCodecValue, awaits the handler and converts its reply the same
 * way. Events take the same conversion before the sink's signals are emitted. Channel objects hold
 * a reference to the messenger, so it must outlive them.
 */
#include "platform/host_messenger.h"

#include "platform/errors.h"

#include <utility>

namespace quillmarch {

void HostMessenger::setMethodHandler(const QString &channel, MethodHandler handler) {
    // Registering a channel again replaces its earlier handler.
    m_handlers.insert(channel, std::move(handler));
}

void HostMessenger::removeMethodHandler(const QString &channel) {
    m_handlers.remove(channel);
}

const MethodHandler *HostMessenger::methodHandler(const QString &channel) const {
    const auto it = m_handlers.constFind(channel);
    // Points into the hash itself, so it holds only until the handlers next change; invoke copies
    // the function for that reason.
    return it == m_handlers.constEnd() ? nullptr : &it.value();
}

EventSink *HostMessenger::eventSink(const QString &channel) {
    auto &sink = m_sinks[channel];
    if (!sink)
        sink = std::make_shared<EventSink>();
    return sink.get();
}

QVariant toCodecValue(const QVariant &value) {
    if (!value.isValid() || value.isNull())
        return {};
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::LongLong:
    case QMetaType::Double:
    case QMetaType::QString:
        return value;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        // Integers are widened to one type, so an int 7 and a short 7 both arrive as qint64 7.
        return QVariant::fromValue(value.toLongLong());
    case QMetaType::Float:
        return QVariant::fromValue(value.toDouble());
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        QVariantList list;
        // Elements are converted recursively, so one unsupported value deep inside a list or map
        // fails the whole conversion.
        for (const QVariant &element : value.toList())
            list.append(toCodecValue(element));
        return list;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QVariantMap map;
        const QVariantMap source = value.toMap();
        for (auto it = source.constBegin(); it != source.constEnd(); ++it)
            map.insert(it.key(), toCodecValue(it.value()));
        return map;
    }
    default:
        throw TypeError(QStringLiteral("a channel value of type %1 cannot be sent")
                            .arg(QString::fromLatin1(value.typeName())));
    }
}

void EventSink::send(const QVariant &event) {
    Q_EMIT eventSent(toCodecValue(event));
}

void EventSink::sendError(const QString &code, const QString &message, const QVariant &details) {
    Q_EMIT errorSent(code, message, toCodecValue(details));
}

MethodChannel::MethodChannel(HostMessenger &messenger, QString name)
    : m_messenger(messenger)
    , m_name(std::move(name)) {}

QCoro::Task<QVariant> MethodChannel::invoke(QString method, QVariant arguments) const {
    const MethodHandler *handler = m_messenger.methodHandler(m_name);
    if (!handler)
        throw MissingPluginError(method, m_name);
    // Copied so that a host that re-registers while the call is in flight cannot pull it from under us.
    const MethodHandler call = *handler;
    // Arguments are converted before the handler runs: one that cannot be sent throws TypeError
    // and the host sees no call.
    const QVariant reply = co_await call(method, toCodecValue(arguments));
    co_return toCodecValue(reply);
}

QCoro::Task<std::optional<QVariant>> MethodChannel::invokeIfHandled(QString method,
                                                                    QVariant arguments) const {
    // Copied: the caller's channel object need not outlive the call.
    const MethodChannel channel = *this;
    try {
        // Awaiting inside the try is what brings the task's exception to the catch below. A null
        // reply still comes back as a present optional, distinct from nullopt.
        co_return co_await channel.invoke(std::move(method), std::move(arguments));
    } catch (const MissingPluginError &) {
        co_return std::nullopt;
    }
}

EventChannel::EventChannel(HostMessenger &messenger, QString name)
    : m_messenger(messenger)
    , m_name(std::move(name)) {}

EventSink *EventChannel::broadcastSource() const {
    return m_messenger.eventSink(m_name);
}

} // namespace quillmarch
