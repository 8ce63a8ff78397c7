#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace quillmarch::testing {

// Keeps every Qt log message (qDebug, qInfo, qWarning, ...) sent while it lives, from any thread, and
// passes each on to the handler that was there before, so nothing goes missing from the test's output.
class MessageLog {
public:
    MessageLog() {
        QMutexLocker locker(&mutex());
        messages().clear();
        previous() = qInstallMessageHandler(&MessageLog::handle);
    }
    ~MessageLog() { qInstallMessageHandler(previous()); }
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;

    QStringList all() const {
        QMutexLocker locker(&mutex());
        return messages();
    }
    qsizetype count(const QString &part) const {
        QMutexLocker locker(&mutex());
        qsizetype matching = 0;
        for (const QString &message : messages())
            matching += message.contains(part) ? 1 : 0;
        return matching;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message) {
        QtMessageHandler next;
        {
            QMutexLocker locker(&mutex());
            messages().append(message);
            next = previous();
        }
        if (next)
            next(type, context, message);
    }
    static QMutex &mutex() {
        static QMutex instance;
        return instance;
    }
    static QStringList &messages() {
        static QStringList instance;
        return instance;
    }
    static QtMessageHandler &previous() {
        static QtMessageHandler instance = nullptr;
        return instance;
    }
};

} // namespace quillmarch::testing
