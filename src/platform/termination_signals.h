#pragma once

#include <QObject>

#include <array>

#include <signal.h>

class QSocketNotifier;

namespace quillmarch {

// Brings SIGTERM (what the desktop sends at logout and shutdown), SIGINT and SIGHUP into the event loop,
// so that the application can end in order instead of being cut off wherever it stands. The handler only
// writes the signal's number to a pipe; the loop reads it and emits received(). A second of these signals
// before the process has ended ends it at once, with that signal's own status.
//
// One per process, made once the application object exists; the handlers are installed by the
// constructor and the earlier ones put back by the destructor.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals &) = delete;
    TerminationSignals &operator=(const TerminationSignals &) = delete;

    // "SIGTERM", "SIGINT", "SIGHUP".
    static QString nameOf(int signalNumber);

Q_SIGNALS:
    void received(int signalNumber);

private:
    void readPipe();

    int m_pipe[2] = {-1, -1};
    // What SIGTERM, SIGINT and SIGHUP did before, in that order.
    std::array<struct sigaction, 3> m_previous{};
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace quillmarch
