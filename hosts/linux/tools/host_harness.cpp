// Runs the Linux host outside the app, for manual checks and for tests that need a second process:
//
//   quillmarch-host-harness record <recordingId> [seconds] [appSourceId]
//       Records from the configured microphone (QUILLMARCH_MIC_SOURCE), mixed with the application source's
//       audio when one is given, and prints every recorder event as one JSON line; stops after the given
//       seconds (0: runs until killed).
//   quillmarch-host-harness hand-off <link>
//       Claims the single instance like the app does: exits 0 when a running instance took the link, 3
//       when there was none (this process would have been the instance), 2 when no socket can be used.

#include "linux_host/recorder_channel.h"
#include "linux_host/single_instance.h"
#include "platform/console.h"
#include "platform/host_messenger.h"
#include "platform/json.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QTimer>

#include <chrono>

using namespace quillmarch;
using namespace quillmarch::linux_host;

namespace {

void printJsonLine(const QVariant &value) {
    printConsoleLine(QString::fromUtf8(dumpCompact(variantToJson(value))));
}

QVariantMap startArgumentsFor(const QString &recordingId, const QString &appSourceId) {
    if (appSourceId.isEmpty())
        return {{QStringLiteral("recordingId"), recordingId},
                {QStringLiteral("captureMode"), QStringLiteral("MIC_ONLY")}};
    return {{QStringLiteral("recordingId"), recordingId},
            {QStringLiteral("captureMode"), QStringLiteral("MIC_PLUS_APP_AUDIO")},
            {QStringLiteral("sourceId"), appSourceId}};
}

QVariantMap harnessEvent(const QString &type, const QString &message = {}) {
    QVariantMap event{{QStringLiteral("type"), type}};
    if (!message.isEmpty())
        event.insert(QStringLiteral("message"), message);
    return event;
}

QCoro::Task<void> record(HostMessenger &messenger, QString recordingId, double seconds, QString appSourceId) {
    const MethodChannel channel(messenger, QString::fromLatin1(recorderChannelName));
    // Built before the awaits, outside the coroutine body: g++ 12 mishandles string literals and
    // initializer lists there.
    const QString start = QStringLiteral("startRecording");
    const QString stop = QStringLiteral("stopRecording");
    const QVariantMap startArguments = startArgumentsFor(recordingId, appSourceId);
    try {
        co_await channel.invoke(start, startArguments);
        printJsonLine(harnessEvent(QStringLiteral("harness_started")));
        if (seconds > 0) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(std::chrono::milliseconds(qint64(seconds * 1000)));
            co_await timer;
            co_await channel.invoke(stop);
        }
    } catch (const std::exception &error) {
        printJsonLine(harnessEvent(QStringLiteral("harness_failed"), QString::fromUtf8(error.what())));
        QCoreApplication::exit(1);
    }
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const QString command = arguments.value(1);

    if (command == QLatin1String("hand-off") && arguments.size() == 3) {
        SingleInstance instance;
        switch (instance.claim(arguments.at(2))) {
        case SingleInstance::Claim::HandedOff:
            return 0;
        case SingleInstance::Claim::Primary:
            return 3;
        case SingleInstance::Claim::Unavailable:
            return 2;
        }
        return 2;
    }

    if (command == QLatin1String("record") && arguments.size() >= 3 && arguments.size() <= 5) {
        HostMessenger messenger;
        RecorderChannel recorder(messenger);
        QObject::connect(messenger.eventSink(QString::fromLatin1(recorderEventChannelName)),
                         &EventSink::eventSent, &app, [](const QVariant &event) {
                             printJsonLine(event);
                             if (event.toMap().value(QStringLiteral("type")) == QLatin1String("stopped"))
                                 QCoreApplication::quit();
                         });
        auto running = record(messenger, arguments.at(2), arguments.value(3).toDouble(), arguments.value(4));
        return app.exec();
    }

    printConsoleLine(
        QStringLiteral("usage: quillmarch-host-harness record <recordingId> [seconds] [appSourceId]"));
    printConsoleLine(QStringLiteral("       quillmarch-host-harness hand-off <link>"));
    return 64;
}
