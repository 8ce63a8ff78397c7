#include "host_test_support.h"
#include "linux_host/recorder_channel.h"
#include "platform/instant.h"
#include "platform/json.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace quillmarch;
using namespace quillmarch::testing;
using namespace quillmarch::linux_host;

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

        // At the next start the host finalises that open segment: what reads is kept, digested and
        // described like a sealed segment; the unreadable fragment at its end is cut off.
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        const qint64 nextIndex = last.value(QStringLiteral("index")).toLongLong() + 1;
        const QVariantList recovered = recover(messenger, QStringLiteral("rec-killed"), nextIndex).toList();
        QCOMPARE(recovered.size(), 1);
        const QVariantMap tail = recovered.first().toMap();
        QCOMPARE(tail.value(QStringLiteral("type")).toString(), QStringLiteral("segment_sealed"));
        QCOMPARE(tail.value(QStringLiteral("index")).toLongLong(), nextIndex);
        QCOMPARE(tail.value(QStringLiteral("path")).toString(), open);
        QCOMPARE(tail.value(QStringLiteral("byteLength")).toLongLong(), QFileInfo(open).size());
        QCOMPARE(tail.value(QStringLiteral("sha256")).toString(), fileSha256(open));
        const AudioContents finalised = readAudio(open);
        QVERIFY(finalised.readable);
        QVERIFY(finalised.frames == audio.frames);
        QVERIFY(std::abs(tail.value(QStringLiteral("durationMs")).toDouble() - finalised.decodedMs()) <=
                22.0);
        // It ends with an index: no fragment data without one is left.
        const QStringList boxes = topLevelBoxes(open);
        QVERIFY2(!boxes.isEmpty() &&
                     (boxes.last() == QLatin1String("moof") || boxes.last() == QLatin1String("moov")),
                 qPrintable(boxes.join(QLatin1Char(' '))));
        // Sealed segments before it are left alone, and asking again finds nothing new past it.
        for (const QVariantMap &segment : sealed)
            QCOMPARE(fileSha256(segment.value(QStringLiteral("path")).toString()),
                     segment.value(QStringLiteral("sha256")).toString());
        QCOMPARE(recover(messenger, QStringLiteral("rec-killed"), nextIndex + 1).toList(), QVariantList());
    }

    // A file with nothing readable in it is removed, and the recording's folder with it when that empties
    // it; a folder that does not exist recovers nothing; the id must be a plain identifier.
    void unreadableLeftoversAreRemoved() {
        QTemporaryDir dataHome;
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome.path()));
        HostMessenger messenger;
        RecorderChannel channel(messenger);
        const QString folder =
            dataHome.filePath(QStringLiteral("Quillmarch/Quillmarch Recorder/recordings/rec-empty"));
        QVERIFY(QDir().mkpath(folder));
        for (const QString &name :
             {QStringLiteral("segment-00000.m4a"), QStringLiteral("segment-00001.m4a")}) {
            QFile file(QDir(folder).filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            // A header that promises more than was ever written.
            file.write(QByteArray::fromHex("0000002066747970") + QByteArray(10, 'x'));
        }
        QCOMPARE(recover(messenger, QStringLiteral("rec-empty"), 0).toList(), QVariantList());
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(recover(messenger, QStringLiteral("rec-none"), 0).toList(), QVariantList());
        QCOMPARE(hostErrorCode(messenger, QString::fromLatin1(recorderChannelName),
                               QStringLiteral("recoverUnsealedSegments"),
                               QVariantMap{{QStringLiteral("recordingId"), QStringLiteral("../elsewhere")},
                                           {QStringLiteral("fromIndex"), 0}}),
                 QStringLiteral("INVALID_ARGUMENT"));
    }

private:
    static QVariant recover(HostMessenger &messenger, const QString &recordingId, qint64 fromIndex) {
        return callHost(messenger, QString::fromLatin1(recorderChannelName),
                        QStringLiteral("recoverUnsealedSegments"),
                        QVariantMap{{QStringLiteral("recordingId"), recordingId},
                                    {QStringLiteral("fromIndex"), fromIndex}});
    }
};

QTEST_GUILESS_MAIN(LinuxCrashSafetyTest)
#include "test_linux_crash_safety.moc"
