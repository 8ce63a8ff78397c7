/*
 * Checks how a single running instance owns a Unix socket in a private runtime folder and receives
 * launch links from later processes. The tests claim the socket in this process, then either start
 * a helper process that hands over a link or connect raw sockets to strain the listener. The
 * listening side is served by this process's event loop, so checks that need its answer must wait
 * with that loop turning, not with a blocking call.
 */
#include "host_test_support.h"
#include "linux_host/app_channel.h"
#include "linux_host/linux_host.h"
#include "linux_host/single_instance.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace quillmarch;
using namespace quillmarch::linux_host;
using namespace quillmarch::testing;

namespace {

// Short, so that the socket path stays well inside the limit of a Unix socket address.
QString shortTemporaryBase() {
    // QTemporaryDir replaces the X's with random characters, so two folders made from this
    // template differ.
    return QDir::tempPath() + QStringLiteral("/qmr-XXXXXX");
}

// Gives the helper's exit code, or -1 if it did not start, was still running after 20 seconds or
// crashed. The tests expect 0 for a link handed over and 3 for no instance found, so -1 cannot
// pass for either.
int runHandOff(const QString &runtimeDirectory, const QString &link) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDirectory);
    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(QStringLiteral(QUILLMARCH_BIN_DIR "/quillmarch-host-harness"),
                 {QStringLiteral("hand-off"), link});
    // The running instance answers from this event loop, so wait without blocking it.
    if (!second.waitForStarted() ||
        !QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 20000))
        return -1;
    // The exit code means something only after a normal exit; a crash must not be read as one.
    return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
}

// Idle connections to the socket at `path`, up to `count` or until no descriptor or queue place is left.
std::vector<int> connectIdle(const QString &path, int count) {
    const QByteArray native = QFile::encodeName(path);
    std::vector<int> clients;
    for (int i = 0; i < count; ++i) {
        // Non-blocking, because connecting to a Unix socket whose queue is full would otherwise
        // wait for an accept that this same thread has to make.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, native.constData(), sizeof(address.sun_path));
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
            ::close(fd);
            // This descriptor never connected, so it is closed and left out; the caller sees the
            // shortfall in the size of the result.
            break;
        }
        clients.push_back(fd);
    }
    return clients;
}

// A second process handing a launch link to the instance listening in `runtimeDirectory`: 0 once it did.
int runtimeHandOffWhileAlive(const QString &runtimeDirectory) {
    return runHandOff(runtimeDirectory, QStringLiteral("quillmarch-recorder://launch"));
}

// Clients whose connection the other side has closed.
int closedByPeer(const std::vector<int> &clients) {
    int closed = 0;
    for (const int fd : clients) {
        char byte = 0;
        const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // A result of 0 is the end of the stream, so the peer has closed. EAGAIN means open with
        // nothing to read, which also holds for a connection still queued. Peeking leaves data in
        // place, so the count can be repeated while polling.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            ++closed;
    }
    return closed;
}

void closeAll(std::vector<int> &clients) {
    for (const int fd : clients)
        ::close(fd);
    // Emptied so that a second call cannot close descriptor numbers that have since been reused.
    clients.clear();
}

int openDescriptors() {
    // The entries are links, and those of sockets and pipes point to no real path; QDir lists such
    // links only with the System filter.
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

mode_t modeOf(const QString &path) {
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    // Keeps the permission bits and drops the file type. The lstat above describes a link itself,
    // not its target.
    return info.st_mode & 0777;
}

} // namespace

// Each test works in temporary runtime folders of its own, so it meets neither another test's
// socket nor that of a recorder the user is running.
class SingleInstanceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aSecondProcessHandsItsLinkToTheFirstAndExitsZero() {
        QTemporaryDir runtime(shortTemporaryBase());
        const QString link =
            QStringLiteral("quillmarch-recorder://auth/callback?token=secret-token&state=s1");
        // The subfolder must be the one the helper derives from XDG_RUNTIME_DIR, or it would find
        // nobody and exit with 3. Declared before the host, which keeps a pointer to it, so it is
        // destroyed after the host.
        SingleInstance first(QDir(runtime.path()).filePath(QStringLiteral("quillmarch-recorder")));
        QCOMPARE(first.claim(QString()), SingleInstance::Claim::Primary);
        HostMessenger messenger;
        LinuxHost host(messenger, {QStringLiteral("quillmarch-recorder")}, &first);
        host.registerAppChannel();
        EventLog links(messenger, QString::fromLatin1(appEventChannelName));
        // The system has started and asked for the launch link: later links arrive as events.
        QCOMPARE(callHost(messenger, QString::fromLatin1(appChannelName),
                          QStringLiteral("consumePendingAuthCallback")),
                 QVariant());

        QCOMPARE(runHandOff(runtime.path(), link), 0);
        // The helper's exit and the event are separate steps, so the event gets its own wait.
        QTRY_COMPARE_WITH_TIMEOUT(links.events().size(), 1, 5000);
        QCOMPARE(links.events().first(), (QVariantMap{{QStringLiteral("url"), link}}));
    }

    void withoutARunningInstanceTheProcessWouldBeTheFirst() {
        QTemporaryDir runtime(shortTemporaryBase());
        QCOMPARE(runHandOff(runtime.path(), QStringLiteral("quillmarch-recorder://launch")), 3);
    }

    void aStaleSocketIsCleanedUp() {
        QTemporaryDir runtime(shortTemporaryBase());
        const QString directory = QDir(runtime.path()).filePath(QStringLiteral("quillmarch-recorder"));
        QVERIFY(QDir().mkpath(directory));
        ::chmod(QFile::encodeName(directory).constData(), 0700);
        // What a crashed instance leaves: a socket file with nobody listening on it.
        SingleInstance probe(directory);
        // The probe never claims anything; it only tells where the socket file belongs.
        const QByteArray path = QFile::encodeName(probe.socketPath());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, path.constData(), sizeof(address.sun_path));
        // Binding creates the file, and closing the descriptor does not remove it. Without a
        // listen call, connections to it are refused.
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        ::close(fd);
        QVERIFY(QFileInfo::exists(probe.socketPath()));

        SingleInstance next(directory);
        QCOMPARE(next.claim(QStringLiteral("quillmarch-recorder://launch")), SingleInstance::Claim::Primary);
        QVERIFY(next.isListening());
    }

    void separateRuntimeDirectoriesNeverMeet() {
        QTemporaryDir one(shortTemporaryBase());
        QTemporaryDir two(shortTemporaryBase());
        SingleInstance first(QDir(one.path()).filePath(QStringLiteral("quillmarch-recorder")));
        SingleInstance second(QDir(two.path()).filePath(QStringLiteral("quillmarch-recorder")));
        QCOMPARE(first.claim(QString()), SingleInstance::Claim::Primary);
        QCOMPARE(second.claim(QString()), SingleInstance::Claim::Primary);
    }

    void theSocketFolderIsPrivateToTheUser() {
        QTemporaryDir runtime(shortTemporaryBase());
        const QString directory = QDir(runtime.path()).filePath(QStringLiteral("quillmarch-recorder"));
        QVERIFY(QDir().mkpath(directory));
        ::chmod(QFile::encodeName(directory).constData(), 0755);
        SingleInstance instance(directory);
        QCOMPARE(instance.claim(QString()), SingleInstance::Claim::Primary);
        QCOMPARE(modeOf(directory), mode_t(0700));
        // Only group and other bits must be clear; the owner's bits are left open.
        QCOMPARE(modeOf(instance.socketPath()) & 0077, mode_t(0));
    }

    void aFolderThatIsNotADirectoryOfThisUserIsNotUsed() {
        QTemporaryDir runtime(shortTemporaryBase());
        const QString target = QDir(runtime.path()).filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(target));
        const QString directory = QDir(runtime.path()).filePath(QStringLiteral("quillmarch-recorder"));
        // The target is a real folder of the same user, so the link alone is what makes the claim
        // fail.
        QVERIFY(QFile::link(target, directory));
        SingleInstance instance(directory);
        QCOMPARE(instance.claim(QString()), SingleInstance::Claim::Unavailable);
    }

    // Idle connections beyond the bound push out the oldest ones; the socket keeps working.
    void idleConnectionsAreBounded() {
        QTemporaryDir runtime(shortTemporaryBase());
        SingleInstance instance(QDir(runtime.path()).filePath(QStringLiteral("quillmarch-recorder")));
        QCOMPARE(instance.claim(QString()), SingleInstance::Claim::Primary);
        constexpr int kClients = SingleInstance::maxIdleClients + 20;
        std::vector<int> clients = connectIdle(instance.socketPath(), kClients);
        // The event loop has not run since the claim, so all these connections must fit in the
        // listen queue at once.
        QCOMPARE(int(clients.size()), kClients);
        // Waiting lets the instance accept them; with 20 more than the bound, exactly 20 must end
        // up closed.
        QTRY_COMPARE_WITH_TIMEOUT(closedByPeer(clients), kClients - SingleInstance::maxIdleClients, 5000);
        QCOMPARE(instance.idleClients(), SingleInstance::maxIdleClients);
        QCOMPARE(runtimeHandOffWhileAlive(runtime.path()), 0);
        closeAll(clients);
    }

    // With every descriptor of the process taken, waiting connections are turned away, but the socket stays
    // open and in place, and answers again once descriptors are free.
    void runningOutOfDescriptorsKeepsTheSocket() {
        QTemporaryDir runtime(shortTemporaryBase());
        SingleInstance instance(QDir(runtime.path()).filePath(QStringLiteral("quillmarch-recorder")));
        QCOMPARE(instance.claim(QString()), SingleInstance::Claim::Primary);

        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit low = saved;
        // Only the soft limit drops, so it can be raised again without privileges. With 20
        // descriptors open the limit becomes 32, leaving about 12 for the clients.
        low.rlim_cur = rlim_t(openDescriptors() + 12);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
        // The clients take every descriptor left before the instance has taken a single connection.
        std::vector<int> clients = connectIdle(instance.socketPath(), 64);
        const bool exhausted = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) < 0 && errno == EMFILE;
        QVERIFY(clients.size() >= 8);
        // The clients' own ends stay open until closeAll, so the process remains short of
        // descriptors while the instance turns them away.
        QTRY_COMPARE_WITH_TIMEOUT(closedByPeer(clients), int(clients.size()), 5000);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        // Tested from the value saved under the low limit, since a new attempt would now succeed.
        QVERIFY(exhausted);
        closeAll(clients);

        QVERIFY(instance.isListening());
        QVERIFY(QFileInfo::exists(instance.socketPath()));
        // Needs the restored limit and the closed clients, as starting a process takes descriptors
        // too.
        QCOMPARE(runtimeHandOffWhileAlive(runtime.path()), 0);
    }

    void releaseAndReclaim() {
        QTemporaryDir runtime(shortTemporaryBase());
        SingleInstance instance(QDir(runtime.path()).filePath(QStringLiteral("quillmarch-recorder")));
        QCOMPARE(instance.claim(QString()), SingleInstance::Claim::Primary);
        instance.release();
        QVERIFY(!instance.isListening());
        // Releasing must also remove the socket file; reclaiming then has to create it anew on the
        // same object.
        QVERIFY(!QFileInfo::exists(instance.socketPath()));
        QVERIFY(instance.reclaim());
        QVERIFY(instance.isListening());
    }
};

// Runs with a QCoreApplication: the sockets need an event loop, but no display is required.
QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "test_single_instance.moc"
