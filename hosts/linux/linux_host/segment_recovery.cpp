#include "linux_host/segment_recovery.h"

#include "linux_host/media_probe.h"
#include "linux_host/recorder_events.h"
#include "linux_host/segment_sealer.h"
#include "platform/errors.h"
#include "platform/instant.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtEndian>

#include <algorithm>
#include <map>

namespace quillmarch::linux_host {

namespace {

Instant lastWriteOf(const QFileInfo &file) {
    return instantFromMilliseconds(file.lastModified().toMSecsSinceEpoch());
}

// Finalises one unsealed file in place and describes it; a file with nothing readable is removed instead.
void finalise(const QString &path, quint32 index, QList<QVariantMap> &recovered) {
    // Taken before the file is cut, which counts as a write.
    const Instant lastWrite = lastWriteOf(QFileInfo(path));
    const qint64 keep = readableMp4Length(path);
    if (keep <= 0) {
        QFile::remove(path);
        return;
    }
    if (keep < QFileInfo(path).size() && !QFile::resize(path, keep))
        throw FileSystemError(QStringLiteral("shorten"), path, QStringLiteral("the file cannot be cut"));
    qint64 durationMs = 0;
    try {
        durationMs = readableAudioDurationMs(path);
    } catch (const PlatformError &) {
        durationMs = 0;
    }
    if (durationMs <= 0) {
        QFile::remove(path);
        return;
    }
    const SealedFile sealed = sealFile(path, false);
    recovered.append(
        segmentSealedEvent(index, path, durationMs, sealed.byteLength, sealed.sha256, lastWrite));
}

} // namespace

qint64 readableMp4Length(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const qint64 size = file.size();
    qint64 offset = 0;
    qint64 indexEnd = 0;
    while (offset + 8 <= size) {
        file.seek(offset);
        const QByteArray header = file.read(16);
        if (header.size() < 8)
            break;
        qint64 boxSize = qint64(qFromBigEndian<quint32>(header.constData()));
        const QByteArray type = header.mid(4, 4);
        if (boxSize == 1) {
            if (header.size() < 16)
                break;
            boxSize = qint64(qFromBigEndian<quint64>(header.constData() + 8));
        }
        // Size 0 is a box still being written (it would run to the end); a size past the end is one cut
        // short.
        if (boxSize < 8 || offset + boxSize > size)
            break;
        offset += boxSize;
        if (type == "moov" || type == "moof")
            indexEnd = offset;
    }
    return offset == size ? size : indexEnd;
}

QList<QVariantMap> recoverUnsealedSegments(const QString &directory, quint32 fromIndex) {
    static const QRegularExpression pattern(QStringLiteral("^segment-(\\d{5,})\\.m4a$"));
    const QDir dir(directory);
    QList<QVariantMap> recovered;
    if (!dir.exists())
        return recovered;
    std::map<quint32, QString> unsealed;
    const QStringList names = dir.entryList({QStringLiteral("segment-*.m4a")}, QDir::Files);
    for (const QString &name : names) {
        const QRegularExpressionMatch match = pattern.match(name);
        bool isNumber = false;
        const quint32 index = match.hasMatch() ? match.captured(1).toUInt(&isNumber) : 0;
        if (isNumber && index >= fromIndex)
            unsealed.emplace(index, dir.filePath(name));
    }
    for (const auto &[index, path] : unsealed)
        finalise(path, index, recovered);
    if (dir.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        QDir().rmdir(directory);
    return recovered;
}

} // namespace quillmarch::linux_host
