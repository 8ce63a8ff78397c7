#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace quillmarch {

// The microphone the person chose, as the host named it when it was chosen. The description is kept so
// that a device that has gone can still be named when the recorder falls back to the system default.
struct MicrophoneChoice {
    QString id;
    QString description;
    friend bool operator==(const MicrophoneChoice &, const MicrophoneChoice &) = default;
};

// Keeps the chosen microphone in "microphone_choice.json" in the application support directory, a file
// of its own: the settings file's layout is fixed and read by other versions, so it is not extended. No
// file means the system default. A damaged file gives the system default too (the person can choose
// again), with one printed line, and so does anything at that path but a small regular file: a link is not
// followed, a folder or pipe is not read, and nothing past a few KiB is read. The file is replaced
// atomically, off the event loop.
class MicrophoneChoiceStore {
public:
    // Empty: the file in the application support directory (resolved on each use).
    explicit MicrophoneChoiceStore(QString path = {});

    QCoro::Task<std::optional<MicrophoneChoice>> read() const;
    // None forgets the choice (the system default).
    QCoro::Task<void> write(std::optional<MicrophoneChoice> choice) const;

    static QString fileName();

private:
    QString resolvedPath() const;

    QString m_path;
};

} // namespace quillmarch
