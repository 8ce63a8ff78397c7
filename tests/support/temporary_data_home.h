#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace quillmarch::testing {

// Points XDG_DATA_HOME at a fresh empty folder for as long as it lives, so every case starts with no
// database, settings, session or telemetry files, and restores the earlier value afterwards.
class TemporaryDataHome {
public:
    TemporaryDataHome();
    ~TemporaryDataHome();
    TemporaryDataHome(const TemporaryDataHome &) = delete;
    TemporaryDataHome &operator=(const TemporaryDataHome &) = delete;

    QString path() const { return m_dir.path(); }
    // The application support directory inside it.
    QString supportDirectory() const;

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
};

} // namespace quillmarch::testing
