#include "platform/errors.h"
#include "platform/http_file_upload.h"
#include "support/loopback_http_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace quillmarch;
using namespace quillmarch::testing;

namespace {

// Worker threads of uploads still alive in this process, found by the name the worker gives itself.
int uploadWorkers() {
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name(tasks.filePath(task + QStringLiteral("/comm")));
        if (name.open(QIODevice::ReadOnly) && name.readAll().trimmed() == "quillmarch-put")
            ++count;
    }
    return count;
}

// Takes the body far slower than it is sent, so that a transfer is still running when the test ends it.
void readSlowly(LoopbackHttpServer::Connection &connection) {
    connection.readBody(connection.readHead(), 16 * 1024, std::chrono::milliseconds(100));
}

} // namespace

class HttpFileUploadTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_files;

    QString bigFile() {
        const QString path = m_files.filePath(QStringLiteral("big.m4a"));
        QFile file(path);
        if (!file.exists()) {
            file.open(QIODevice::WriteOnly);
            file.resize(64 * 1024 * 1024);
        }
        return path;
    }

private Q_SLOTS:
    void destroyingTheUploadEndsTheTransfer() {
        LoopbackHttpServer server(readSlowly);
        auto upload = std::make_unique<HttpFileUpload>(
            HttpFileUploadRequest{QUrl(server.url()), {}, bigFile()}, HttpFileUploadLimits{});
        QSignalSpy progress(upload.get(), &HttpFileUpload::progress);
        upload->start();
        QVERIFY(progress.wait(10'000));
        QCOMPARE(uploadWorkers(), 1);

        QElapsedTimer clock;
        clock.start();
        upload.reset();
        QVERIFY2(clock.elapsed() < 1'000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(uploadWorkers(), 0);
    }

    // Quitting stops the transfer and joins its worker before the event loop returns; the awaiting
    // coroutine, resumed later, sees a cancelled request.
    void quittingEndsTheTransfer() {
        LoopbackHttpServer server(readSlowly);
        bool progressed = false;
        bool ended = false;
        std::exception_ptr failure;
        auto upload = [&]() -> QCoro::Task<void> {
            try {
                co_await HttpFileUpload::put({QUrl(server.url()), {}, bigFile()}, {},
                                             [&](qint64, qint64) { progressed = true; });
            } catch (...) {
                failure = std::current_exception();
            }
            ended = true;
        };
        QElapsedTimer clock;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
            if (progressed && !clock.isValid()) {
                clock.start();
                QCoreApplication::quit();
            }
        });
        poll.start(10);
        QTimer giveUp;
        giveUp.setSingleShot(true);
        QObject::connect(&giveUp, &QTimer::timeout, &giveUp, &QCoreApplication::quit);
        giveUp.start(10'000);
        auto running = upload();
        QCoreApplication::exec();
        poll.stop();
        giveUp.stop();

        QVERIFY(clock.isValid());
        QVERIFY2(clock.elapsed() < 1'000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(uploadWorkers(), 0);
        QTRY_VERIFY(ended);
        QVERIFY(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const HttpRequestError &error) {
            QCOMPARE(error.kind(), HttpRequestError::Kind::Other);
            QVERIFY2(error.message().endsWith(QStringLiteral("failed: Operation canceled")),
                     qPrintable(error.message()));
        }
    }
};

QTEST_GUILESS_MAIN(HttpFileUploadTest)
#include "test_http_file_upload.moc"
