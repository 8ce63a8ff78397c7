/*
 * Keeps one optional microphone choice as a small JSON object on disk. Reading checks the file's
 * outcome first and parses second; a file that cannot be read or parsed ends as none plus a
 * console line. Writing catches nothing, so whatever the file helpers throw there reaches the
 * caller.
 */
#include "services/microphone_choice_store.h"

#include "platform/app_paths.h"
#include "platform/console.h"
#include "platform/file_io.h"
#include "platform/json.h"

#include <QFileInfo>

#include <utility>

namespace quillmarch {

MicrophoneChoiceStore::MicrophoneChoiceStore(QString path)
    : m_path(std::move(path)) {}

QString MicrophoneChoiceStore::fileName() {
    return QStringLiteral("microphone_choice.json");
}

QString MicrophoneChoiceStore::resolvedPath() const {
    return m_path.isEmpty() ? applicationSupportPath(fileName()) : m_path;
}

QCoro::Task<std::optional<MicrophoneChoice>> MicrophoneChoiceStore::read() const {
    const QString path = resolvedPath();
    const SmallFileRead file = co_await readSmallFile(path, stateFileMaxBytes);
    if (file.outcome == SmallFileRead::Outcome::absent)
        co_return std::nullopt;
    // Any outcome other than absent or read skips the parse and is reported with the reader's own
    // problem text.
    QString damage = file.problem;
    if (file.outcome == SmallFileRead::Outcome::read) {
        try {
            const Json document = parseJson(file.content);
            MicrophoneChoice choice{requireString(document, "deviceId"),
                                    requireString(document, "description")};
            // An empty id names no device, so it counts as no choice and prints nothing.
            if (choice.id.isEmpty())
                co_return std::nullopt;
            co_return choice;
        } catch (const std::exception &error) {
            damage = QString::fromUtf8(error.what());
        }
    }
    printConsoleLine(QStringLiteral("Quillmarch Recorder ignores the damaged microphone choice in %1: %2")
                         .arg(path, damage));
    co_return std::nullopt;
}

QCoro::Task<void> MicrophoneChoiceStore::write(std::optional<MicrophoneChoice> choice) const {
    const QString path = resolvedPath();
    // None is stored as the absence of the file, which read() returns as none without a warning.
    if (!choice) {
        co_await removeFileIfPresent(path);
        co_return;
    }
    // Comes before the replacement because the first save may find no directory yet.
    co_await makeDirectories(QFileInfo(path).absolutePath());
    Json document = Json::object();
    document["deviceId"] = toStdString(choice->id);
    document["description"] = toStdString(choice->description);
    co_await replaceFile(path, dumpIndented(document));
}

} // namespace quillmarch
