#include "platform/descriptor_limit.h"
#include "platform/json.h"
#include "support/dev_service_fixture.h"
#include "support/recorder_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace quillmarch;
using namespace quillmarch::testing;

namespace {

// The soft limit most desktops start programs with: what the recorder meets before it raises its own.
constexpr rlim_t kDesktopSoftLimit = 1024;
// More idle connections than that limit allows descriptors.
constexpr int kFloodConnections = 1500;

struct Segment {
    qint64 index = -1;
    QString path;
    qint64 bytes = 0;
};

QString textOf(const std::optional<Json> &status, const char *key) {
    if (!status || !status->contains(key) || !(*status)[key].is_string())
        return {};
    return toQString((*status)[key].get<std::string>());
}

// "Max open files" of a running process: its soft and hard limit as /proc shows them.
QStringList descriptorLimitsOf(qint64 pid) {
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!limits.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : limits.readAll().split('\n')) {
        if (line.startsWith("Max open files"))
            return QString::fromLatin1(line.mid(qstrlen("Max open files")))
                .split(QLatin1Char(' '), Qt::SkipEmptyParts)
                .mid(0, 2);
    }
    return {};
}

// One idle connection to the socket at `path`; -1 while the listener's queue is full.
int connectIdle(const QByteArray &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// A local program opening connection after connection to the recorder's socket and sending nothing: the
// recorder goes on recording and sealing every segment, and still answers its command line afterwards.
class InstanceFloodTest : public QObject {
    Q_OBJECT

    std::unique_ptr<DevServiceFixture> m_service;
    std::unique_ptr<RecorderHome> m_home;
    std::vector<int> m_flood;

    std::vector<Segment> storedSegments(const QString &recordingId) const {
        std::vector<Segment> segments;
        SQLite::Database database(
            QFile::encodeName(
                QDir(m_home->supportDirectory()).filePath(QStringLiteral("quillmarch_recorder.db")))
                .toStdString(),
            SQLite::OPEN_READONLY);
        SQLite::Statement query(database,
                                "SELECT segment_index, file_path, byte_length FROM recording_segments "
                                "WHERE recording_id = ? ORDER BY segment_index");
        query.bind(1, recordingId.toStdString());
        while (query.executeStep()) {
            segments.push_back({query.getColumn(0).getInt64(),
                                QString::fromStdString(query.getColumn(1).getString()),
                                query.getColumn(2).getInt64()});
        }
        return segments;
    }

    QStringList segmentFiles(const QString &recordingId) const {
        static const QRegularExpression pattern(QStringLiteral("^segment-\\d+\\.m4a$"));
        const QDir folder(
            QDir(m_home->supportDirectory()).filePath(QStringLiteral("recordings/") + recordingId));
        return folder.entryList(QDir::Files).filter(pattern);
    }

private Q_SLOTS:
    void initTestCase() {
        // The flood is this process's own descriptors too: it takes what its hard limit allows, as the
        // recorder does, rather than what the shell that started it left as the soft one.
        raiseDescriptorLimit();
        m_service = std::make_unique<DevServiceFixture>();
    }

    void cleanup() {
        for (const int fd : m_flood)
            ::close(fd);
        m_flood.clear();
        m_home.reset();
    }

    void cleanupTestCase() { m_service.reset(); }

    void aFloodOfIdleConnectionsLosesNoSegment_data() {
        QTest::addColumn<bool>("hardLimitLowered");
        // The recorder raises its soft limit to the hard one and has descriptors to spare.
        QTest::newRow("soft limit below the hard one") << false;
        // Once running, its hard limit is brought down to the desktop's soft one: the socket alone must
        // hold out.
        QTest::newRow("hard limit lowered to 1024") << true;
    }

    void aFloodOfIdleConnectionsLosesNoSegment() {
        QFETCH(bool, hardLimitLowered);
        m_home = std::make_unique<RecorderHome>(*m_service);
        m_home->writeSession(m_service->token());
        m_home->environment().insert(QStringLiteral("QUILLMARCH_SEGMENT_SECONDS"), QStringLiteral("1"));
        // Started as a desktop starts programs: a soft limit of 1024 under a higher hard one.
        rlimit ours{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &ours), 0);
        if (ours.rlim_max <= rlim_t(kFloodConnections) + 64)
            QSKIP("the hard limit on open files is too low here to flood the recorder's socket");
        rlimit desktop = ours;
        desktop.rlim_cur = kDesktopSoftLimit;
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &desktop), 0);
        const bool started = m_home->startRecorder();
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &ours), 0);
        QVERIFY(started);
        const QStringList limits = descriptorLimitsOf(m_home->recorder()->processId());
        QCOMPARE(limits.size(), 2);
        QCOMPARE(limits.at(0), limits.at(1));
        if (hardLimitLowered) {
            const rlimit lowered{kDesktopSoftLimit, kDesktopSoftLimit};
            QCOMPARE(::prlimit(pid_t(m_home->recorder()->processId()), RLIMIT_NOFILE, &lowered, nullptr), 0);
            QCOMPARE(descriptorLimitsOf(m_home->recorder()->processId()).value(1), QStringLiteral("1024"));
        }

        QTRY_VERIFY_WITH_TIMEOUT(!textOf(statusOf(*m_home), "campaignId").isEmpty(), 60'000);
        QCOMPARE(m_home->runRecorder({QStringLiteral("--start")}).exitCode, 0);
        const QString recordingId = textOf(statusOf(*m_home), "recordingId");
        QVERIFY(!recordingId.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(segmentFiles(recordingId).size() >= 1, 30'000);

        // Connection after connection, none of them saying anything; a full queue is waited out.
        const QByteArray socket = QFile::encodeName(m_home->socketPath());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (int(m_flood.size()) < kFloodConnections && std::chrono::steady_clock::now() < deadline) {
            const int fd = connectIdle(socket);
            if (fd >= 0)
                m_flood.push_back(fd);
            else
                QTest::qWait(10);
        }
        QCOMPARE(int(m_flood.size()), kFloodConnections);

        // The socket is still there and answers while the flood holds what it could get.
        QVERIFY(QFileInfo::exists(m_home->socketPath()));
        QCOMPARE(textOf(statusOf(*m_home), "recordingStatus"), QStringLiteral("RECORDING"));
        // Segments go on being sealed meanwhile.
        const qsizetype before = segmentFiles(recordingId).size();
        QTRY_VERIFY_WITH_TIMEOUT(segmentFiles(recordingId).size() >= before + 3, 60'000);

        QCOMPARE(m_home->runRecorder({QStringLiteral("--stop")}).exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(statusOf(*m_home), "recordingStatus"), QStringLiteral("STOPPED"),
                                  30'000);

        // Every segment on disk is in the recording, numbered without a gap, and as long as recorded.
        const std::vector<Segment> stored = storedSegments(recordingId);
        const QStringList files = segmentFiles(recordingId);
        QVERIFY2(qsizetype(stored.size()) >= before + 3, qPrintable(QString::number(stored.size())));
        QCOMPARE(qsizetype(stored.size()), files.size());
        for (std::size_t i = 0; i < stored.size(); ++i) {
            QCOMPARE(stored[i].index, qint64(i));
            QVERIFY2(files.contains(QFileInfo(stored[i].path).fileName()), qPrintable(stored[i].path));
            QCOMPARE(QFileInfo(stored[i].path).size(), stored[i].bytes);
        }
        QVERIFY(m_home->recorder()->state() == QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(InstanceFloodTest)
#include "test_instance_flood.moc"
