#include "services/telemetry_service.h"

#include "platform/app_paths.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/file_io.h"

#include <QDir>

#include <utility>

namespace quillmarch {

TelemetryService::TelemetryService(const Clock &clock, QString platform, QString appVersion)
    : m_clock(clock)
    , m_platform(std::move(platform))
    , m_appVersion(std::move(appVersion)) {}

QString TelemetryService::diagnosticsDirectory() {
    return applicationSupportPath(QStringLiteral("diagnostics"));
}

QCoro::Task<void> TelemetryService::track(TelemetryEvent event, Json payload) {
    // Everything up to the queueing happens on the caller's turn: the timestamp is the moment of the
    // call, and the line's place in the chain is the call's place.
    const Instant now = m_clock.now();
    if (payload.is_null())
        payload = Json::object();
    if (!payload.is_object())
        throw TypeError(QStringLiteral("a telemetry payload must be an object"));

    // An enrichment key the caller already used keeps its place and takes the service's value.
    payload["platform"] = toStdString(m_platform);
    payload["appVersion"] = toStdString(m_appVersion);
    if (m_userId)
        payload["userId"] = toStdString(*m_userId);
    if (m_email)
        payload["email"] = toStdString(*m_email);

    Json line = Json::object();
    line["timestamp"] = toStdString(formatInstant(now));
    line["event"] = toStdString(telemetryEventName(event));
    line["payload"] = std::move(payload);
    QByteArray bytes = dumpCompact(line);
    bytes.append('\n');

    const QString folder = diagnosticsDirectory();
    auto append = [folder, bytes = std::move(bytes)] {
        blocking::makeDirectories(folder);
        blocking::appendToFile(QDir(folder).filePath(QStringLiteral("telemetry.log")), bytes);
    };
    try {
        co_await m_writer.run(std::move(append));
    } catch (const std::exception &error) {
        printConsoleLine(QStringLiteral("Quillmarch Recorder could not write the telemetry log: ") +
                         QString::fromUtf8(error.what()));
    }
}

void TelemetryService::setUser(QString userId, QString email) {
    m_userId = std::move(userId);
    m_email = std::move(email);
}

void TelemetryService::clearUser() {
    m_userId.reset();
    m_email.reset();
}

QCoro::Task<QString> TelemetryService::diagnosticsDirectoryPath() {
    co_return diagnosticsDirectory();
}

} // namespace quillmarch
