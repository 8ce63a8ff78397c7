#include "platform/json.h"
#include "support/dev_service_fixture.h"
#include "support/recorder_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QUrl>

using namespace quillmarch;
using namespace quillmarch::testing;

namespace {

const QString kSourceDir = QStringLiteral(QUILLMARCH_SOURCE_DIR);
const QString kProgram = QStringLiteral(QUILLMARCH_BIN_DIR "/quillmarch-recorder");

QString installScript() {
    return kSourceDir + QStringLiteral("/scripts/install-desktop-entry");
}

QString callbackLink(const DevServiceFixture &service) {
    const auto encoded = [](const QString &value) {
        return QString::fromLatin1(QUrl::toPercentEncoding(value));
    };
    return QStringLiteral("quillmarch-recorder://auth/callback?token=%1&userId=dev-user&email=%2&baseUrl=%3")
        .arg(encoded(service.token()), encoded(QStringLiteral("dev@quillmarch.test")),
             encoded(service.apiBaseUrl()));
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// The browser's hand-off, done the way a browser does it on a desktop with no desktop environment
// running: the build is registered for the user with scripts/install-desktop-entry, and xdg-open's
// generic path finds and runs the registered handler, which passes the link to the running recorder.
class DesktopHandoffTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void xdgOpenHandsASignInLinkToTheRunningRecorder() {
        DevServiceFixture service;
        RecorderHome home(service);
        // xdg-open only looks for a handler when it believes a display is there; nothing connects to it.
        home.environment().insert(QStringLiteral("DISPLAY"), QStringLiteral(":quillmarch-test"));

        const RecorderHome::Run installed = home.run(installScript(), {QStringLiteral("--binary"), kProgram});
        QVERIFY2(installed.exitCode == 0, installed.standardError.constData());
        const QString entry = home.path() + QStringLiteral("/data/applications/quillmarch-recorder.desktop");
        QVERIFY(QFileInfo::exists(entry));
        QVERIFY(readFile(entry).contains("\nExec=" + kProgram.toUtf8() + " %u\n"));
        QVERIFY(readFile(home.path() + QStringLiteral("/config/mimeapps.list"))
                    .contains("x-scheme-handler/quillmarch-recorder=quillmarch-recorder.desktop"));

        QVERIFY(home.startRecorder());
        QVERIFY(!QFileInfo::exists(home.sessionFile()));

        const RecorderHome::Run opened = home.run(QStringLiteral("xdg-open"), {callbackLink(service)});
        // xdg-open runs the handler in the foreground: its exit means the forwarding process is gone.
        QVERIFY2(opened.exitCode == 0, opened.standardError.constData());
        // The link reached the instance that was already running. No sign-in was started from it, so the
        // callback is refused: any program could open such a link.
        QTRY_VERIFY_WITH_TIMEOUT(home.recorderOutput().contains(
                                     "Quillmarch Recorder ignored auth callback without a sign in started "
                                     "from the app\n"),
                                 30'000);
        QVERIFY(home.recorderOutput().contains(
            "Quillmarch Recorder received auth callback: "
            "quillmarch-recorder://auth/callback?token&userId&email&baseUrl\n"));
        QVERIFY(!home.recorderOutput().contains(service.token().toUtf8()));
        QVERIFY(!QFileInfo::exists(home.sessionFile()));
        // No second one took over.
        QCOMPARE(home.recorder()->state(), QProcess::Running);

        const RecorderHome::Run removed = home.run(installScript(), {QStringLiteral("--remove")});
        QCOMPARE(removed.exitCode, 0);
        QVERIFY(!QFileInfo::exists(entry));
        QVERIFY(!readFile(home.path() + QStringLiteral("/config/mimeapps.list"))
                     .contains("x-scheme-handler/quillmarch-recorder="));
    }

    // A sign-in link pasted into a terminal with no display (a recorder on a virtual display, reached over
    // ssh) is handed to the running recorder; with none running, one line says how to start one.
    void aLinkIsHandedOverWithoutADisplay() {
        DevServiceFixture service;
        RecorderHome home(service);
        QVERIFY(home.startRecorder());
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            home.environment().remove(QString::fromLatin1(name));

        const RecorderHome::Run handed = home.runRecorder({callbackLink(service)});
        QVERIFY2(handed.exitCode == 0, handed.standardError.constData());
        QTRY_VERIFY_WITH_TIMEOUT(
            home.recorderOutput().contains("Quillmarch Recorder received auth callback: "), 30'000);

        RecorderHome empty(service);
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            empty.environment().remove(QString::fromLatin1(name));
        const RecorderHome::Run alone = empty.runRecorder({callbackLink(service)});
        QCOMPARE(alone.exitCode, 1);
        QVERIFY2(alone.standardError.contains("xvfb-run -a quillmarch-recorder"),
                 alone.standardError.constData());
        QCOMPARE(alone.standardError.count('\n'), 1);
    }

    // A checkout whose path has a space is registered through a link that needs no quoting, so xdg-open
    // can still run it.
    void aProgramPathWithASpaceIsRegisteredThroughALink() {
        DevServiceFixture service;
        RecorderHome home(service);
        const QString spaced = home.path() + QStringLiteral("/my builds");
        QVERIFY(QDir().mkpath(spaced));
        QVERIFY(QFile::link(kProgram, spaced + QStringLiteral("/quillmarch-recorder")));

        const RecorderHome::Run installed = home.run(
            installScript(), {QStringLiteral("--binary"), spaced + QStringLiteral("/quillmarch-recorder")});
        QVERIFY2(installed.exitCode == 0, installed.standardError.constData());
        const QByteArray entry =
            readFile(home.path() + QStringLiteral("/data/applications/quillmarch-recorder.desktop"));
        const QString link = home.path() + QStringLiteral("/data/quillmarch-recorder/quillmarch-recorder");
        QVERIFY2(entry.contains("\nExec=" + link.toUtf8() + " %u\n"), entry.constData());
        QVERIFY(entry.contains("\nExec=" + link.toUtf8() + " --toggle-pause\n"));
        QCOMPARE(QFileInfo(link).canonicalFilePath(), QFileInfo(kProgram).canonicalFilePath());
    }
};

QTEST_GUILESS_MAIN(DesktopHandoffTest)
#include "test_desktop_handoff.moc"
