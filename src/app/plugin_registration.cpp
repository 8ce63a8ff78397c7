/*
 * Runs the registrations in list order and turns whatever one throws into a console line and a
 * higher count, so the loop reaches the next.
 */
#include "app/plugin_registration.h"

#include "platform/console.h"

#include <exception>

namespace quillmarch {

namespace {
void reportFailure(const QString &pluginName, const QString &errorText) {
    printConsoleLine(
        QStringLiteral("Quillmarch Recorder could not register the %1 plug-in: %2. The application "
                       "may not work as expected.")
            .arg(pluginName, errorText));
}
} // namespace

int registerPlugins(const QList<PluginRegistration> &registrations) {
    int failures = 0;
    for (const PluginRegistration &registration : registrations) {
        try {
            // An empty function is skipped and not counted; calling it would throw
            // std::bad_function_call and be reported as a failure.
            if (registration.registerPlugin)
                registration.registerPlugin();
        } catch (const std::exception &error) {
            ++failures;
            reportFailure(registration.pluginName, QString::fromUtf8(error.what()));
        } catch (...) {
            // Reached by thrown values not derived from std::exception, which offer no what() to
            // print.
            ++failures;
            reportFailure(registration.pluginName, QStringLiteral("unknown error"));
        }
    }
    return failures;
}

} // namespace quillmarch
