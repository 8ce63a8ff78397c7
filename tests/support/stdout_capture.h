#pragma once

#include <QByteArray>
#include <QTemporaryFile>

namespace quillmarch::testing {

// Sends the process's standard output to a temporary file for as long as it lives, so a test can read
// the console lines that code under test printed. At the end the caught output is passed on to the real
// standard output, so nothing (a test failure included) goes missing from the log.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Everything written to standard output since the capture began.
    QByteArray text();

private:
    void restore();

    QTemporaryFile m_file;
    int m_savedFd = -1;
};

} // namespace quillmarch::testing
