#include "host_test_support.h"
#include "linux_host/recorder_channel.h"
#include "support/temporary_data_home.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <memory>

using namespace quillmarch;
using namespace quillmarch::linux_host;
using namespace quillmarch::testing;

namespace {
const QString recorder = QString::fromLatin1(recorderChannelName);
constexpr double aacFrameMs = 1024.0 * 1000.0 / 48000.0;
} // namespace

class LinuxAssemblyTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TemporaryDataHome> m_home;
    std::unique_ptr<HostMessenger> m_messenger;
    std::unique_ptr<RecorderChannel> m_channel;
    QStringList m_segments;
    QList<AudioContents> m_contents;

    void assemble(const QStringList &segments, const QString &output) {
        callHost(
            *m_messenger, recorder, QStringLiteral("assembleRecording"),
            QVariantMap{{QStringLiteral("segmentPaths"), segments}, {QStringLiteral("outputPath"), output}});
    }

    QString outputPath(const QString &name) const {
        return QFileInfo(m_segments.first()).dir().filePath(name);
    }

private Q_SLOTS:
    // One real recording of about three seconds in one-second segments, shared by the cases.
    void initTestCase() {
        qputenv("QUILLMARCH_MIC_SOURCE", "test-tone");
        qputenv("QUILLMARCH_SEGMENT_SECONDS", "1");
        m_home = std::make_unique<TemporaryDataHome>();
        m_messenger = std::make_unique<HostMessenger>();
        m_channel = std::make_unique<RecorderChannel>(*m_messenger);
        EventLog log(*m_messenger, QString::fromLatin1(recorderEventChannelName));
        callHost(*m_messenger, recorder, QStringLiteral("startRecording"),
                 QVariantMap{{QStringLiteral("recordingId"), QStringLiteral("rec-join")},
                             {QStringLiteral("captureMode"), QStringLiteral("MIC_ONLY")}});
        QTest::qWait(3200);
        callHost(*m_messenger, recorder, QStringLiteral("stopRecording"));
        QVERIFY(log.waitFor(QStringLiteral("stopped"), 10000));
        for (const QVariantMap &segment : log.ofType(QStringLiteral("segment_sealed")))
            m_segments.append(segment.value(QStringLiteral("path")).toString());
        QVERIFY(m_segments.size() >= 3);
        for (const QString &segment : m_segments) {
            m_contents.append(readAudio(segment));
            QVERIFY(m_contents.last().readable);
        }
    }

    void cleanupTestCase() {
        m_channel.reset();
        m_messenger.reset();
        m_home.reset();
    }

    void joinsTheGivenSegmentsInTheGivenOrderWithoutReencoding_data() {
        QTest::addColumn<QList<int>>("order");
        QTest::newRow("recorded order") << QList<int>{0, 1, 2};
        QTest::newRow("another order") << QList<int>{2, 0};
        QTest::newRow("one segment") << QList<int>{1};
    }

    void joinsTheGivenSegmentsInTheGivenOrderWithoutReencoding() {
        QFETCH(QList<int>, order);
        QStringList segments;
        QList<QByteArray> expectedFrames;
        double expectedMs = 0;
        for (int index : order) {
            segments.append(m_segments.at(index));
            expectedFrames += m_contents.at(index).frames;
            expectedMs += double(m_contents.at(index).declaredDurationMs);
        }
        const QString output = outputPath(QStringLiteral("assembled.m4a"));
        QFile::remove(output);
        assemble(segments, output);

        const AudioContents joined = readAudio(output);
        QVERIFY(joined.readable);
        QCOMPARE(joined.codec, QStringLiteral("audio/mpeg"));
        QCOMPARE(joined.sampleRate, 48000);
        QCOMPARE(joined.channels, 1);
        // The very same AAC frames, in the given order: nothing was encoded again.
        QCOMPARE(joined.frames.size(), expectedFrames.size());
        QVERIFY(joined.frames == expectedFrames);
        // Its duration is the sum of the segments' durations, within one AAC frame.
        QVERIFY2(std::abs(double(joined.declaredDurationMs) - expectedMs) <= aacFrameMs,
                 qPrintable(QStringLiteral("%1 vs %2").arg(joined.declaredDurationMs).arg(expectedMs)));
        // Fast start: the index comes before the audio.
        const QStringList boxes = topLevelBoxes(output);
        QVERIFY2(boxes.indexOf(QStringLiteral("moov")) >= 0 &&
                     boxes.indexOf(QStringLiteral("moov")) < boxes.indexOf(QStringLiteral("mdat")),
                 qPrintable(boxes.join(QLatin1Char(' '))));
        // No scratch files are left beside it.
        QCOMPARE(QFileInfo(output).dir().entryList({QStringLiteral(".*")}, QDir::Files | QDir::Hidden),
                 QStringList());
    }

    // A join killed part-way, in an earlier process, left its hidden output and scratch file behind.
    void theNextJoinRemovesWhatAKilledJoinLeftBehind() {
        const QString output = outputPath(QStringLiteral("assembled.m4a"));
        const QDir folder = QFileInfo(output).dir();
        const QStringList stale{QStringLiteral(".assembled.m4a.99999.partial"),
                                QStringLiteral(".assembled.m4a.99999.moov")};
        const QString unrelated = folder.filePath(QStringLiteral(".assembled.m4a.notes"));
        for (const QString &name : stale + QStringList{QStringLiteral(".assembled.m4a.notes")}) {
            QFile file(folder.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("half a join");
        }
        assemble({m_segments.at(0)}, output);
        for (const QString &name : stale)
            QVERIFY2(!folder.exists(name), qPrintable(name));
        QVERIFY(QFile::remove(unrelated));
    }

    void aMissingOrUnreadableSegmentFailsNamingIt_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("contents");
        QTest::newRow("missing") << QStringLiteral("segment-00042.m4a") << QByteArray();
        QTest::newRow("not audio") << QStringLiteral("segment-00043.m4a")
                                   << QByteArray("this is not an MP4 file at all");
    }

    void aMissingOrUnreadableSegmentFailsNamingIt() {
        QFETCH(QString, name);
        QFETCH(QByteArray, contents);
        const QString broken = outputPath(name);
        if (!contents.isNull()) {
            QFile file(broken);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(contents);
        }
        const QString output = outputPath(QStringLiteral("broken.m4a"));
        QString message;
        const QString code =
            hostErrorCode(*m_messenger, recorder, QStringLiteral("assembleRecording"),
                          QVariantMap{{QStringLiteral("segmentPaths"), QStringList{m_segments.at(0), broken}},
                                      {QStringLiteral("outputPath"), output}},
                          &message);
        QFile::remove(broken);
        QCOMPARE(code, QStringLiteral("SEGMENT_UNREADABLE"));
        QVERIFY2(message.contains(broken), qPrintable(message));
        QVERIFY(!QFileInfo::exists(output));
    }

    void nothingToJoinIsRefused() {
        QCOMPARE(hostErrorCode(
                     *m_messenger, recorder, QStringLiteral("assembleRecording"),
                     QVariantMap{{QStringLiteral("segmentPaths"), QStringList{}},
                                 {QStringLiteral("outputPath"), outputPath(QStringLiteral("empty.m4a"))}}),
                 QStringLiteral("INVALID_ARGUMENT"));
    }
};

QTEST_GUILESS_MAIN(LinuxAssemblyTest)
#include "test_linux_assembly.moc"
