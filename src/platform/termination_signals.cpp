/*
 * Carries termination signals from a signal handler into the event loop through a pipe. The
 * handler writes the signal's number as one byte, the notifier wakes the loop, and readPipe()
 * emits received(). The handler reaches its state through file-level variables, so only one
 * instance can be in use at a time.
 */
#include "platform/termination_signals.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace quillmarch {

namespace {

constexpr std::array<int, 3> handledSignals{SIGTERM, SIGINT, SIGHUP};

// Touched by the handler: plain values only.
volatile sig_atomic_t writeEnd = -1;
volatile sig_atomic_t alreadyReceived = 0;

void onTerminationSignal(int signalNumber) {
    if (alreadyReceived) {
        // The second one: the person or the system means it. The signal is blocked while this handler
        // runs, so it is delivered again, with its default action, the moment the handler returns.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        ::sigemptyset(&fallback.sa_mask);
        ::sigaction(signalNumber, &fallback, nullptr);
        ::raise(signalNumber);
        return;
    }
    alreadyReceived = 1;
    // write() may change errno, and the interrupted code may be about to read its own value.
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(writeEnd, &byte, 1);
    errno = savedErrno;
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent) {
    // O_NONBLOCK keeps the handler from waiting on a full pipe and lets the loop in readPipe()
    // end. On failure no handler is installed, and the -1 tells the destructor that there is
    // nothing to restore.
    if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_pipe[0] = m_pipe[1] = -1;
        return;
    }
    // Set before any handler is installed; a signal arriving earlier would be written to
    // descriptor -1 and lost.
    writeEnd = m_pipe[1];
    alreadyReceived = 0;
    m_notifier = new QSocketNotifier(m_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::readPipe);
    for (std::size_t i = 0; i < handledSignals.size(); ++i) {
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        ::sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(handledSignals[i], &action, &m_previous[i]);
    }
}

TerminationSignals::~TerminationSignals() {
    if (m_pipe[1] < 0)
        return;
    // The earlier actions come back before the pipe is closed, so the handler cannot write to a
    // closed or reused descriptor.
    for (std::size_t i = 0; i < handledSignals.size(); ++i)
        ::sigaction(handledSignals[i], &m_previous[i], nullptr);
    writeEnd = -1;
    ::close(m_pipe[0]);
    ::close(m_pipe[1]);
}

QString TerminationSignals::nameOf(int signalNumber) {
    switch (signalNumber) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal %1").arg(signalNumber);
    }
}

void TerminationSignals::readPipe() {
    unsigned char byte = 0;
    // Drains the pipe until read() finds it empty, as several signals may be waiting behind one
    // wake-up.
    while (::read(m_pipe[0], &byte, 1) == 1)
        Q_EMIT received(byte);
}

} // namespace quillmarch
