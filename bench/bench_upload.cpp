// The presigned PUT of a 1 GiB file through QuillmarchApiClient::uploadFileToPresignedUrl against the
// stand-in service on loopback, and the same file PUT by `curl -T` to a fresh presigned URL of the same
// service, in alternating order over several rounds; both stored uploads are deleted after each round.
// Prints each round, then the medians: both rates, the CPU seconds per GiB of each, the client's peak
// resident memory growth over all its uploads, and last
// `ratio=<median of ours/curl per round> cpu_ratio=<ours/curl CPU per GiB> rss_growth_mib=<n>`.
// Targets for 1 GiB: ratio >= 0.9, cpu_ratio <= 1.2, rss_growth_mib <= 64.
//
//   bench_upload [size in MiB, default 1024] [rounds, default 5]

#include "platform/json.h"
#include "process_usage.h"
#include "services/quillmarch_api_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

using namespace quillmarch;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

// Throws instead of exiting, so unwinding destroys the StandIn, which stops the service, and the
// temporary directory. runAndExit catches the exception, prints the message and exits with code 1.
[[noreturn]] void fail(const QString &message) {
    throw std::runtime_error(message.toStdString());
}

// Peak resident set size of this process so far, in KiB.
qint64 peakResidentKiB() {
    return bench::statusKib(QStringLiteral("self"), "VmHWM");
}

// Real data, not a sparse file: one pseudo-random MiB written over and over.
void writeFile(const QString &path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        fail(QStringLiteral("cannot write ") + path);
    // The block starts uninitialized because fillRange overwrites it completely: one MiB is 262144
    // quint32 values. The fixed seed gives the same content on each run.
    QByteArray block(kMiB, Qt::Uninitialized);
    QRandomGenerator generator(20260301);
    generator.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
    // The last write is cut to what remains. A size of 2.5 MiB would give two full blocks and one
    // of half a MiB.
    for (qint64 written = 0; written < size; written += block.size()) {
        if (file.write(block.constData(), std::min<qint64>(block.size(), size - written)) < 0)
            fail(QStringLiteral("cannot write ") + path);
    }
}

// Owns the service process for its own lifetime. The constructor returns only once the service has
// announced its address, so requests can follow at once.
class StandIn {
public:
    explicit StandIn(const QString &dataDir) {
        m_process.setProgram(QCoreApplication::applicationDirPath() +
                             QStringLiteral("/quillmarch-dev-service"));
        m_process.setArguments(
            {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data-dir"), dataDir});
        // Only stderr is passed through. Stdout has to stay readable here, because the service
        // announces its address on it.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(30'000))
            fail(QStringLiteral("cannot start the stand-in service: ") + m_process.errorString());
        // Waits for a complete line, since output may arrive in pieces. The loop also ends when
        // nothing arrives for 30 seconds or the process dies; the prefix check below then rejects
        // the empty or partial line.
        while (!m_process.canReadLine() && m_process.waitForReadyRead(30'000)) {
        }
        const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
        if (!line.startsWith(QStringLiteral("listening on http://")))
            fail(QStringLiteral("the stand-in service said \"%1\"").arg(line));
        m_baseUrl = line.mid(int(qstrlen("listening on ")));
    }

    ~StandIn() {
        // Asks the service to stop first and kills it only if it is still running after 30
        // seconds.
        m_process.terminate();
        if (!m_process.waitForFinished(30'000))
            m_process.kill();
    }

    AuthSession session() const {
        return {m_baseUrl + QStringLiteral("/api"), QStringLiteral("dev-token"), QStringLiteral("dev-user"),
                QStringLiteral("dev@quillmarch.test")};
    }

    // The stand-in's record of an upload, from GET /__dev/state.
    Json upload(const QString &uploadUrl) const {
        const QUrl base(m_baseUrl);
        QTcpSocket socket;
        socket.connectToHost(base.host(), quint16(base.port()));
        if (!socket.waitForConnected(30'000))
            fail(QStringLiteral("cannot reach the stand-in service"));
        // "Connection: close" makes the end of the connection mark the end of the answer, so the
        // loop below needs no Content-Length.
        socket.write("GET /__dev/state HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n");
        QByteArray answer;
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(30'000))
            answer += socket.readAll();
        // Picks up bytes that were buffered when the connection closed, after which the loop no
        // longer runs.
        answer += socket.readAll();
        // The body starts after the blank line that ends the headers; the 4 is the length of that
        // "\r\n\r\n".
        const Json state = parseJson(answer.mid(answer.indexOf("\r\n\r\n") + 4));
        // The last path segment of the upload URL is the id under which the service lists the
        // upload; a query string is not part of path().
        const std::string id = toStdString(QUrl(uploadUrl).path().section(QLatin1Char('/'), -1));
        for (const Json &upload : state["uploads"]) {
            if (upload["id"] == id)
                return upload;
        }
        fail(QStringLiteral("the stand-in service has no record of ") + toQString(id));
    }

private:
    QProcess m_process;
    QString m_baseUrl;
};

// Decimal megabytes, unlike the MiB used for sizes: 1 GiB in 2000 ms is about 536.9 MB/s. Times
// under 1 ms count as 1 ms to avoid dividing by zero.
double megabytesPerSecond(qint64 bytes, qint64 elapsedMs) {
    return double(bytes) / 1e6 / (double(std::max<qint64>(elapsedMs, 1)) / 1000.0);
}

// Takes the list by value, so sorting leaves the caller's order alone. The list must not be empty,
// which main ensures by requiring at least one round. {3, 1, 2} gives 2, and {4, 1, 2, 3} gives
// 2.5.
double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    const qsizetype middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

// One timed PUT: its rate and the CPU it cost, in seconds per GiB.
struct Measure {
    double megabytesPerSecond = 0;
    double cpuSecondsPerGiB = 0;
};

// Runs both uploads against one service and holds what they share: the file, its size and the
// first checksum seen. Its methods are coroutines that use these members after suspending, so the
// object must outlive their tasks.
class Bench {
public:
    Bench(const QString &path, qint64 size, const QString &serviceDir)
        : m_path(path)
        , m_size(size)
        , m_serviceDir(serviceDir)
        , m_service(serviceDir) {}

    // Loads the network stack and libcurl, so that neither counts as growth of an upload.
    QCoro::Task<void> warmUp(const QString &smallFile) {
        co_await m_client.fetchCampaigns(m_service.session());
        const auto target = co_await presigned(QStringLiteral("warm-up.m4a"));
        co_await m_client.uploadFileToPresignedUrl(smallFile, target.headers, target.uploadUrl);
        // Skips checkStored, which would reject the small file for its size and otherwise take its
        // checksum as the reference.
        removeStored(target.uploadUrl);
    }

    // The presigned URL is fetched before the clock starts and the stored copy is checked after
    // the measure is taken, so neither counts towards the upload.
    QCoro::Task<Measure> ours() {
        const auto target = co_await presigned(QStringLiteral("ours.m4a"));
        const double cpuBefore = bench::cpuSeconds(RUSAGE_SELF);
        QElapsedTimer clock;
        clock.start();
        co_await m_client.uploadFileToPresignedUrl(m_path, target.headers, target.uploadUrl);
        const qint64 elapsedMs = clock.elapsed();
        const Measure measure = measured(elapsedMs, bench::cpuSeconds(RUSAGE_SELF) - cpuBefore);
        checkStored(target.uploadUrl, QStringLiteral("ours"));
        co_return measure;
    }

    QCoro::Task<Measure> curl() {
        const auto target = co_await presigned(QStringLiteral("curl.m4a"));
        QStringList arguments{QStringLiteral("--silent"),
                              QStringLiteral("--show-error"),
                              QStringLiteral("--fail"),
                              QStringLiteral("--output"),
                              QStringLiteral("/dev/null"),
                              QStringLiteral("-T"),
                              m_path};
        // Sends the headers that came with the presigned URL, the same ones ours() hands to the
        // client.
        for (const auto &[name, value] : target.headers)
            arguments << QStringLiteral("-H") << name + QStringLiteral(": ") + value;
        arguments << target.uploadUrl;
        QProcess curl;
        curl.setProcessChannelMode(QProcess::ForwardedChannels);
        // Only children that have ended count; the stand-in is still running.
        const double cpuBefore = bench::cpuSeconds(RUSAGE_CHILDREN);
        QElapsedTimer clock;
        // Started before the process, so curl's startup is part of its time.
        clock.start();
        curl.start(QStringLiteral("curl"), arguments);
        // Blocks this thread until curl ends, for up to 30 minutes. Waiting also reaps the child,
        // without which its CPU time would be missing from the RUSAGE_CHILDREN reading below.
        if (!curl.waitForFinished(30 * 60'000) || curl.exitStatus() != QProcess::NormalExit ||
            curl.exitCode() != 0)
            fail(QStringLiteral("curl failed"));
        const qint64 elapsedMs = clock.elapsed();
        const Measure measure = measured(elapsedMs, bench::cpuSeconds(RUSAGE_CHILDREN) - cpuBefore);
        checkStored(target.uploadUrl, QStringLiteral("curl"));
        co_return measure;
    }

private:
    QCoro::Task<PresignedAudioUploadSession> presigned(const QString &fileName) {
        co_return co_await m_client.createPresignedAudioUpload(m_service.session(),
                                                               QStringLiteral("campaign-1"), fileName);
    }

    // Scales the CPU time to one GiB so that runs with different file sizes compare: 0.5 s for 512
    // MiB becomes 1.0 s per GiB.
    Measure measured(qint64 elapsedMs, double cpu) const {
        return {megabytesPerSecond(m_size, elapsedMs), cpu * double(1024 * kMiB) / double(m_size)};
    }

    // Both tools must store the very same bytes; the stored copy is deleted to keep the disk free.
    void checkStored(const QString &uploadUrl, const QString &who) {
        const Json upload = m_service.upload(uploadUrl);
        if (!upload["stored"].get<bool>() || upload["byteLength"].get<qint64>() != m_size)
            fail(who + QStringLiteral(": the stand-in did not store the whole file"));
        // The first checked upload, from whichever tool went first, sets the reference; each later
        // one must match it.
        if (m_sha256.is_null())
            m_sha256 = upload["sha256"];
        if (upload["sha256"] != m_sha256)
            fail(who + QStringLiteral(": the stored upload differs"));
        removeStored(uploadUrl);
    }

    // The service keeps an upload under its data directory as "uploads/<id>.m4a", with the id
    // taken from the URL as in StandIn::upload.
    void removeStored(const QString &uploadUrl) const {
        QFile::remove(m_serviceDir + QStringLiteral("/uploads/") +
                      QUrl(uploadUrl).path().section(QLatin1Char('/'), -1) + QStringLiteral(".m4a"));
    }

    QString m_path;
    qint64 m_size;
    QString m_serviceDir;
    StandIn m_service;
    const QuillmarchApiClient m_client;
    Json m_sha256;
};

QCoro::Task<int> run(qint64 size, int rounds) {
    QTemporaryDir work;
    if (!work.isValid())
        fail(QStringLiteral("cannot create a temporary directory"));
    const QString path = work.filePath(QStringLiteral("recording.m4a"));
    writeFile(path, size);
    const QString smallFile = work.filePath(QStringLiteral("small.m4a"));
    writeFile(smallFile, kMiB);
    QDir(work.path()).mkdir(QStringLiteral("service"));
    // Declared after the temporary directory and so destroyed before it: the service has stopped
    // by the time its data directory is removed.
    Bench bench(path, size, work.filePath(QStringLiteral("service")));
    co_await bench.warmUp(smallFile);

    // Read after the warm-up. The peak never falls during the run, so one reading after the last
    // round covers the uploads of all rounds.
    const qint64 baselineKiB = peakResidentKiB();
    QList<double> oursRates, curlRates, ratios, oursCpu, curlCpu;
    for (int round = 1; round <= rounds; ++round) {
        // Alternating who goes first evens out the page cache and the stand-in's disk.
        Measure ours, curl;
        if (round % 2 == 1) {
            ours = co_await bench.ours();
            curl = co_await bench.curl();
        } else {
            curl = co_await bench.curl();
            ours = co_await bench.ours();
        }
        std::printf("round %d (%s first): ours %.1f MB/s %.2f CPU s/GiB, curl %.1f MB/s %.2f CPU s/GiB\n",
                    round, round % 2 == 1 ? "ours" : "curl", ours.megabytesPerSecond, ours.cpuSecondsPerGiB,
                    curl.megabytesPerSecond, curl.cpuSecondsPerGiB);
        // Shows each round as it ends, even when stdout is a pipe or a file and therefore fully
        // buffered.
        std::fflush(stdout);
        oursRates << ours.megabytesPerSecond;
        curlRates << curl.megabytesPerSecond;
        // Compared within a round, where both tools ran under similar conditions. The median of
        // these ratios can differ from the ratio of the two median rates.
        ratios << ours.megabytesPerSecond / curl.megabytesPerSecond;
        oursCpu << ours.cpuSecondsPerGiB;
        curlCpu << curl.cpuSecondsPerGiB;
    }
    // Rounds up to whole MiB: no growth gives 0, 1 KiB gives 1 and 2049 KiB gives 3.
    const qint64 growthMiB = (peakResidentKiB() - baselineKiB + 1023) / 1024;

    std::printf("file: %lld MiB, %d rounds, medians:\n", static_cast<long long>(size / kMiB), rounds);
    std::printf("uploadFileToPresignedUrl: %.1f MB/s, %.2f CPU s/GiB\n", median(oursRates), median(oursCpu));
    std::printf("curl -T: %.1f MB/s, %.2f CPU s/GiB\n", median(curlRates), median(curlCpu));
    std::printf("client peak RSS growth over its uploads: %lld MiB\n", static_cast<long long>(growthMiB));
    // The two ratios are built differently: the first is a median of per-round ratios, the second
    // a quotient of two medians.
    std::printf("ratio=%.2f cpu_ratio=%.2f rss_growth_mib=%lld\n", median(ratios),
                median(oursCpu) / median(curlCpu), static_cast<long long>(growthMiB));
    std::fflush(stdout);
    co_return 0;
}

// Nobody awaits this task, so errors have to be handled here. The code stays 1 unless run()
// completes.
QCoro::Task<void> runAndExit(qint64 size, int rounds) {
    int code = 1;
    try {
        code = co_await run(size, rounds);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_upload: %s\n", error.what());
    }
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const qint64 sizeMiB = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 5;
    // Text that is not a number converts to 0 and so ends here too. Exit code 2 marks wrong usage,
    // 1 a failed run.
    if (sizeMiB <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench_upload [size in MiB, default 1024] [rounds, default 5]\n");
        return 2;
    }
    // Deferred until the event loop runs: the coroutines need it to resume, and
    // QCoreApplication::exit has no effect before exec().
    QTimer::singleShot(0, &app, [sizeMiB, rounds] { runAndExit(sizeMiB * kMiB, rounds); });
    return app.exec();
}
