// The microphone the recordings take: the host's input devices, the person's choice among them (kept in a
// file of its own), and the fall-back to the system default when the chosen device has gone.

#include "controllers/recorder_controller.h"

#include "platform/console.h"
#include "services/native_recorder_bridge.h"

#include <algorithm>

namespace quillmarch {

namespace {

QString systemDefaultLabel(const std::optional<InputDevice> &device) {
    return device ? QStringLiteral("System default (%1)").arg(withoutControlCharacters(device->description))
                  : QStringLiteral("System default");
}

} // namespace

std::optional<InputDevice> RecorderController::defaultInputDevice() const {
    const auto found = std::find_if(m_inputDevices.cbegin(), m_inputDevices.cend(),
                                    [](const InputDevice &device) { return device.isDefault; });
    return found == m_inputDevices.cend() ? std::nullopt : std::optional<InputDevice>(*found);
}

QString RecorderController::microphoneLabel() const {
    // What the next recording takes: the chosen device while the host lists it (or has not been asked
    // yet), else the system default.
    QString description;
    const bool chosenListed =
        m_microphoneChoice &&
        (m_inputDevices.isEmpty() ||
         std::any_of(m_inputDevices.cbegin(), m_inputDevices.cend(),
                     [this](const InputDevice &device) { return device.id == m_microphoneChoice->id; }));
    if (chosenListed)
        description = withoutControlCharacters(m_microphoneChoice->description);
    else if (const std::optional<InputDevice> fallback = defaultInputDevice())
        description = withoutControlCharacters(fallback->description);
    else
        description = QStringLiteral("System default");
    return QStringLiteral("Microphone: %1").arg(description);
}

QVariantList RecorderController::inputDevicesForView() const {
    const QString chosen = m_microphoneChoice ? m_microphoneChoice->id : QString();
    QVariantList entries;
    entries.append(QVariantMap{{QStringLiteral("id"), QString()},
                               {QStringLiteral("label"), systemDefaultLabel(defaultInputDevice())},
                               {QStringLiteral("chosen"), chosen.isEmpty()}});
    for (const InputDevice &device : m_inputDevices) {
        entries.append(QVariantMap{{QStringLiteral("id"), device.id},
                                   {QStringLiteral("label"), withoutControlCharacters(device.description)},
                                   {QStringLiteral("chosen"), device.id == chosen}});
    }
    return entries;
}

QCoro::Task<void> RecorderController::readMicrophoneChoiceOnce() {
    const Guard guard(this);
    if (m_microphoneChoiceRead)
        co_return;
    std::optional<MicrophoneChoice> stored;
    try {
        stored = co_await guard(m_microphoneStore.read());
    } catch (const std::exception &error) {
        // The system default records; the person can choose again.
        printConsoleLine(QStringLiteral("Quillmarch Recorder could not read the chosen microphone: %1")
                             .arg(QString::fromUtf8(error.what())));
    }
    if (m_microphoneChoiceRead)
        co_return;
    m_microphoneChoiceRead = true;
    m_microphoneChoice = stored;
}

SharedTask RecorderController::refreshInputDevicesAsync() {
    return runCommand({.clears = Clears::nothing}, [this] { return listInputDevicesStep(); });
}

QCoro::Task<void> RecorderController::listInputDevicesStep() {
    const Guard guard(this);
    co_await guard(readMicrophoneChoiceOnce());
    std::optional<QList<InputDevice>> listed;
    try {
        listed = co_await guard(m_recorderBridge.listInputDevices());
    } catch (const OwnerLost &) {
        throw;
    } catch (...) {
        // No sound server, or a host that answers badly: nothing to choose from, never an error here (the
        // recording's preflight says why it cannot record).
    }
    m_inputDevices = listed.value_or(QList<InputDevice>{});
}

SharedTask RecorderController::chooseMicrophoneAsync(QString deviceId) {
    return runCommand({.clears = Clears::error},
                      [this, deviceId = std::move(deviceId)] { return chooseMicrophoneStep(deviceId); });
}

QCoro::Task<void> RecorderController::chooseMicrophoneStep(QString deviceId) {
    const Guard guard(this);
    co_await guard(readMicrophoneChoiceOnce());
    std::optional<MicrophoneChoice> choice;
    if (!deviceId.isEmpty()) {
        const auto found = std::find_if(m_inputDevices.cbegin(), m_inputDevices.cend(),
                                        [&](const InputDevice &device) { return device.id == deviceId; });
        if (found == m_inputDevices.cend())
            co_return;
        choice = MicrophoneChoice{found->id, found->description};
    }
    co_await guard(m_microphoneStore.write(choice));
    m_microphoneChoice = choice;
}

QCoro::Task<std::optional<QString>>
RecorderController::microphoneForRecording(std::optional<QString> *fallbackNotice) {
    const Guard guard(this);
    co_await guard(readMicrophoneChoiceOnce());
    if (!m_microphoneChoice)
        co_return std::nullopt;
    std::optional<QList<InputDevice>> listed;
    try {
        listed = co_await guard(m_recorderBridge.listInputDevices());
    } catch (const OwnerLost &) {
        throw;
    } catch (...) {
        // The host could not say; it is given the choice and reports itself why it cannot take it.
        co_return m_microphoneChoice ? std::optional<QString>(m_microphoneChoice->id) : std::nullopt;
    }
    if (!m_microphoneChoice)
        co_return std::nullopt;
    // A host that cannot list devices cannot take one either.
    if (!listed)
        co_return std::nullopt;
    m_inputDevices = *listed;
    const MicrophoneChoice chosen = *m_microphoneChoice;
    const bool present = std::any_of(m_inputDevices.cbegin(), m_inputDevices.cend(),
                                     [&](const InputDevice &device) { return device.id == chosen.id; });
    if (present)
        co_return chosen.id;
    // Kept, not forgotten: the device may be plugged in again before the next recording.
    const std::optional<InputDevice> fallback = defaultInputDevice();
    *fallbackNotice =
        QStringLiteral("The chosen microphone (%1) is not connected, so this recording uses the %2.")
            .arg(withoutControlCharacters(chosen.description),
                 fallback ? QStringLiteral("system default (%1)")
                                .arg(withoutControlCharacters(fallback->description))
                          : QStringLiteral("system default"));
    co_return std::nullopt;
}

} // namespace quillmarch
