#include "support/stdout_capture.h"

#include <QFile>

#include <cstdio>

#include <unistd.h>

namespace quillmarch::testing {

StdoutCapture::StdoutCapture() {
    if (!m_file.open())
        qFatal("cannot open a file to capture standard output");
    std::fflush(stdout);
    m_savedFd = ::dup(STDOUT_FILENO);
    ::dup2(m_file.handle(), STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
    restore();
    // Whatever was caught goes to the real output too, so a test failure reported inside the capture
    // still shows in the test log.
    const QByteArray caught = text();
    std::fwrite(caught.constData(), 1, static_cast<size_t>(caught.size()), stdout);
    std::fflush(stdout);
}

void StdoutCapture::restore() {
    if (m_savedFd < 0)
        return;
    std::fflush(stdout);
    ::dup2(m_savedFd, STDOUT_FILENO);
    ::close(m_savedFd);
    m_savedFd = -1;
}

QByteArray StdoutCapture::text() {
    std::fflush(stdout);
    QFile reader(m_file.fileName());
    if (!reader.open(QIODevice::ReadOnly))
        return {};
    return reader.readAll();
}

} // namespace quillmarch::testing
