#include "services/recorder_settings_store.h"

#include "platform/app_paths.h"
#include "platform/file_io.h"
#include "platform/json.h"

#include <QFileInfo>

#include <exception>
#include <optional>

namespace quillmarch {

namespace {

const QString settingsFileName = QStringLiteral("recorder_settings.json");

// What the file says, or none when it is empty, not a JSON object or has a member that cannot be read.
std::optional<RecorderSettings> settingsFrom(const QByteArray &content) {
    try {
        if (QString::fromUtf8(content).trimmed().isEmpty())
            return std::nullopt;
        const Json json = parseJson(content);
        if (!json.is_object())
            return std::nullopt;
        return RecorderSettings::fromJson(json);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

RecorderSettingsStore::RecorderSettingsStore(UpdateChannel defaultChannel)
    : m_defaultChannel(defaultChannel) {}

QString RecorderSettingsStore::settingsFile() {
    return applicationSupportPath(settingsFileName);
}

QCoro::Task<RecorderSettings> RecorderSettingsStore::read() {
    const QString path = settingsFile();
    auto readStored = [path]() -> std::optional<RecorderSettings> {
        // Anything but a small regular file holding the settings falls back to the defaults, and what was
        // found stays until the next write replaces it.
        const SmallFileRead file = blocking::readSmallFile(path, stateFileMaxBytes);
        if (file.outcome != SmallFileRead::Outcome::read)
            return std::nullopt;
        return settingsFrom(file.content);
    };
    const std::optional<RecorderSettings> stored = co_await runOffEventLoop(std::move(readStored));
    co_return stored.value_or(RecorderSettings::defaults(m_defaultChannel));
}

QCoro::Task<RecorderSettings> RecorderSettingsStore::write(RecorderSettings settings) {
    const QString path = settingsFile();
    QByteArray content = dumpIndented(settings.toJson());
    auto replace = [path, content = std::move(content)] {
        blocking::makeDirectories(QFileInfo(path).absolutePath());
        blocking::replaceFile(path, content);
    };
    co_await m_writer.run(std::move(replace));
    co_return settings;
}

} // namespace quillmarch
