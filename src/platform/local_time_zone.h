#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>

namespace quillmarch {

// Tells when the machine's time zone changes, so that the texts shown in local time are drawn again. The C
// library reads the zone (TZ, /etc/localtime) when tzset() runs; check() runs it and compares what it read
// with the last reading. Checked when the zone files change and once a minute, for a zone set by other
// means.
class LocalTimeZone : public QObject {
    Q_OBJECT

public:
    // The one watcher, owned by the application object; created on first use in the GUI thread.
    static LocalTimeZone &instance();

    // Reads the zone again; emits changed() when it differs from the last reading.
    void check();

Q_SIGNALS:
    void changed();

private:
    explicit LocalTimeZone(QObject *parent);
    void watchZoneFiles();
    static QString reading();

    QString m_reading;
    QFileSystemWatcher m_watcher{this};
    QTimer m_fallback{this};
};

} // namespace quillmarch
