/*
 * Drives the controller's choice of input device against a scripted host, from listing and
 * choosing to what a recording is started with. Each test signs in through signedIn(), which
 * offers the devices before start-up, then refreshes the list, makes a choice and reads the
 * outcome in three places: the controller's properties, the choice file and the microphone the
 * host was given. The host's list can change between choosing and starting, and the file can be
 * damaged; in both cases a recording must still start, on the system default.
 */
#include "controllers/recorder_controller.h"
#include "platform/app_paths.h"
#include "platform/file_io.h"
#include "services/microphone_choice_store.h"
#include "support/controller_harness.h"
#include "support/coro.h"
#include "support/dev_service_fixture.h"
#include "support/stdout_capture.h"
#include "support/strange_state_files.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace quillmarch;
using namespace quillmarch::testing;

namespace {

using Devices = QList<std::pair<QString, QString>>;

// A regular file with the row's content, beside the strange files of the support library.
constexpr int kRegularFile = -1;

// The order matters. The host's first device appears as the system default in the expected labels,
// the second is the one the tests choose, and taking only the first entry of the list is how that
// second one gets unplugged.
const Devices kTwoDevices{
    {QStringLiteral("alsa_input.pci-0000_00_1f.3.analog-stereo"),
     QStringLiteral("Built-in Audio Analog Stereo")},
    {QStringLiteral("alsa_input.usb-Blue_Yeti-00.analog-stereo"), QStringLiteral("Yeti Stereo Microphone")}};

// The file lies in the support directory of the harness's data home, so a test can check, read or
// plant it from outside the controller.
QString choiceFile() {
    return applicationSupportPath(MicrophoneChoiceStore::fileName());
}

// The texts in the order the property lists them, so a comparison checks the order of the entries
// too.
QStringList labels(const RecorderController &controller) {
    QStringList texts;
    for (const QVariant &entry : controller.property("inputDevices").toList())
        texts.append(entry.toMap().value(QStringLiteral("label")).toString());
    return texts;
}

} // namespace

class MicrophoneChoiceTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<DevServiceFixture> m_service;

    // A signed-in controller with a campaign and a working recorder that offers `devices`.
    std::unique_ptr<ControllerHarness> signedIn(const Devices &devices) {
        // Devices, session and replies are set before bootstrapped(), and the start-up calls are
        // cleared after it. Tests that count host calls, such as
        // withoutAChoiceNothingIsAskedAtStart, depend on that.
        auto harness = std::make_unique<ControllerHarness>(m_service->baseUrl());
        harness->storeSession(m_service->session());
        harness->scriptWorkingRecorder();
        harness->host.offerInputDevices(devices);
        harness->bootstrapped();
        harness->host.clearCalls();
        return harness;
    }

private Q_SLOTS:
    void initTestCase() { m_service = std::make_unique<DevServiceFixture>(); }
    void cleanupTestCase() { m_service.reset(); }

    void listsAndChooses_data() {
        QTest::addColumn<QString>("choose");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("chosenLabel");
        QTest::addColumn<bool>("fileKept");
        QTest::newRow("a device") << kTwoDevices.at(1).first
                                  << QStringLiteral("Microphone: Yeti Stereo Microphone")
                                  << QStringLiteral("Yeti Stereo Microphone") << true;
        // An empty id stands for the system default. Choosing it leaves no file behind, so having
        // no file and having no choice are the same state.
        QTest::newRow("the system default")
            << QString() << QStringLiteral("Microphone: Built-in Audio Analog Stereo")
            << QStringLiteral("System default (Built-in Audio Analog Stereo)") << false;
        // An id outside the host's list ends like the default: no error, no file, and the default
        // entry marked as chosen.
        QTest::newRow("an id the host does not list")
            << QStringLiteral("alsa_input.gone") << QStringLiteral("Microphone: Built-in Audio Analog Stereo")
            << QStringLiteral("System default (Built-in Audio Analog Stereo)") << false;
    }

    void listsAndChooses() {
        QFETCH(QString, choose);
        QFETCH(QString, label);
        QFETCH(QString, chosenLabel);
        QFETCH(bool, fileKept);
        auto harness = signedIn(kTwoDevices);
        RecorderController &controller = harness->controller();
        QSignalSpy group(&controller, &RecorderController::microphonesChanged);

        await(controller.refreshInputDevicesAsync());
        // A whole refresh, with the list and the label both new, is announced by one signal.
        QCOMPARE(group.size(), 1);
        // The default comes first, with the name of the device it currently stands for in
        // brackets, followed by the host's devices in the host's order. The built-in device
        // therefore appears twice, once as the default and once by itself.
        QCOMPARE(labels(controller),
                 (QStringList{QStringLiteral("System default (Built-in Audio Analog Stereo)"),
                              QStringLiteral("Built-in Audio Analog Stereo"),
                              QStringLiteral("Yeti Stereo Microphone")}));
        QCOMPARE(controller.property("microphoneLabel").toString(),
                 QStringLiteral("Microphone: Built-in Audio Analog Stereo"));

        // A choice first, so that choosing the default or an unknown id shows what it does to one.
        if (choose.isEmpty())
            await(controller.chooseMicrophoneAsync(kTwoDevices.at(1).first));
        await(controller.chooseMicrophoneAsync(choose));
        QCOMPARE(controller.property("microphoneLabel").toString(), label);
        QCOMPARE(QFile::exists(choiceFile()), fileKept);
        QString shownChosen;
        for (const QVariant &entry : controller.property("inputDevices").toList()) {
            // The check inside fails as soon as a second entry is marked, so exactly one entry
            // carries the mark when the label compared below is found.
            if (entry.toMap().value(QStringLiteral("chosen")).toBool()) {
                QVERIFY2(shownChosen.isEmpty(), "one entry is chosen");
                shownChosen = entry.toMap().value(QStringLiteral("label")).toString();
            }
        }
        QCOMPARE(shownChosen, chosenLabel);
        QCOMPARE(controller.errorMessage(), std::nullopt);

        // The next recording takes it.
        await(controller.startRecording(CaptureMode::micOnly));
        QVERIFY(controller.activeRecording());
        // A kept file and a sent id go together: with the Yeti chosen its id goes to the host, and
        // in the other two rows the host gets none and picks its own default.
        QCOMPARE(harness->host.chosenMicrophone(), fileKept ? choose : QString());
        QCOMPARE(controller.noticeMessage(), std::nullopt);
    }

    void rememberedAcrossARestart() {
        auto harness = signedIn(kTwoDevices);
        await(harness->controller().refreshInputDevicesAsync());
        // The choice is already on disk when the awaited task ends, which is why the file can be
        // read straight away.
        await(harness->controller().chooseMicrophoneAsync(kTwoDevices.at(1).first));
        // Its own small file; the settings file is not touched.
        QFile file(choiceFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The comparison is byte for byte, so key order, the indent of two spaces and the absence
        // of a final line break are all fixed. The description is stored beside the id so that a
        // device can still be named when the host no longer lists it.
        QCOMPARE(file.readAll(),
                 QByteArray("{\n  \"deviceId\": \"alsa_input.usb-Blue_Yeti-00.analog-stereo\",\n"
                            "  \"description\": \"Yeti Stereo Microphone\"\n}"));

        // The new controller runs on the same harness, with the same data home and host. Nothing
        // of the old controller's memory is left, so the choice can only come back from storage.
        harness->destroyController();
        RecorderController &restarted = harness->bootstrapped();
        await(restarted.refreshInputDevicesAsync());
        QCOMPARE(restarted.property("chosenMicrophoneId").toString(), kTwoDevices.at(1).first);
        QCOMPARE(restarted.property("microphoneLabel").toString(),
                 QStringLiteral("Microphone: Yeti Stereo Microphone"));
        harness->host.clearCalls();
        await(restarted.startRecording(CaptureMode::micOnly));
        QCOMPARE(harness->host.chosenMicrophone(), kTwoDevices.at(1).first);
    }

    // An empty value under sent means that no microphone id reaches the host, and an empty notice
    // means that none is shown.
    void absentDeviceFallsBackWithANotice_data() {
        // How many of the two devices the host still lists when the recording starts.
        QTest::addColumn<int>("listed");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("notice");
        QTest::newRow("still there") << 2 << kTwoDevices.at(1).first << QString();
        QTest::newRow("unplugged") << 1 << QString()
                                   << QStringLiteral("The chosen microphone (Yeti Stereo Microphone) is not "
                                                     "connected, so this recording uses the system default "
                                                     "(Built-in Audio Analog Stereo).");
        // With no device listed there is no name for the default, so the sentence ends without the
        // brackets.
        QTest::newRow("no input device at all")
            << 0 << QString()
            << QStringLiteral("The chosen microphone (Yeti Stereo Microphone) is not connected, so this "
                              "recording uses the system default.");
    }

    void absentDeviceFallsBackWithANotice() {
        QFETCH(int, listed);
        QFETCH(QString, sent);
        QFETCH(QString, notice);
        auto harness = signedIn(kTwoDevices);
        RecorderController &controller = harness->controller();
        await(controller.refreshInputDevicesAsync());
        await(controller.chooseMicrophoneAsync(kTwoDevices.at(1).first));

        // The list shrinks after the choice and without a refresh, so the start itself has to find
        // out that the device is gone. mid(0, 2) keeps both devices, mid(0, 1) only the built-in
        // one, and mid(0, 0) none.
        harness->host.offerInputDevices(kTwoDevices.mid(0, listed));
        await(controller.startRecording(CaptureMode::micOnly));
        QVERIFY(controller.activeRecording());
        // A single start call shows that the missing device is noticed beforehand, and not by a
        // first attempt that fails.
        QCOMPARE(harness->host.callsTo(QStringLiteral("startRecording")).size(), 1);
        QCOMPARE(harness->host.chosenMicrophone(), sent);
        QCOMPARE(controller.property("noticeMessage").toString(), notice);
        QCOMPARE(controller.errorMessage(), std::nullopt);
        // The choice is kept for when the device comes back.
        QCOMPARE(controller.property("chosenMicrophoneId").toString(), kTwoDevices.at(1).first);
        QVERIFY(QFile::exists(choiceFile()));
    }

    void withoutAChoiceNothingIsAskedAtStart() {
        auto harness = signedIn(kTwoDevices);
        await(harness->controller().startRecording(CaptureMode::micOnly));
        QVERIFY(harness->controller().activeRecording());
        // Checking that a chosen device is still there costs a question to the host. Without a
        // choice there is nothing to check, and the start leaves the key out altogether instead of
        // sending an empty id.
        QCOMPARE(harness->host.callsTo(QStringLiteral("listInputDevices")).size(), 0);
        QVERIFY(!harness->host.callsTo(QStringLiteral("startRecording"))
                     .first()
                     .argumentMap()
                     .contains(QStringLiteral("microphoneId")));
    }

    // A damaged file, or anything at its place but a small regular file (never followed, read past a few
    // KiB or waited for): the system default records, with one printed line and no error.
    void aDamagedFileMeansTheSystemDefault_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not JSON") << kRegularFile << QByteArray("{\"deviceId\": 7");
        // The content is exactly stateFileMaxBytes long, all opening brackets, so it is the parser
        // that has to cope with the nesting and refuse it.
        QTest::newRow("nested to the limit") << kRegularFile << QByteArray(stateFileMaxBytes, '[');
        // The strange files carry a valid choice of a listed device. If one were read after all,
        // the Yeti would show up as chosen and the row would fail.
        const QByteArray good("{\"deviceId\": \"alsa_input.usb-Blue_Yeti-00.analog-stereo\", "
                              "\"description\": \"Yeti Stereo Microphone\"}");
        for (const auto &[name, kind] : kStrangeFiles)
            QTest::newRow(name) << int(kind) << good;
    }

    void aDamagedFileMeansTheSystemDefault() {
        QFETCH(int, kind);
        QFETCH(QByteArray, content);
        auto harness = signedIn(kTwoDevices);
        // The directory is created here if need be, because nothing has been chosen yet in this
        // test and the file is planted by hand.
        QVERIFY(QDir().mkpath(harness->dataHome.supportDirectory()));
        if (kind == kRegularFile) {
            QFile file(choiceFile());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
            file.close();
        } else {
            QVERIFY(makeStrangeFile(StrangeFile(kind), choiceFile(), content));
        }
        RecorderController &controller = harness->controller();
        // Capturing starts before the first refresh and lasts through the start of the recording.
        // The single line counted below thus covers both, and the warning must not be printed
        // again by the second.
        StdoutCapture output;
        await(controller.refreshInputDevicesAsync());
        QCOMPARE(controller.property("chosenMicrophoneId").toString(), QString());
        QCOMPARE(controller.property("microphoneLabel").toString(),
                 QStringLiteral("Microphone: Built-in Audio Analog Stereo"));
        QCOMPARE(controller.errorMessage(), std::nullopt);

        await(controller.startRecording(CaptureMode::micOnly));
        QVERIFY(controller.activeRecording());
        QCOMPARE(harness->host.chosenMicrophone(), QString());
        const QByteArray printed = output.text();
        QCOMPARE(printed.count('\n'), 1);
        // Only the beginning is compared, since the reason after the colon may differ from row to
        // row.
        const QByteArray line =
            "Quillmarch Recorder ignores the damaged microphone choice in " + choiceFile().toUtf8() + ": ";
        QVERIFY2(printed.startsWith(line), printed.constData());
    }
};

QTEST_GUILESS_MAIN(MicrophoneChoiceTest)
#include "test_microphone_choice.moc"
