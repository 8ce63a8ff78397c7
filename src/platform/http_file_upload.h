#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace quillmarch {

// When a PUT gives up for want of progress.
struct HttpFileUploadLimits {
    // How long connecting, sending or waiting for the answer may go without any progress.
    std::chrono::milliseconds inactivity{60'000};
    // The slowest uplink the end of an upload is waited out for. Once the body's last byte is in the kernel,
    // the socket's send buffer still has to cross the link before the server can answer; the answer is
    // awaited that long on top of `inactivity`. 16 000 bytes a second is 128 kbit/s.
    qint64 slowestUplinkBytesPerSecond = 16'000;
};

struct HttpFileUploadRequest {
    QUrl url;
    // Sent in this order, after Host; nothing else of the client's own but what HTTP/1.1 needs.
    QList<std::pair<QByteArray, QByteArray>> headers;
    QString filePath;
};

// Called on the caller's thread, a few times a second, as the body leaves: bytes handed to the network
// so far and the file's size.
using HttpUploadProgress = std::function<void(qint64 sent, qint64 total)>;

// One HTTP/1.1 PUT whose body is a local file, sent by libcurl on a worker thread of its own, so that a
// busy event loop cannot slow it and the bytes never pass through the caller's thread. The caller's
// thread only receives progress and the end.
//
// The worker ends with the object: destroying it, stop(), or the application quitting stops the transfer
// at once and joins the worker.
class HttpFileUpload : public QObject {
    Q_OBJECT

public:
    // Sets libcurl up for the process. Runs once, whoever calls it first; the entry point calls it at
    // start-up, before any other thread exists.
    static void initializeLibrary();

    // Opens the file; a missing or unreadable one throws FileSystemError before anything is sent.
    // Headers that could end their line early throw HttpRequestError (other).
    HttpFileUpload(HttpFileUploadRequest request, HttpFileUploadLimits limits);
    ~HttpFileUpload() override;
    HttpFileUpload(const HttpFileUpload &) = delete;
    HttpFileUpload &operator=(const HttpFileUpload &) = delete;

    qint64 size() const { return m_size; }

    // Starts the worker; finished() follows on this object's thread.
    void start();
    // Ends the transfer now and joins the worker; finished() then reports it as cancelled.
    void stop();

    // After finished(): rethrows how the transfer failed (HttpRequestError, or FileSystemError when the
    // file could not be read to its end); returns when it succeeded.
    void rethrowFailure() const;

    // PUT of the file, awaited: starts an upload, reports its progress and fails as rethrowFailure() does.
    static QCoro::Task<void> put(HttpFileUploadRequest request, HttpFileUploadLimits limits,
                                 HttpUploadProgress onProgress = {});

Q_SIGNALS:
    void progress(qint64 sent, qint64 total);
    void finished();

private:
    struct Outcome;
    struct Transfer;

    void run();
    void reportProgress(qint64 sent);
    void finishOnOwnThread();

    HttpFileUploadRequest m_request;
    HttpFileUploadLimits m_limits;
    int m_file = -1;
    qint64 m_size = 0;
    CURLM *m_multi = nullptr;
    std::atomic<bool> m_stopRequested{false};
    std::thread m_worker;
    // The worker's; libcurl's callbacks may still close the socket while the multi handle is cleaned up.
    std::unique_ptr<Transfer> m_transfer;
    // Written by the worker before it hands the end over, read on this object's thread after the join.
    std::unique_ptr<Outcome> m_outcome;
    std::exception_ptr m_failure;
    bool m_finished = false;
};

} // namespace quillmarch
