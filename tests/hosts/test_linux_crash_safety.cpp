#include "host_test_support.h"
#include "platform/instant.h"
#include "platform/json.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace quillmarch;
using namespace quillmarch::testing;

class LinuxCrashSafetyTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The recorder runs in a child process that is killed outright (no chance to finish anything) in the
    // middle of its second segment.
    void aKilledRecorderLeavesSealedSegmentsPlayableAndTheOpenOneReadable() {
        QTemporaryDir dataHome;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome.path());
        environment.insert(QStringLiteral("QUILLMARCH_MIC_SOURCE"), QStringLiteral("test-tone"));
        environment.insert(QStringLiteral("QUILLMARCH_SEGMENT_SECONDS"), QStringLiteral("3"));
        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(QStringLiteral(QUILLMARCH_BIN_DIR "/quillmarch-host-harness"),
                    {QStringLiteral("record"), QStringLiteral("rec-killed")});
        QVERIFY(child.waitForStarted());

        QList<QVariantMap> sealed;
        QByteArray pending;
        const auto readEvents = [&] {
            pending += child.readAllStandardOutput();
            while (pending.contains('\n')) {
                const qsizetype end = pending.indexOf('\n');
                const QVariantMap event = jsonToVariant(parseJson(pending.left(end))).toMap();
                pending.remove(0, end + 1);
                if (event.value(QStringLiteral("type")) == QLatin1String("segment_sealed"))
                    sealed.append(event);
            }
            return !sealed.isEmpty();
        };
        QVERIFY(QTest::qWaitFor(readEvents, 20000));
        QTest::qWait(2500);
        readEvents();
        const Instant killedAt =
            std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
        child.kill();
        QVERIFY(child.waitForFinished());
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        // Every sealed segment is complete and exactly as announced.
        for (const QVariantMap &segment : sealed) {
            const QString path = segment.value(QStringLiteral("path")).toString();
            QCOMPARE(fileSha256(path), segment.value(QStringLiteral("sha256")).toString());
            const AudioContents audio = readAudio(path);
            QVERIFY(audio.readable);
            QVERIFY(std::abs(audio.decodedMs() - segment.value(QStringLiteral("durationMs")).toDouble()) <=
                    22.0);
        }

        // The segment being written at the kill reads back up to about a second before it.
        const QVariantMap last = sealed.last();
        const QString open = QFileInfo(last.value(QStringLiteral("path")).toString())
                                 .dir()
                                 .filePath(QStringLiteral("segment-%1.m4a")
                                               .arg(last.value(QStringLiteral("index")).toLongLong() + 1, 5,
                                                    10, QLatin1Char('0')));
        QVERIFY(QFileInfo::exists(open));
        const AudioContents audio = readAudio(open);
        QVERIFY(audio.readable);
        const double elapsedMs =
            double((killedAt - parseInstant(last.value(QStringLiteral("sealedAt")).toString())).count()) /
            1000.0;
        // About a second: the fragment being filled, plus what a busy machine still had in the encoder.
        QVERIFY2(audio.decodedMs() >= elapsedMs - 2000.0 && audio.decodedMs() <= elapsedMs + 200.0,
                 qPrintable(QStringLiteral("read %1 ms of %2 ms").arg(audio.decodedMs()).arg(elapsedMs)));
    }
};

QTEST_GUILESS_MAIN(LinuxCrashSafetyTest)
#include "test_linux_crash_safety.moc"
