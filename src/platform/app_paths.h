#pragma once

#include <QString>

namespace quillmarch {

// The per-user folder for the recorder's own files (database, settings, session fallback,
// diagnostics): "<data home>/Quillmarch/Quillmarch Recorder". On Linux it follows XDG_DATA_HOME,
// which is how tests keep away from the real home. Throws FileSystemError when it cannot be resolved.
QString applicationSupportDirectory();

// applicationSupportDirectory() joined with a relative path.
QString applicationSupportPath(const QString &relativePath);

} // namespace quillmarch
