#pragma once

#include <QObject>

#include <chrono>
#include <functional>

namespace quillmarch {

class RecorderController;

// What the process does when it is asked to end (logout, shutdown, Ctrl+C in a terminal): the controller
// finishes the session's work in order (RecorderController::finishBeforeExit), then the event loop ends
// with status 0. Should that take longer than the deadline, the loop ends with status 0 all the same: the
// database keeps every step that was saved, and start-up recovery takes it from there.
class OrderlyExit : public QObject {
    Q_OBJECT

public:
    struct Hooks {
        // The controller once start-up has made it ready; null before (nothing to finish then).
        std::function<RecorderController *()> controller;
        // Ends the event loop with the status; QCoreApplication::exit by default.
        std::function<void(int)> exit;
    };

    explicit OrderlyExit(Hooks hooks, std::chrono::milliseconds deadline = std::chrono::seconds(5),
                         QObject *parent = nullptr);

    // Starts ending the process because of this signal. Later calls do nothing.
    void begin(int signalNumber);

private:
    void finish();

    Hooks m_hooks;
    std::chrono::milliseconds m_deadline;
    bool m_begun = false;
    bool m_finished = false;
};

} // namespace quillmarch
