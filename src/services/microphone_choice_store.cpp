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
    if (!co_await isFile(path))
        co_return std::nullopt;
    const QByteArray content = co_await readFile(path);
    try {
        const Json document = parseJson(content);
        MicrophoneChoice choice{requireString(document, "deviceId"), requireString(document, "description")};
        if (choice.id.isEmpty())
            co_return std::nullopt;
        co_return choice;
    } catch (const std::exception &error) {
        printConsoleLine(QStringLiteral("Quillmarch Recorder ignores the damaged microphone choice in %1: %2")
                             .arg(path, QString::fromUtf8(error.what())));
        co_return std::nullopt;
    }
}

QCoro::Task<void> MicrophoneChoiceStore::write(std::optional<MicrophoneChoice> choice) const {
    const QString path = resolvedPath();
    if (!choice) {
        co_await removeFileIfPresent(path);
        co_return;
    }
    co_await makeDirectories(QFileInfo(path).absolutePath());
    Json document = Json::object();
    document["deviceId"] = toStdString(choice->id);
    document["description"] = toStdString(choice->description);
    co_await replaceFile(path, dumpIndented(document));
}

} // namespace quillmarch
