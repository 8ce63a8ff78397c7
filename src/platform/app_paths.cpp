#include "platform/app_paths.h"

#include "platform/errors.h"

#include <QDir>
#include <QStandardPaths>

namespace quillmarch {

QString applicationSupportDirectory() {
    // Built from the generic location rather than AppDataLocation so that the answer does not depend
    // on whether QCoreApplication's organisation and application names were set first.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) {
        throw FileSystemError(QStringLiteral("resolve"), QStringLiteral("the application support directory"),
                              QStringLiteral("no writable data location"));
    }
    return QDir(base).filePath(QStringLiteral("Quillmarch/Quillmarch Recorder"));
}

QString applicationSupportPath(const QString &relativePath) {
    return QDir(applicationSupportDirectory()).filePath(relativePath);
}

} // namespace quillmarch
