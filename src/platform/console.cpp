#include "platform/console.h"

#include <cstdio>
#include <mutex>

namespace quillmarch {

void printConsoleLine(const QString &line) {
    static std::mutex mutex;
    // Lines carry outside text (a service's error, a link, a stored row); without its control characters
    // none can forge a line of its own or drive the terminal.
    const QByteArray bytes = withoutControlCharacters(line).toUtf8() + '\n';
    const std::lock_guard lock(mutex);
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

QString withoutControlCharacters(const QString &outside) {
    QString kept;
    kept.reserve(outside.size());
    for (const QChar character : outside) {
        const char16_t unit = character.unicode();
        const bool control = character.category() == QChar::Other_Control || unit == 0x2028 ||
                             unit == 0x2029 || (unit >= 0x202A && unit <= 0x202E) ||
                             (unit >= 0x2066 && unit <= 0x2069);
        if (!control)
            kept.append(character);
    }
    return kept;
}

} // namespace quillmarch
