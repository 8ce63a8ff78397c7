#pragma once

#include <QList>
#include <QString>

#include <functional>

namespace quillmarch {

// One platform plug-in that the native host installs before the application starts: the name shown if
// it fails, and the function that registers it.
struct PluginRegistration {
    QString pluginName;
    std::function<void()> registerPlugin;
};

// Runs the registrations in order, each guarded on its own: one that throws is reported on the console
// with the plug-in's name and the error's text, and start-up goes on with the next. A broken plug-in
// is never a reason not to start. Returns how many failed.
int registerPlugins(const QList<PluginRegistration> &registrations);

} // namespace quillmarch
