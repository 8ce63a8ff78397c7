#pragma once

#include <QString>
#include <QStringList>

class QCommandLineParser;

namespace quillmarch::linux_host {

// Exit statuses of a command sent from the command line to the running recorder.
enum ControlExit : int {
    // The running instance carried the command out.
    controlCarriedOut = 0,
    // It refused the command or could not carry it out; one line on standard error says why.
    controlRefused = 1,
    // No instance is running (none is started).
    controlNoInstance = 2,
};

// Adds --pause, --resume, --toggle-pause, --stop, --start and --status to the parser.
void addControlOptions(QCommandLineParser &parser);
// The control commands given on the parsed command line, by name ("pause", ...).
QStringList requestedControlCommands(const QCommandLineParser &parser);

// Sends `command` (a name of CommandLineControl, such as "pause") to the recorder running for this user,
// prints what it answers (a status's JSON on standard output, a refusal on standard error) and returns the
// exit status. Needs no application object, display or event loop.
int runControlCommand(const QString &command, const QString &socketDirectory = {});

} // namespace quillmarch::linux_host
