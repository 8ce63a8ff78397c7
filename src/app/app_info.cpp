/*
 * Composes the version text from build-time macros and reduces Qt's product and kernel names to
 * one platform word. Each rule works on its arguments alone, and a thin wrapper feeds it the
 * values of this build or machine.
 */
#include "app/app_info.h"

#include <QSysInfo>

namespace quillmarch {

QString composeVersionText(const QString &version, const QString &buildNumber) {
    const QString build = buildNumber.trimmed();
    return build.isEmpty() ? version : version + QLatin1Char('+') + build;
}

QString applicationVersionText() {
    return composeVersionText(QStringLiteral(QUILLMARCH_VERSION), QStringLiteral(QUILLMARCH_BUILD_NUMBER));
}

QString platformWordFor(const QString &productType, const QString &kernelType) {
    const QString product = productType.toLower();
    // Qt has called macOS "osx" in older releases and "macos" in newer ones.
    if (product == QLatin1String("macos") || product == QLatin1String("osx"))
        return QStringLiteral("macos");
    if (product == QLatin1String("windows"))
        return QStringLiteral("windows");
    // On Linux the product type names the distribution, so the kernel type gives one word for all
    // of them.
    return kernelType.toLower();
}

QString currentPlatformWord() {
    return platformWordFor(QSysInfo::productType(), QSysInfo::kernelType());
}

} // namespace quillmarch
