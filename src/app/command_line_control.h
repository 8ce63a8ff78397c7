#pragma once

#include "platform/shared_task.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

namespace quillmarch {

class RecorderController;

// Control of a running recorder without its window: what `quillmarch-recorder --pause` and its siblings
// ask of the running instance. Each command is carried out through the controller's own commands, and is
// refused for the same reasons the dashboard would offer its button disabled, so a keyboard shortcut can
// do nothing the window could not.
class CommandLineControl {
public:
    // The commands, by the names the command line uses without their dashes.
    static const QStringList &commandNames();

    struct Answer {
        // False: refused, or tried and failed; `text` then says why in one line.
        bool carriedOut = false;
        // For "status" the state as one JSON object; empty for other commands that were carried out.
        QString text;
    };

    explicit CommandLineControl(RecorderController &controller)
        : m_controller(controller) {}

    // Runs one command to its end. Never throws.
    QCoro::Task<Answer> run(QString command);

    // The state a script wants to see, as one compact JSON object: signed in or not, the selected campaign,
    // the active recording with its status and running time, the input level and the number of recordings
    // waiting for upload.
    QString statusJson() const;

private:
    QCoro::Task<Answer> start();
    QCoro::Task<Answer> pause();
    QCoro::Task<Answer> resume();
    QCoro::Task<Answer> togglePause();
    QCoro::Task<Answer> stop();
    // Awaits a controller command just started and answers how it ended.
    QCoro::Task<Answer> outcomeOf(SharedTask command);

    RecorderController &m_controller;
};

} // namespace quillmarch
