#pragma once

#include "models/recorder_settings.h"
#include "models/update_channel.h"
#include "platform/background.h"

#include <QCoroTask>
#include <QString>

namespace quillmarch {

// Keeps the update settings in "recorder_settings.json" in the application support directory. Reading
// never fails over what is found there: anything unreadable, a link (not followed), anything but a regular
// file and anything larger than a state file can be gives the defaults for the default channel.
// Writes land in call order, each replacing the whole file at once.
class RecorderSettingsStore {
public:
    explicit RecorderSettingsStore(UpdateChannel defaultChannel = UpdateChannel::stable);

    UpdateChannel defaultChannel() const { return m_defaultChannel; }

    // The stored settings or the defaults. Fails only when the file's location cannot be resolved.
    QCoro::Task<RecorderSettings> read();
    // Completes with the given settings once the file holds them. A failed write fails this call alone;
    // writes queued after it still run.
    QCoro::Task<RecorderSettings> write(RecorderSettings settings);

private:
    static QString settingsFile();

    UpdateChannel m_defaultChannel;
    // The write chain: one job at a time, in the order queued.
    SerialWorker m_writer;
};

} // namespace quillmarch
