// What joining a long recording costs: the Linux host's joiner against `ffmpeg -f concat -c copy -movflags
// +faststart` on the same segments in the same run (ffmpeg is a reference here, never a dependency).
//
//   bench_join [segments] [--folder DIR] [--runs N] [--keep]
//
// Makes `segments` (default 360, a six-hour session) 60-second segments as the recorder writes them (noise,
// encoded faster than real time with the recorder's encoder and muxer settings) in DIR, or reuses the ones
// already there, then joins them with each tool N times (default 3) and prints the best time of each, the
// most descriptors our join held at once and the most disk it used besides the segments. Last line:
// join_seconds=… ffmpeg_seconds=… join_ratio=… join_fds=… join_disk_ratio=… (extra disk over output size).
// --keep leaves both joined files in DIR for a look with other tools.

#include "linux_host/gst_support.h"
#include "linux_host/recording_assembler.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

using namespace quillmarch;

namespace {

// Collects the unbroken run of numbered files from index 0 and stops at the first gap, so a result
// shorter than `count` tells main that segments have to be made. With files 0 to 99 and 101
// onwards it answers 100 paths. Files past `count` are ignored. The five-digit zero padding has to
// match the `%05d` pattern in makeSegments.
QStringList segmentsIn(const QString &folder, int count) {
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        const QString path =
            QDir(folder).filePath(QStringLiteral("segment-%1.m4a").arg(i, 5, 10, QLatin1Char('0')));
        if (!QFile::exists(path))
            break;
        paths.append(path);
    }
    return paths;
}

// Runs a GStreamer pipeline to its end and blocks until then. Numbering starts at 0 whatever is
// already there, so an incomplete set is written anew, not continued.
bool makeSegments(const QString &folder, int count) {
    linux_host::ensureGStreamer();
    // At 48000 Hz a buffer of 480 samples lasts 10 ms, so 6000 buffers fill one 60-second segment
    // and 360 segments take 2,160,000. The splitter's limit is the same 60 s in nanoseconds;
    // change both together. The product is 64-bit because an int would overflow above 357,913
    // segments.
    const QByteArray description =
        QStringLiteral("audiotestsrc wave=white-noise volume=0.3 num-buffers=%1 samplesperbuffer=480 ! "
                       "audio/x-raw,rate=48000,channels=1 ! audioconvert ! voaacenc bitrate=96000 ! "
                       "splitmux.audio_0 splitmuxsink name=splitmux max-size-time=60000000000 "
                       "muxer=\"mp4mux fragment-duration=1000 fragment-mode=first-moov-then-finalise\"")
            .arg(qint64(count) * 6000)
            .toUtf8();
    GError *raw = nullptr;
    const linux_host::ElementPtr pipeline(gst_parse_launch(description.constData(), &raw));
    // Wrapped only after the parse call, which is what fills `raw`. The parser can return a
    // pipeline and still report an error, hence the check of both below.
    const linux_host::ErrorPtr error(raw);
    if (!pipeline || error)
        return false;
    const linux_host::ElementPtr splitmux(gst_bin_get_by_name(GST_BIN(pipeline.get()), "splitmux"));
    const QByteArray pattern = QFile::encodeName(QDir(folder).filePath(QStringLiteral("segment-%05d.m4a")));
    // Set as a property, not written into the launch text, where a space or quote in the folder's
    // path would be read as syntax.
    g_object_set(splitmux.get(), "location", pattern.constData(), nullptr);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    const linux_host::BusPtr bus(gst_element_get_bus(pipeline.get()));
    // Waits without a time limit; only end of stream or an error ends it, and just the former
    // counts as success.
    const linux_host::MessagePtr message(gst_bus_timed_pop_filtered(
        bus.get(), GST_CLOCK_TIME_NONE, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    const bool finished = message && GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_EOS;
    // GStreamer requires an element to be back in the NULL state before its last reference goes,
    // on failure as well as on success.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return finished;
}

int openDescriptors() {
    return int(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

// Bytes of the files in `folder` other than the segments.
qint64 bytesBesideSegments(const QString &folder) {
    // Hidden files are included so that dot-named temporaries count. The joined output lies in the
    // same folder and counts too.
    qint64 total = 0;
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden);
    for (const QFileInfo &file : files) {
        if (!file.fileName().startsWith(QLatin1String("segment-")))
            total += file.size();
    }
    return total;
}

struct OurRun {
    double seconds = 0;
    int peakDescriptors = 0;
    qint64 peakExtraBytes = 0;
};

// Joins on the calling thread while a second thread polls the process and the output's folder.
OurRun joinOurs(const QStringList &segments, const QString &output) {
    const QString folder = QFileInfo(output).absolutePath();
    std::atomic<bool> done{false};
    // Only the sampler writes the two peaks, so a separate load and store loses no update; atomics
    // make the sharing between threads well defined.
    std::atomic<int> peakDescriptors{0};
    std::atomic<qint64> peakBytes{0};
    // Each look at /proc/self/fd holds one descriptor, counted in `before` as in every sample.
    const int before = openDescriptors();
    // Samples while the join runs: descriptors of this whole process, bytes of what is not a segment.
    std::thread sampler([&] {
        while (!done) {
            peakDescriptors = std::max(peakDescriptors.load(), openDescriptors());
            peakBytes = std::max(peakBytes.load(), bytesBesideSegments(folder));
            // A peak that comes and goes between two samples is not seen, so both peaks are lower
            // bounds.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    QElapsedTimer timer;
    timer.start();
    linux_host::assembleSegments(segments, output);
    OurRun run;
    // Read before the sampler is stopped, so its last sleep and folder listing are not added to
    // the join's time.
    run.seconds = double(timer.nsecsElapsed()) / 1e9;
    done = true;
    // The thread uses this function's locals by reference, so it must end before they go; after
    // this the peaks are final.
    sampler.join();
    // With 12 descriptors before and a peak of 19 the join held 7 more. If no sample was taken,
    // the peak is still 0 and the clamp turns -12 into 0.
    run.peakDescriptors = std::max(0, peakDescriptors.load() - before);
    run.peakExtraBytes = peakBytes;
    return run;
}

// Answers the wall time of one ffmpeg run, process start included, or nothing when the list cannot
// be opened or ffmpeg fails.
std::optional<double> joinWithReference(const QString &ffmpeg, const QStringList &segments,
                                        const QString &output) {
    const QString list = output + QStringLiteral(".list");
    QFile file(list);
    if (!file.open(QIODevice::WriteOnly))
        return std::nullopt;
    for (const QString &segment : segments)
        file.write("file '" + QFile::encodeName(segment) + "'\n");
    // Flushes the buffered lines to disk before ffmpeg opens the list.
    file.close();
    QElapsedTimer timer;
    timer.start();
    QProcess process;
    // `-safe 0` makes the concat demuxer accept absolute paths, and `-y` keeps ffmpeg from asking
    // before it overwrites.
    process.start(ffmpeg,
                  {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                   QStringLiteral("concat"), QStringLiteral("-safe"), QStringLiteral("0"),
                   QStringLiteral("-i"), list, QStringLiteral("-c"), QStringLiteral("copy"),
                   QStringLiteral("-movflags"), QStringLiteral("+faststart"), output});
    const bool ok = process.waitForFinished(-1) && process.exitCode() == 0;
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    // Removed before the result is looked at, so a failed run leaves no list behind either.
    QFile::remove(list);
    if (!ok)
        return std::nullopt;
    return seconds;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QStringList arguments = app.arguments().mid(1);
    int count = 360;
    int runs = 3;
    QString folderPath;
    bool keep = false;
    // An argument that matches no option is taken as the segment count; text that is not a number
    // converts to 0 and is raised to 1.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("--folder") && i + 1 < arguments.size())
            folderPath = arguments.at(++i);
        else if (arguments.at(i) == QLatin1String("--keep"))
            keep = true;
        else if (arguments.at(i) == QLatin1String("--runs") && i + 1 < arguments.size())
            runs = std::max(1, arguments.at(++i).toInt());
        else
            count = std::max(1, arguments.at(i).toInt());
    }
    // Deleted with its contents when main returns, so segments are reused from one invocation to
    // the next only with `--folder`.
    QTemporaryDir temporary;
    if (folderPath.isEmpty())
        folderPath = temporary.path();
    QDir().mkpath(folderPath);

    QStringList segments = segmentsIn(folderPath, count);
    if (segments.size() < count) {
        out << "making " << count << " segments of 60 s in " << folderPath << Qt::endl;
        if (!makeSegments(folderPath, count)) {
            out << "the segments could not be made" << Qt::endl;
            return 1;
        }
        segments = segmentsIn(folderPath, count);
    }
    qint64 segmentBytes = 0;
    for (const QString &segment : segments)
        segmentBytes += QFileInfo(segment).size();
    out << segments.size() << " segments, " << QString::number(double(segmentBytes) / 1e6, 'f', 1) << " MB"
        << Qt::endl;

    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    const QString ours = QDir(folderPath).filePath(QStringLiteral("joined-ours.m4a"));
    const QString reference = QDir(folderPath).filePath(QStringLiteral("joined-reference.m4a"));
    // Merges all runs: the lowest time but the highest peaks, so its fields may come from
    // different runs.
    OurRun best;
    best.seconds = 1e9;
    std::optional<double> bestReference;
    for (int run = 0; run < runs; ++run) {
        QFile::remove(ours);
        // Without this, the previous run's reference file would be counted as extra disk of our
        // next join.
        QFile::remove(reference);
        const OurRun current = joinOurs(segments, ours);
        best.seconds = std::min(best.seconds, current.seconds);
        best.peakDescriptors = std::max(best.peakDescriptors, current.peakDescriptors);
        best.peakExtraBytes = std::max(best.peakExtraBytes, current.peakExtraBytes);
        if (!ffmpeg.isEmpty()) {
            // A failed ffmpeg run leaves the best time as it was; the value stays empty until one
            // succeeds.
            if (const std::optional<double> seconds = joinWithReference(ffmpeg, segments, reference))
                bestReference = std::min(bestReference.value_or(1e9), *seconds);
        }
        out << "run " << run + 1 << ": ours " << QString::number(current.seconds, 'f', 3) << " s";
        if (bestReference)
            out << ", ffmpeg best so far " << QString::number(*bestReference, 'f', 3) << " s";
        out << Qt::endl;
    }
    // Has to be read before the clean-up below deletes the file.
    const qint64 outputBytes = QFileInfo(ours).size();
    out << "ours: " << QString::number(best.seconds, 'f', 3) << " s, " << outputBytes << " bytes, at most "
        << best.peakDescriptors << " more descriptors, at most " << best.peakExtraBytes
        << " bytes beside the segments" << Qt::endl;
    if (bestReference) {
        out << "ffmpeg -f concat -c copy -movflags +faststart: " << QString::number(*bestReference, 'f', 3)
            << " s, " << QFileInfo(reference).size() << " bytes" << Qt::endl;
    } else {
        out << "ffmpeg: not found or failed; no reference figure" << Qt::endl;
    }
    if (keep) {
        out << "kept " << ours << " and " << reference << Qt::endl;
    } else {
        QFile::remove(ours);
        QFile::remove(reference);
    }
    // Ratios are ours over ffmpeg's, so 3.0 s against 2.0 s prints 1.50, and `nan` stands in
    // without a reference. The output counts as extra disk, so a join that writes nothing else
    // comes to about 1.00; an empty or absent output prints 0.00 instead of dividing by zero.
    out << "join_seconds=" << QString::number(best.seconds, 'f', 3) << " ffmpeg_seconds="
        << (bestReference ? QString::number(*bestReference, 'f', 3) : QStringLiteral("nan")) << " join_ratio="
        << (bestReference ? QString::number(best.seconds / *bestReference, 'f', 2) : QStringLiteral("nan"))
        << " join_fds=" << best.peakDescriptors << " join_disk_ratio="
        << QString::number(outputBytes ? double(best.peakExtraBytes) / double(outputBytes) : 0.0, 'f', 2)
        << Qt::endl;
    return 0;
}
