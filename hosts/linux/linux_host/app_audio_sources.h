#pragma once

#include "linux_host/pulse_client.h"

#include <QString>
#include <QVariantList>

#include <optional>
#include <vector>

namespace quillmarch::linux_host {

// A desktop application whose audio can be recorded: everything it plays, on every stream it opens.
struct AppAudioSource {
    // "pid:<process id>:<program>/<application name>" (percent-encoded after the id), or "client:<index>"
    // for a client that names no process: the same for as long as the process lives, so that the user's
    // choice survives a refresh of the list, and different for two applications that share a process id.
    QString id;
    QString displayName;
    // The program file, when the sound server knows it.
    QString subtitle;
};

// The application a playback stream belongs to; nothing for streams that are not an application's own
// audio: loopbacks and other streams without a client, event sounds, and this process's own streams.
std::optional<AppAudioSource> appSourceOf(const SinkInputEntry &stream);

// One source per application, ordered by name for the user.
std::vector<AppAudioSource> appSourcesOf(const std::vector<SinkInputEntry> &streams);

// Asks the sound server which applications are playing now. Blocks for a moment, so it runs off the event
// loop; throws PlatformError (SOUND_SERVER_UNAVAILABLE) when there is no sound server.
std::vector<AppAudioSource> listPlayingApps();

// The "listAppAudioSources" reply.
QVariantList toReply(const std::vector<AppAudioSource> &sources);

} // namespace quillmarch::linux_host
