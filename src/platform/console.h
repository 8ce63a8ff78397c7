#pragma once

#include <QString>

namespace quillmarch {

// Writes one diagnostic line to standard output, without control characters (withoutControlCharacters),
// and flushes it. Callers never pass session values.
void printConsoleLine(const QString &line);

// Text from outside (a service's error, a D-Bus reply, a stored row) with its control characters removed
// (C0, DEL, C1, line and paragraph separators, bidirectional overrides and isolates), so that printing it
// can neither start a false line nor move the cursor or recolour the terminal.
QString withoutControlCharacters(const QString &outside);

} // namespace quillmarch
