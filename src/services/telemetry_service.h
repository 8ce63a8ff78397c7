#pragma once

#include "models/telemetry_event.h"
#include "platform/background.h"
#include "platform/clock.h"
#include "platform/json.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace quillmarch {

// The local, append-only diagnostics log: one compact JSON line per tracked event in
// "diagnostics/telemetry.log" inside the application support directory. Nothing leaves the machine.
class TelemetryService {
public:
    TelemetryService(const Clock &clock, QString platform, QString appVersion);

    QString platform() const { return m_platform; }
    QString appVersion() const { return m_appVersion; }

    // Queues one line stamped with the current instant and completes once it has been appended. The
    // payload must be an object (null counts as empty); its entries keep the caller's order and are
    // followed by "platform", "appVersion" and, while a user is set, "userId" and "email". Lines land in
    // call order. The log is for diagnosis and never decides how a workflow ends: a failed append (folder
    // or file not writable, disk full) prints one line and completes; later appends still run. Only a
    // payload that is not an object fails the call.
    QCoro::Task<void> track(TelemetryEvent event, Json payload = Json::object());

    void setUser(QString userId, QString email);
    void clearUser();

    // The "diagnostics" folder in the application support directory. It is not created here.
    QCoro::Task<QString> diagnosticsDirectoryPath();

private:
    static QString diagnosticsDirectory();

    const Clock &m_clock;
    QString m_platform;
    QString m_appVersion;
    // The write chain: one append at a time, in the order queued, off the event loop.
    SerialWorker m_writer;
    std::optional<QString> m_userId;
    std::optional<QString> m_email;
};

} // namespace quillmarch
