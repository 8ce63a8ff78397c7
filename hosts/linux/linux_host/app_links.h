#pragma once

#include <QString>
#include <QStringList>

namespace quillmarch::linux_host {

// The app's own URL scheme: browsers hand "quillmarch-recorder://..." links to the desktop entry.
inline constexpr char appLinkScheme[] = "quillmarch-recorder";

// Whether a text is a link of the app's scheme.
bool isAppLink(const QString &text);

// The link this process was started with (the first argument after the program that is one), or empty.
QString launchLinkFrom(const QStringList &arguments);

// The arguments without the program and without links: what a restarted instance is given. A link has
// been handled once; it carries a one-time sign-in token that must not be replayed nor linger in a command
// line.
QStringList argumentsForRestart(const QStringList &arguments);

} // namespace quillmarch::linux_host
