#pragma once

#include <QString>

namespace quillmarch {

// Writes one diagnostic line to standard output and flushes it. Callers never pass session values.
void printConsoleLine(const QString &line);

} // namespace quillmarch
