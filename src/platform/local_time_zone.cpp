#include "platform/local_time_zone.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>

#include <chrono>
#include <ctime>

namespace quillmarch {

using namespace std::chrono_literals;

namespace {

// Where Debian keeps the machine's zone: the link to its rules and its name.
const char *const kZoneFiles[] = {"/etc/localtime", "/etc/timezone"};

} // namespace

LocalTimeZone &LocalTimeZone::instance() {
    static QPointer<LocalTimeZone> zone;
    if (!zone)
        zone = new LocalTimeZone(QCoreApplication::instance());
    return *zone;
}

LocalTimeZone::LocalTimeZone(QObject *parent)
    : QObject(parent)
    , m_reading(reading()) {
    watchZoneFiles();
    // A replaced link ends its watch; it is watched again after every change.
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, [this] {
        watchZoneFiles();
        check();
    });
    m_fallback.setInterval(1min);
    connect(&m_fallback, &QTimer::timeout, this, &LocalTimeZone::check);
    m_fallback.start();
}

void LocalTimeZone::watchZoneFiles() {
    for (const char *file : kZoneFiles) {
        const QString path = QString::fromLatin1(file);
        if (QFileInfo::exists(path) && !m_watcher.files().contains(path))
            m_watcher.addPath(path);
    }
}

void LocalTimeZone::check() {
    QString now = reading();
    if (now == m_reading)
        return;
    m_reading = std::move(now);
    Q_EMIT changed();
}

QString LocalTimeZone::reading() {
    ::tzset();
    // The zone as local times are drawn with it: its offset and abbreviation now and half a year on (one of
    // them in summer time where the zone keeps one). The C library's tzname follows the last conversion
    // made, so it is no fingerprint of the zone.
    const std::time_t now = std::time(nullptr);
    QString text;
    for (const std::time_t at : {now, now + std::time_t(182) * 24 * 3600}) {
        std::tm local{};
        ::localtime_r(&at, &local);
        text += QString::number(local.tm_gmtoff) + QLatin1Char(' ') + QString::fromLocal8Bit(local.tm_zone) +
                QLatin1Char(';');
    }
    return text;
}

} // namespace quillmarch
