#include "linux_host/url_opener.h"

#include "linux_host/next_emission.h"
#include "platform/errors.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>

namespace quillmarch::linux_host {

namespace {

PlatformError cannotOpen(const QUrl &url) {
    return PlatformError(
        QStringLiteral("OPEN_URL_FAILED"),
        QStringLiteral("No application could open %1.")
            .arg(url.toDisplayString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)));
}

} // namespace

QCoro::Task<void> openWithDesktop(QUrl url, std::chrono::milliseconds settle) {
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        if (!QDesktopServices::openUrl(url))
            throw cannotOpen(url);
        co_return;
    }
    // Owned by the application, so that a browser xdg-open keeps in the foreground outlives this call.
    QPointer process = new QProcess(QCoreApplication::instance());
    process->setProgram(opener);
    process->setArguments({url.toString(QUrl::FullyEncoded)});
    process->setStandardOutputFile(QProcess::nullDevice());
    // Its own reason ("no method available ...") goes straight to the console; a browser it keeps in the
    // foreground may write for hours, which must not pile up in this process.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start();
    if (!process->waitForStarted()) {
        process->deleteLater();
        throw cannotOpen(url);
    }
    co_await NextEmission(process.data(), &QProcess::finished, settle);
    if (!process)
        co_return;
    if (process->state() != QProcess::NotRunning) {
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        co_return;
    }
    process->deleteLater();
    if (process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0)
        co_return;
    throw cannotOpen(url);
}

} // namespace quillmarch::linux_host
