#pragma once

#include <QString>

namespace quillmarch {

// A remote chapter's state as last read from the service; status is the service's own word.
struct ChapterStatusSnapshot {
    QString id;
    QString status;

    friend bool operator==(const ChapterStatusSnapshot &, const ChapterStatusSnapshot &) = default;
};

} // namespace quillmarch
