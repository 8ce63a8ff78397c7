/*
 * Saves the process-wide variable before overwriting it, so nested instances must be destroyed in
 * reverse order for the outermost value to return.
 */
#include "support/temporary_data_home.h"

#include "platform/app_paths.h"

namespace quillmarch::testing {

TemporaryDataHome::TemporaryDataHome()
    : m_previous(qgetenv("XDG_DATA_HOME")) {
    qputenv("XDG_DATA_HOME", m_dir.path().toUtf8());
}

TemporaryDataHome::~TemporaryDataHome() {
    qputenv("XDG_DATA_HOME", m_previous);
}

QString TemporaryDataHome::supportDirectory() const {
    return applicationSupportDirectory();
}

} // namespace quillmarch::testing
