// Digest throughput and memory of the final-audio hashing against `openssl dgst -sha256`, on the same
// file in the same run.
//
//   bench_digest [--size-mib N] [--dir DIRECTORY] [--rounds N]
//
// Writes a file of N MiB (512 by default) of pseudo-random bytes, warms the page cache, then hashes it
// alternately with the recorder's digest code and with the openssl tool, keeping the best time of each.
// The peak resident memory growth is taken over the recorder's own hashing only. The last line is
// `ratio=<ours/openssl> rss_growth_mib=<n>`; the targets are a ratio of at least 0.9 and a growth of at
// most 32 MiB.

#include "process_usage.h"
#include "services/recording_assembly_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

using namespace quillmarch;

namespace {

// A field of /proc/self/status in KiB, or -1 when it cannot be read.
qint64 statusKib(const char *field) {
    return bench::statusKib(QStringLiteral("self"), field);
}

// Resets VmHWM to the current resident size (Linux 4.0 and later), so that the peak seen afterwards
// belongs to the work measured and not to whatever ran before.
bool resetPeakResidentSize() {
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (!clearRefs.open(QIODevice::WriteOnly))
        return false;
    return clearRefs.write("5") == 1;
}

bool writeSampleFile(const QString &path, qint64 sizeMib) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    std::mt19937_64 generator(20260307);
    std::vector<quint64> chunk((1024 * 1024) / sizeof(quint64));
    for (qint64 written = 0; written < sizeMib; ++written) {
        for (quint64 &word : chunk)
            word = generator();
        if (file.write(reinterpret_cast<const char *>(chunk.data()), 1024 * 1024) != 1024 * 1024)
            return false;
    }
    return file.flush();
}

QString opensslDigest(const QString &path) {
    QProcess process;
    process.start(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha256"), path});
    if (!process.waitForFinished(-1) || process.exitCode() != 0)
        return {};
    // "SHA2-256(<path>)= <hex>"
    const QByteArray output = process.readAllStandardOutput().trimmed();
    return QString::fromLatin1(output.mid(output.lastIndexOf(' ') + 1));
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    qint64 sizeMib = 512;
    int rounds = 3;
    QString directory = QDir::tempPath();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--size-mib"))
            sizeMib = args[i + 1].toLongLong();
        else if (args[i] == QLatin1String("--dir"))
            directory = args[i + 1];
        else if (args[i] == QLatin1String("--rounds"))
            rounds = std::max(1, args[i + 1].toInt());
    }

    QTemporaryDir scratch(QDir(directory).filePath(QStringLiteral("bench_digest-XXXXXX")));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot create a scratch directory in %s\n", qPrintable(directory));
        return 2;
    }
    const QString path = scratch.filePath(QStringLiteral("sample.m4a"));
    std::printf("writing %lld MiB to %s\n", static_cast<long long>(sizeMib), qPrintable(path));
    std::fflush(stdout);
    if (!writeSampleFile(path, sizeMib)) {
        std::fprintf(stderr, "cannot write the sample file\n");
        return 2;
    }
    const double megabytes = static_cast<double>(sizeMib) * 1024.0 * 1024.0 / 1e6;

    // Warm the page cache so that neither side pays for the disk.
    const QString reference = opensslDigest(path);
    if (reference.size() != 64) {
        std::fprintf(stderr, "openssl dgst -sha256 did not run\n");
        return 2;
    }

    double bestOurs = 1e300;
    double bestOpenssl = 1e300;
    qint64 growthKib = 0;
    bool peakReset = true;
    QString ours;
    for (int round = 0; round < rounds; ++round) {
        // The peak is taken around our own hashing only, so the openssl runs in between do not count.
        peakReset = resetPeakResidentSize() && peakReset;
        const qint64 beforeKib = peakReset ? statusKib("VmRSS") : statusKib("VmHWM");
        QElapsedTimer timer;
        timer.start();
        ours = sha256OfFile(path);
        bestOurs = std::min(bestOurs, static_cast<double>(timer.nsecsElapsed()) / 1e9);
        growthKib = std::max(growthKib, statusKib("VmHWM") - beforeKib);

        timer.restart();
        const QString theirs = opensslDigest(path);
        bestOpenssl = std::min(bestOpenssl, static_cast<double>(timer.nsecsElapsed()) / 1e9);
        if (theirs != reference) {
            std::fprintf(stderr, "openssl gave two different digests\n");
            return 2;
        }
    }
    if (ours != reference) {
        std::fprintf(stderr, "digest mismatch: ours %s, openssl %s\n", qPrintable(ours),
                     qPrintable(reference));
        return 1;
    }

    const double oursMbps = megabytes / bestOurs;
    const double opensslMbps = megabytes / bestOpenssl;
    const double growthMib = static_cast<double>(growthKib) / 1024.0;
    std::printf("digest %s\n", qPrintable(ours));
    std::printf("ours:    %.1f MB/s (best of %d, %.3f s)\n", oursMbps, rounds, bestOurs);
    std::printf("openssl: %.1f MB/s (best of %d, %.3f s)\n", opensslMbps, rounds, bestOpenssl);
    std::printf("peak resident growth while hashing: %.1f MiB (%s)\n", growthMib,
                peakReset ? "peak reset through clear_refs" : "against the earlier peak");
    std::printf("ratio=%.3f rss_growth_mib=%.1f\n", oursMbps / opensslMbps, growthMib);
    return 0;
}
