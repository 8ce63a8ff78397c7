#include "platform/errors.h"
#include "platform/http_file_upload.h"
#include "support/coro.h"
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

// How the storage answers a PUT.
enum class Answer {
    // The whole body, then a complete answer.
    whole,
    wholeWithBody,
    // 200 after the first 64 KiB of the body; then it closes, keeps the connection idle, or reads on.
    earlyThenClose,
    earlyThenHold,
    earlyThenRead,
    // The whole body, then an answer that never ends: a body a byte at a time, header after header, or an
    // endless body as fast as the connection takes it.
    trickledBody,
    trickledHeaders,
    endlessBody,
};

void answer(Answer how, LoopbackHttpServer::Connection &connection) {
    using namespace std::chrono_literals;
    const qint64 length = connection.readHead();
    const bool early =
        how == Answer::earlyThenClose || how == Answer::earlyThenHold || how == Answer::earlyThenRead;
    connection.readBody(early ? 64 * 1024 : length);
    switch (how) {
    case Answer::whole:
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        break;
    case Answer::wholeWithBody:
        connection.write("HTTP/1.1 201 Created\r\nContent-Length: 2048\r\n\r\n" + QByteArray(2048, 'x'));
        break;
    case Answer::earlyThenClose:
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        break;
    case Answer::earlyThenHold:
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        connection.hold();
        break;
    case Answer::earlyThenRead:
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        connection.readBody(length);
        break;
    case Answer::trickledBody:
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
        connection.trickle("x", 50ms, 2'000);
        break;
    case Answer::trickledHeaders:
        connection.write("HTTP/1.1 200 OK\r\n");
        connection.trickle("X-Padding: x\r\n", 50ms, 2'000);
        break;
    case Answer::endlessBody:
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n");
        connection.trickle(QByteArray(64 * 1024, 'x'), 0ms, 1'000'000);
        break;
    }
}

} // namespace

Q_DECLARE_METATYPE(Answer)
Q_DECLARE_METATYPE(quillmarch::HttpRequestError::Kind)

class HttpFileUploadTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_files;

    QString bigFile(qint64 size = 64 * 1024 * 1024) {
        const QString path = m_files.filePath(QStringLiteral("big-%1.m4a").arg(size));
        QFile file(path);
        if (!file.exists()) {
            file.open(QIODevice::WriteOnly);
            file.resize(size);
        }
        return path;
    }

private Q_SLOTS:
    // A PUT succeeds only when the storage answered 2xx after the whole body left, and an answer that does
    // not end gives up within the inactivity limit (1 s here) instead of holding the queue.
    void answers_data() {
        QTest::addColumn<Answer>("how");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<HttpRequestError::Kind>("kind");
        QTest::addColumn<QString>("message");
        using Kind = HttpRequestError::Kind;
        const QString early = QStringLiteral("answered before the whole file was sent (");
        const QString endless = QStringLiteral("receive time-out: the answer did not end within 1000 ms");
        QTest::newRow("200 after the whole body") << Answer::whole << true << Kind::Other << QString();
        QTest::newRow("201 with a body") << Answer::wholeWithBody << true << Kind::Other << QString();
        QTest::newRow("200 early, then closes") << Answer::earlyThenClose << false << Kind::Other << early;
        QTest::newRow("200 early, then idle") << Answer::earlyThenHold << false << Kind::Other << early;
        QTest::newRow("200 early, then reads on") << Answer::earlyThenRead << false << Kind::Other << early;
        QTest::newRow("body trickles") << Answer::trickledBody << false << Kind::ReceiveTimeout << endless;
        QTest::newRow("headers trickle")
            << Answer::trickledHeaders << false << Kind::ReceiveTimeout << endless;
        QTest::newRow("endless body") << Answer::endlessBody << false << Kind::ReceiveTimeout << endless;
    }

    void answers() {
        QFETCH(Answer, how);
        QFETCH(bool, succeeds);
        QFETCH(HttpRequestError::Kind, kind);
        QFETCH(QString, message);
        const bool early =
            how == Answer::earlyThenClose || how == Answer::earlyThenHold || how == Answer::earlyThenRead;
        // Larger than what the loopback connection's buffers hold, so that an early answer comes while most
        // of the body has not left yet.
        const qint64 size = 32 * 1024 * 1024;
        LoopbackHttpServer server(
            [how](LoopbackHttpServer::Connection &connection) { answer(how, connection); });
        qint64 lastSent = -1;
        const std::exception_ptr failure = awaitFailure(HttpFileUpload::put(
            {QUrl(server.url()), {}, bigFile(size)},
            {.inactivity = std::chrono::milliseconds(1'000), .slowestUplinkBytesPerSecond = 1'000'000'000},
            [&](qint64 sent, qint64) { lastSent = sent; }));
        if (succeeds) {
            QVERIFY(!failure);
            QCOMPARE(lastSent, size);
            return;
        }
        QVERIFY(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const HttpRequestError &error) {
            QCOMPARE(error.statusCode(), std::nullopt);
            // A server that closes with body bytes unread resets the connection, and the reset may reach
            // the client before the answer does: a closed connection, which fails the upload as well.
            if (how == Answer::earlyThenClose && error.kind() == HttpRequestError::Kind::ConnectionFailure) {
                QVERIFY2(error.message().endsWith(QStringLiteral("failed: Connection closed")),
                         qPrintable(error.message()));
            } else {
                QCOMPARE(error.kind(), kind);
                QVERIFY2(error.message().contains(message), qPrintable(error.message()));
                if (early) {
                    QVERIFY2(error.message().endsWith(QStringLiteral(" of %1 bytes)").arg(size)),
                             qPrintable(error.message()));
                }
            }
        } catch (const std::exception &other) {
            QFAIL(other.what());
        }
        QCOMPARE(uploadWorkers(), 0);
    }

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
