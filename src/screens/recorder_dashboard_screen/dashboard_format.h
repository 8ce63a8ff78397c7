#pragma once

#include "models/recording_manifest.h"
#include "platform/instant.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace quillmarch {

// The texts the dashboard shows for times, sizes and recordings. Dates are converted to the machine's
// time zone at every call, so a change of zone shows at the next drawing.
namespace dashboard_format {

// "HH:MM:SS" of whole seconds; hours do not wrap at 24 and grow past two digits.
QString formatDuration(qint64 milliseconds);
// "MM/DD/YYYY h:mm AM" in local time.
QString formatDateTime(Instant instant);
// "MM/DD/YYYY HH:mm" in local time, on the 24-hour clock.
QString formatUpdateTimestamp(Instant instant);
// Binary gigabytes with one decimal: "1.5 GB".
QString formatGigabytes(qint64 bytes);
// "Session " and the local start time, or the recording's id when it never started.
QString headlineForManifest(const RecordingManifest &manifest);

} // namespace dashboard_format

// The same formatters for QML, which passes dates as JavaScript dates (any time zone; shown in local time).
// A binding that shows a date also reads zoneRevision, so a change of the machine's zone draws it again.
class DashboardFormat : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(int zoneRevision READ zoneRevision NOTIFY zoneChanged)

public:
    explicit DashboardFormat(QObject *parent = nullptr);

    int zoneRevision() const { return m_zoneRevision; }

    Q_INVOKABLE static QString formatDuration(qint64 milliseconds);
    Q_INVOKABLE static QString formatDateTime(const QDateTime &dateTime);
    Q_INVOKABLE static QString formatUpdateTimestamp(const QDateTime &dateTime);
    Q_INVOKABLE static QString formatGigabytes(qint64 bytes);

Q_SIGNALS:
    void zoneChanged();

private:
    int m_zoneRevision = 0;
};

} // namespace quillmarch
