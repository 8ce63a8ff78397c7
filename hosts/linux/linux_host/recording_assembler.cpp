#include "linux_host/recording_assembler.h"

#include "linux_host/gst_support.h"
#include "linux_host/media_probe.h"
#include "platform/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <fcntl.h>
#include <unistd.h>

namespace quillmarch::linux_host {

namespace {

PlatformError unreadableSegment(const QString &path) {
    return PlatformError(QStringLiteral("SEGMENT_UNREADABLE"),
                         QStringLiteral("The segment file %1 is missing or unreadable.").arg(path),
                         QVariantMap{{QStringLiteral("path"), path}});
}

void flushToDisk(const QString &path, int flags) {
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

gchar **segmentList(GstElement *, gpointer paths) {
    const auto *list = static_cast<const QList<QByteArray> *>(paths);
    auto **files = g_new0(gchar *, list->size() + 1);
    for (qsizetype i = 0; i < list->size(); ++i)
        files[i] = g_strdup(list->at(i).constData());
    return files;
}

// Where a failed join went wrong: the first segment that cannot be demuxed is named.
void blameUnreadableSegment(const QStringList &segmentPaths) {
    for (const QString &path : segmentPaths) {
        try {
            readableAudioDurationMs(path);
        } catch (const PlatformError &) {
            throw unreadableSegment(path);
        }
    }
}

// A join killed part-way (by any earlier process) leaves its hidden output and scratch file behind; they
// would keep the recording's folder from ever being removed.
void removeStaleScratch(const QFileInfo &output) {
    const QString prefix = QStringLiteral(".%1.").arg(output.fileName());
    static const QRegularExpression scratch(QStringLiteral("^\\d+\\.(partial|moov)$"));
    const QDir dir = output.dir();
    const QStringList names = dir.entryList({prefix + QStringLiteral("*")}, QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        if (scratch.match(name.mid(prefix.size())).hasMatch())
            QFile::remove(dir.filePath(name));
    }
}

} // namespace

void assembleSegments(const QStringList &segmentPaths, const QString &outputPath) {
    if (segmentPaths.isEmpty()) {
        throw PlatformError(QStringLiteral("INVALID_ARGUMENT"),
                            QStringLiteral("No segment files were given to assemble."));
    }
    if (outputPath.isEmpty() || !QFileInfo(outputPath).isAbsolute()) {
        throw PlatformError(QStringLiteral("INVALID_ARGUMENT"),
                            QStringLiteral("The output path must be an absolute file path."));
    }
    QList<QByteArray> nativePaths;
    for (const QString &path : segmentPaths) {
        QFile file(path);
        if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly) || file.size() == 0)
            throw unreadableSegment(path);
        nativePaths.append(nativePath(QFileInfo(path).absoluteFilePath()));
    }
    const QFileInfo output(outputPath);
    if (!output.dir().exists()) {
        throw PlatformError(QStringLiteral("OUTPUT_UNWRITABLE"),
                            QStringLiteral("The folder of %1 does not exist.").arg(outputPath));
    }
    const QString stem =
        QStringLiteral(".%1.%2").arg(output.fileName()).arg(QCoreApplication::applicationPid());
    const QString partial = output.dir().filePath(stem + QStringLiteral(".partial"));
    const QString moovScratch = output.dir().filePath(stem + QStringLiteral(".moov"));
    removeStaleScratch(output);

    ensureGStreamer();
    GError *raw = nullptr;
    const ElementPtr pipeline(gst_parse_launch(
        "splitmuxsrc name=segments ! mp4mux name=mux faststart=true ! filesink name=out sync=false", &raw));
    const ErrorPtr error(raw);
    if (!pipeline || error) {
        throw PlatformError(QStringLiteral("ASSEMBLY_FAILED"),
                            QStringLiteral("The joining pipeline could not be built: %1")
                                .arg(error ? QString::fromUtf8(error->message) : QString()));
    }
    const ElementPtr segments(gst_bin_get_by_name(GST_BIN(pipeline.get()), "segments"));
    const ElementPtr mux(gst_bin_get_by_name(GST_BIN(pipeline.get()), "mux"));
    const ElementPtr out(gst_bin_get_by_name(GST_BIN(pipeline.get()), "out"));
    g_signal_connect(segments.get(), "format-location", G_CALLBACK(&segmentList), &nativePaths);
    g_object_set(mux.get(), "faststart-file", nativePath(moovScratch).constData(), nullptr);
    g_object_set(out.get(), "location", nativePath(partial).constData(), nullptr);

    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    const BusPtr bus(gst_element_get_bus(pipeline.get()));
    const MessagePtr message(gst_bus_timed_pop_filtered(bus.get(), 30 * 60 * GST_SECOND,
                                                        GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    QString problem;
    if (!message)
        problem = QStringLiteral("joining did not finish in time");
    else if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR)
        problem = describeProblem(message.get());
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    QFile::remove(moovScratch);

    if (!problem.isEmpty()) {
        QFile::remove(partial);
        blameUnreadableSegment(segmentPaths);
        throw PlatformError(QStringLiteral("ASSEMBLY_FAILED"),
                            QStringLiteral("The segments could not be joined: ") + problem);
    }
    flushToDisk(partial, O_RDONLY);
    if (::rename(QFile::encodeName(partial).constData(), QFile::encodeName(outputPath).constData()) != 0) {
        QFile::remove(partial);
        throw PlatformError(QStringLiteral("OUTPUT_UNWRITABLE"),
                            QStringLiteral("%1 cannot be written.").arg(outputPath));
    }
    flushToDisk(output.absolutePath(), O_RDONLY | O_DIRECTORY);
}

} // namespace quillmarch::linux_host
