// The presigned PUT of a 1 GiB file through QuillmarchApiClient::uploadFileToPresignedUrl against the
// stand-in service on loopback, and the same file PUT by `curl -T` to a fresh presigned URL of the same
// service in the same run. Prints both rates, the client's peak resident memory growth during its
// upload, and last `ratio=<ours/curl> rss_growth_mib=<n>`. Targets: ratio >= 0.8, growth <= 64 MiB.
//
//   bench_upload [size in MiB, default 1024]

#include "platform/json.h"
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

#include <cstdio>
#include <stdexcept>

using namespace quillmarch;

namespace {

constexpr qint64 kMiB = 1024 * 1024;

[[noreturn]] void fail(const QString &message) {
    throw std::runtime_error(message.toStdString());
}

// Peak resident set size of this process so far, from /proc/self/status, in KiB.
qint64 peakResidentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Real data, not a sparse file: one pseudo-random MiB written over and over.
void writeFile(const QString &path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        fail(QStringLiteral("cannot write ") + path);
    QByteArray block(kMiB, Qt::Uninitialized);
    QRandomGenerator generator(20260301);
    generator.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
    for (qint64 written = 0; written < size; written += block.size()) {
        if (file.write(block.constData(), std::min<qint64>(block.size(), size - written)) < 0)
            fail(QStringLiteral("cannot write ") + path);
    }
}

class StandIn {
public:
    explicit StandIn(const QString &dataDir) {
        m_process.setProgram(QCoreApplication::applicationDirPath() +
                             QStringLiteral("/quillmarch-dev-service"));
        m_process.setArguments(
            {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data-dir"), dataDir});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(30'000))
            fail(QStringLiteral("cannot start the stand-in service: ") + m_process.errorString());
        while (!m_process.canReadLine() && m_process.waitForReadyRead(30'000)) {
        }
        const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
        if (!line.startsWith(QStringLiteral("listening on http://")))
            fail(QStringLiteral("the stand-in service said \"%1\"").arg(line));
        m_baseUrl = line.mid(int(qstrlen("listening on ")));
    }

    ~StandIn() {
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
        socket.write("GET /__dev/state HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n");
        QByteArray answer;
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(30'000))
            answer += socket.readAll();
        answer += socket.readAll();
        const Json state = parseJson(answer.mid(answer.indexOf("\r\n\r\n") + 4));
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

double megabytesPerSecond(qint64 bytes, qint64 elapsedMs) {
    return double(bytes) / 1e6 / (double(std::max<qint64>(elapsedMs, 1)) / 1000.0);
}

void checkStored(const StandIn &service, const QString &uploadUrl, qint64 size, const QString &who) {
    const Json upload = service.upload(uploadUrl);
    if (!upload["stored"].get<bool>() || upload["byteLength"].get<qint64>() != size)
        fail(who + QStringLiteral(": the stand-in did not store the whole file"));
}

QCoro::Task<int> run(qint64 size) {
    QTemporaryDir work;
    if (!work.isValid())
        fail(QStringLiteral("cannot create a temporary directory"));
    const QString path = work.filePath(QStringLiteral("recording.m4a"));
    writeFile(path, size);
    QDir(work.path()).mkdir(QStringLiteral("service"));
    StandIn service(work.filePath(QStringLiteral("service")));
    const AuthSession session = service.session();
    const QString campaign = QStringLiteral("campaign-1");
    const QuillmarchApiClient client;

    // One call first, so that loading the network stack is not counted as growth of the upload.
    co_await client.fetchCampaigns(session);
    const auto ours =
        co_await client.createPresignedAudioUpload(session, campaign, QStringLiteral("ours.m4a"));
    const qint64 baselineKiB = peakResidentKiB();
    QElapsedTimer clock;
    clock.start();
    co_await client.uploadFileToPresignedUrl(path, ours.headers, ours.uploadUrl);
    const qint64 oursMs = clock.elapsed();
    const qint64 growthMiB = (peakResidentKiB() - baselineKiB + 1023) / 1024;
    checkStored(service, ours.uploadUrl, size, QStringLiteral("ours"));
    QFile::remove(work.filePath(QStringLiteral("service/uploads/") +
                                QUrl(ours.uploadUrl).path().section(QLatin1Char('/'), -1) +
                                QStringLiteral(".m4a")));

    const auto theirs =
        co_await client.createPresignedAudioUpload(session, campaign, QStringLiteral("curl.m4a"));
    QStringList arguments{QStringLiteral("--silent"),
                          QStringLiteral("--show-error"),
                          QStringLiteral("--fail"),
                          QStringLiteral("--output"),
                          QStringLiteral("/dev/null"),
                          QStringLiteral("-T"),
                          path};
    for (const auto &[name, value] : theirs.headers)
        arguments << QStringLiteral("-H") << name + QStringLiteral(": ") + value;
    arguments << theirs.uploadUrl;
    QProcess curl;
    curl.setProcessChannelMode(QProcess::ForwardedChannels);
    clock.restart();
    curl.start(QStringLiteral("curl"), arguments);
    if (!curl.waitForFinished(30 * 60'000) || curl.exitStatus() != QProcess::NormalExit ||
        curl.exitCode() != 0)
        fail(QStringLiteral("curl failed"));
    const qint64 curlMs = clock.elapsed();
    checkStored(service, theirs.uploadUrl, size, QStringLiteral("curl"));
    if (service.upload(ours.uploadUrl)["sha256"] != service.upload(theirs.uploadUrl)["sha256"])
        fail(QStringLiteral("the two uploads differ"));

    const double oursRate = megabytesPerSecond(size, oursMs);
    const double curlRate = megabytesPerSecond(size, curlMs);
    std::printf("file: %lld MiB\n", static_cast<long long>(size / kMiB));
    std::printf("uploadFileToPresignedUrl: %.1f MB/s (%.2f s)\n", oursRate, double(oursMs) / 1000.0);
    std::printf("curl -T: %.1f MB/s (%.2f s)\n", curlRate, double(curlMs) / 1000.0);
    std::printf("client peak RSS growth during the upload: %lld MiB\n", static_cast<long long>(growthMiB));
    std::printf("ratio=%.2f rss_growth_mib=%lld\n", oursRate / curlRate, static_cast<long long>(growthMiB));
    std::fflush(stdout);
    co_return 0;
}

QCoro::Task<void> runAndExit(qint64 size) {
    int code = 1;
    try {
        code = co_await run(size);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_upload: %s\n", error.what());
    }
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const qint64 sizeMiB = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    if (sizeMiB <= 0) {
        std::fprintf(stderr, "usage: bench_upload [size in MiB, default 1024]\n");
        return 2;
    }
    QTimer::singleShot(0, &app, [sizeMiB] { runAndExit(sizeMiB * kMiB); });
    return app.exec();
}
