/*
 * Backs the recorder's control options on the command line. The options and the check for which
 * were given both start from CommandLineControl::commandNames(), so the names added to the parser
 * are the same ones looked up later. A caller adds the options before parsing, asks which commands
 * were requested, then sends one through SingleInstance and gets back a number that tells success,
 * refusal and absence apart.
 */
#include "linux_host/control_client.h"

#include "app/command_line_control.h"
#include "linux_host/single_instance.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <cstdio>

namespace quillmarch::linux_host {

namespace {

QString describe(const QString &command) {
    if (command == QLatin1String("pause"))
        return QStringLiteral("Pause the running recorder's recording.");
    if (command == QLatin1String("resume"))
        return QStringLiteral("Resume the running recorder's paused recording.");
    if (command == QLatin1String("toggle-pause"))
        return QStringLiteral("Pause the running recorder's recording, or resume it when paused.");
    if (command == QLatin1String("stop"))
        return QStringLiteral("Finish the running recorder's recording.");
    if (command == QLatin1String("start"))
        return QStringLiteral("Start recording the microphone to the selected campaign.");
    // Every other name ends here, so a command added to commandNames() without a branch above
    // would show the status text.
    return QStringLiteral("Print the running recorder's state as one JSON object.");
}

} // namespace

void addControlOptions(QCommandLineParser &parser) {
    for (const QString &command : quillmarch::CommandLineControl::commandNames())
        parser.addOption(QCommandLineOption(command, describe(command)));
}

QStringList requestedControlCommands(const QCommandLineParser &parser) {
    QStringList requested;
    for (const QString &command : quillmarch::CommandLineControl::commandNames()) {
        if (parser.isSet(command))
            requested.append(command);
    }
    return requested;
}

int runControlCommand(const QString &command, const QString &socketDirectory) {
    const SingleInstance instance(socketDirectory);
    const auto answer = instance.sendCommand(command);
    // An empty answer is the no-instance case; a refusal arrives as an answer whose carriedOut is
    // false.
    if (!answer) {
        std::fputs("Quillmarch Recorder is not running.\n", stderr);
        return controlNoInstance;
    }
    if (!answer->carriedOut) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(answer->text));
        return controlRefused;
    }
    // A command carried out without any text prints nothing, not even a blank line.
    if (!answer->text.isEmpty())
        std::printf("%s\n", qUtf8Printable(answer->text));
    return controlCarriedOut;
}

} // namespace quillmarch::linux_host
