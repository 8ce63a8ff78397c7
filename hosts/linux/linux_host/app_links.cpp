/*
 * Splits a command line into links of the app's scheme and ordinary arguments, with one shared
 * test deciding for both functions.
 */
#include "linux_host/app_links.h"

#include <QUrl>

namespace quillmarch::linux_host {

bool isAppLink(const QString &text) {
    const QUrl url(text, QUrl::StrictMode);
    // A plain option or relative path parses with an empty scheme, so it never matches.
    return url.isValid() && url.scheme().compare(QLatin1String(appLinkScheme), Qt::CaseInsensitive) == 0;
}

QString launchLinkFrom(const QStringList &arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (isAppLink(arguments.at(i)))
            return arguments.at(i);
    }
    return {};
}

QStringList argumentsForRestart(const QStringList &arguments) {
    QStringList kept;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        // Drops every link, even later ones that launchLinkFrom() passes over.
        if (!isAppLink(arguments.at(i)))
            kept.append(arguments.at(i));
    }
    return kept;
}

} // namespace quillmarch::linux_host
