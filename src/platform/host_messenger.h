#pragma once

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace quillmarch {

// Answers the method calls of one channel: method name and arguments in, a reply out. A handler that
// does not know the method throws MissingPluginError (as if nothing were registered); a host failure is a
// thrown PlatformError. Both reach the caller of MethodChannel::invoke with their type intact, so a
// bridge can substitute its fallback for the first and pass the second on.
using MethodHandler = std::function<QCoro::Task<QVariant>(QString method, QVariant arguments)>;

// The broadcast source of one event channel. The host sends; every current subscriber receives, in the
// order sent. Values pass through the codec on the way, so subscribers only ever see its kinds; a value
// the codec cannot carry makes send throw TypeError and reaches nobody.
class EventSink : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    void send(const QVariant &event);
    void sendError(const QString &code, const QString &message, const QVariant &details = {});

Q_SIGNALS:
    void eventSent(const QVariant &event);
    void errorSent(const QString &code, const QString &message, const QVariant &details);
};

// The registry through which the system reaches the native host. The host (the real one on Linux, the
// fake one in tests) registers its handlers before the system starts.
class HostMessenger {
public:
    HostMessenger() = default;
    HostMessenger(const HostMessenger &) = delete;
    HostMessenger &operator=(const HostMessenger &) = delete;

    void setMethodHandler(const QString &channel, MethodHandler handler);
    void removeMethodHandler(const QString &channel);
    // Null when no handler is registered for the channel.
    const MethodHandler *methodHandler(const QString &channel) const;

    // The channel's broadcast source, made on first use and kept for the life of the messenger.
    EventSink *eventSink(const QString &channel);

private:
    QHash<QString, MethodHandler> m_handlers;
    QHash<QString, std::shared_ptr<EventSink>> m_sinks;
};

// Converts a reply or event value to the codec's kinds (null, bool, qint64, double, QString,
// QVariantList, QVariantMap); throws TypeError for anything else.
QVariant toCodecValue(const QVariant &value);

// A named method channel. invoke throws MissingPluginError when the host has no handler for the channel
// or the method, and passes on the host's PlatformError unchanged.
class MethodChannel {
public:
    MethodChannel(HostMessenger &messenger, QString name);

    QString name() const { return m_name; }
    QCoro::Task<QVariant> invoke(QString method, QVariant arguments = {}) const;
    // As invoke, but a missing handler gives none instead of MissingPluginError; every other failure,
    // PlatformError above all, still propagates.
    QCoro::Task<std::optional<QVariant>> invokeIfHandled(QString method, QVariant arguments = {}) const;

private:
    HostMessenger &m_messenger;
    QString m_name;
};

// A named event channel. Each connection to the sink's signals is one independent subscription.
class EventChannel {
public:
    EventChannel(HostMessenger &messenger, QString name);

    QString name() const { return m_name; }
    EventSink *broadcastSource() const;

private:
    HostMessenger &m_messenger;
    QString m_name;
};

} // namespace quillmarch
