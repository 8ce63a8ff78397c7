/*
 * Turns the sound server's playback streams into the list of applications a user can choose to
 * record. Each stream maps to at most one source, streams with equal ids collapse into one entry,
 * and the sorted list becomes Qt variants for the reply. The audio tap runs the same mapping on
 * the streams it finds and compares ids, so changing how an id is built affects both the list and
 * the match.
 */
#include "linux_host/app_audio_sources.h"

#include <QCoreApplication>
#include <QUrl>
#include <QVariantMap>

#include <algorithm>

namespace quillmarch::linux_host {

std::optional<AppAudioSource> appSourceOf(const SinkInputEntry &stream) {
    if (stream.client == PA_INVALID_INDEX)
        return std::nullopt;
    if (stream.mediaRole == QLatin1String("event"))
        return std::nullopt;
    // Stays false when the process id is empty or not a number; the id then falls back to the
    // client index.
    bool hasProcess = false;
    const qint64 processId = stream.processId.toLongLong(&hasProcess);
    if (hasProcess && processId == QCoreApplication::applicationPid())
        return std::nullopt;

    AppAudioSource source;
    // Sandboxed applications can report the same process id (each sees its own namespace), so the id also
    // carries who the client says it is; the client's index would not do, as it changes when the
    // application reconnects.
    const QString identity = QString::fromLatin1(
        QUrl::toPercentEncoding(stream.processBinary + u'/' + stream.applicationName, "/"));
    // Process 4242 with program "my player" and name "Music" gives "pid:4242:my%20player/Music".
    // The identity is filled in last, since a later arg() would take its percent escapes for
    // placeholders.
    source.id = hasProcess ? QStringLiteral("pid:%1:%2").arg(processId).arg(identity)
                           : QStringLiteral("client:%1").arg(stream.client);
    source.subtitle = stream.processBinary;
    source.displayName = !stream.applicationName.isEmpty() ? stream.applicationName
                         : !stream.processBinary.isEmpty() ? stream.processBinary
                                                           : QStringLiteral("Application %1").arg(processId);
    return source;
}

std::vector<AppAudioSource> appSourcesOf(const std::vector<SinkInputEntry> &streams) {
    std::vector<AppAudioSource> sources;
    for (const SinkInputEntry &stream : streams) {
        const auto source = appSourceOf(stream);
        if (!source)
            continue;
        const bool known = std::any_of(sources.begin(), sources.end(),
                                       [&](const AppAudioSource &listed) { return listed.id == source->id; });
        if (!known)
            sources.push_back(*source);
    }
    // Names that differ only in case are ordered by id, so the list does not depend on the order
    // in which the server reports streams.
    std::sort(sources.begin(), sources.end(), [](const AppAudioSource &a, const AppAudioSource &b) {
        const int byName = a.displayName.compare(b.displayName, Qt::CaseInsensitive);
        return byName != 0 ? byName < 0 : a.id < b.id;
    });
    return sources;
}

std::vector<AppAudioSource> listPlayingApps() {
    PulseClient client;
    return appSourcesOf(client.sinkInputs());
}

QVariantList toReply(const std::vector<AppAudioSource> &sources) {
    QVariantList reply;
    for (const AppAudioSource &source : sources) {
        QVariantMap entry{{QStringLiteral("id"), source.id},
                          {QStringLiteral("displayName"), source.displayName}};
        // The key is present even without a subtitle, with a null value.
        entry.insert(QStringLiteral("subtitle"),
                     source.subtitle.isEmpty() ? QVariant() : QVariant(source.subtitle));
        reply.append(entry);
    }
    return reply;
}

} // namespace quillmarch::linux_host
