#pragma once

#include <QString>

namespace quillmarch {

// The version text: the version string, and when the build number is not blank after trimming, "+"
// and the trimmed build number ("1.4.0" and " 87 " give "1.4.0+87"). The version string is kept as
// given.
QString composeVersionText(const QString &version, const QString &buildNumber);

// This build's version text, from the project version and the build number given at configure time
// (QUILLMARCH_BUILD_NUMBER).
QString applicationVersionText();

// The lower-case name of the operating system: "macos" and "windows" for those two (other parts of the
// system compare against exactly these words), else the kernel's name in lower case ("linux").
QString platformWordFor(const QString &productType, const QString &kernelType);

// platformWordFor applied to the machine the process runs on.
QString currentPlatformWord();

} // namespace quillmarch
