/*
 * Makes a finished segment durable, digests it and reports it as an event. sealFile() does the
 * blocking work on one file. SegmentSealer keeps seal requests and ready-made events in one queue,
 * and process() takes them one at a time: it awaits sealFile() on m_worker, then sends the result,
 * so events leave in the order they were handed in. m_processing admits a single loop, while
 * m_handedIn and m_handled let drained() tell when earlier items are done. This state has no lock,
 * so the calls belong on one thread.
 */
#include "linux_host/segment_sealer.h"

#include "linux_host/media_probe.h"
#include "linux_host/next_emission.h"
#include "linux_host/recorder_events.h"
#include "platform/errors.h"
#include "platform/host_messenger.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace quillmarch::linux_host {

namespace {

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

struct DigestContext {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

QString systemReason() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

// Leaves durationMs unassigned when not asked to measure; process() tells that apart from 0, which
// means measured with nothing readable.
SealedFile sealFile(const QString &path, bool measureDuration) {
    const QByteArray native = QFile::encodeName(path);
    // A segment is the recorder's own file, never a link to one elsewhere.
    FileDescriptor file{::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd < 0)
        throw FileSystemError(QStringLiteral("open"), path, systemReason());
    if (::fsync(file.fd) != 0)
        throw FileSystemError(QStringLiteral("flush"), path, systemReason());

    const std::unique_ptr<EVP_MD_CTX, DigestContext> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw FileSystemError(QStringLiteral("digest"), path, QStringLiteral("SHA-256 is not available"));
    SealedFile sealed;
    std::unique_ptr<char[]> chunk(new char[256 * 1024]);
    while (true) {
        const ssize_t got = ::read(file.fd, chunk.get(), 256 * 1024);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw FileSystemError(QStringLiteral("read"), path, systemReason());
        if (got == 0)
            break;
        EVP_DigestUpdate(context.get(), chunk.get(), static_cast<size_t>(got));
        // Counted from the bytes digested, so length and digest describe the same content: 600 KiB
        // may arrive as 256, 256 and 88 KiB before the read that returns 0.
        sealed.byteLength += got;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_DigestFinal_ex(context.get(), digest, &digestLength);
    sealed.sha256 = QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(digest), static_cast<qsizetype>(digestLength)).toHex());

    // The file's own entry must be durable too, or a power cut could leave the bytes without a name.
    const QByteArray directory = QFile::encodeName(QFileInfo(path).absolutePath());
    FileDescriptor folder{::open(directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0 || ::fsync(folder.fd) != 0)
        throw FileSystemError(QStringLiteral("flush"), QFileInfo(path).absolutePath(), systemReason());

    if (measureDuration) {
        try {
            sealed.durationMs = readableAudioDurationMs(path);
        } catch (const PlatformError &) {
            sealed.durationMs = 0;
        }
    }
    return sealed;
}

SegmentSealer::SegmentSealer(EventSink *events, QObject *parent)
    : QObject(parent)
    , m_events(events) {}

SegmentSealer::~SegmentSealer() = default;

void SegmentSealer::seal(SealRequest request) {
    enqueue(std::move(request));
}

// The event waits its turn behind seals already queued, so it cannot overtake a segment handed in
// before it.
void SegmentSealer::send(QVariantMap event) {
    enqueue(std::move(event));
}

QCoro::Task<void> SegmentSealer::drained() {
    // A snapshot: with 7 items handed in and 5 handled it waits for the seventh, and an eighth
    // added meanwhile does not prolong the wait.
    const quint64 target = m_handedIn;
    QPointer self(this);
    while (self && self->m_handled < target)
        co_await NextEmission(this, &SegmentSealer::progressed, std::chrono::milliseconds(-1));
}

void SegmentSealer::enqueue(Item item) {
    m_queue.push_back(std::move(item));
    // Counted before process() starts, as that runs at once up to its first wait and may handle
    // the item before returning here.
    ++m_handedIn;
    if (!m_processing)
        process();
}

QCoro::Task<void> SegmentSealer::process() {
    m_processing = true;
    QPointer self(this);
    while (!m_queue.empty()) {
        Item item = std::move(m_queue.front());
        m_queue.pop_front();
        if (auto *event = std::get_if<QVariantMap>(&item)) {
            m_events->send(*event);
        } else {
            const SealRequest request = std::get<SealRequest>(std::move(item));
            std::optional<SealedFile> sealed;
            QString failure;
            try {
                const bool measure = !request.durationMs.has_value();
                // Made before it is awaited: g++ 12 destroys a closure created inside a co_await
                // expression twice.
                auto sealing =
                    m_worker.run([path = request.path, measure] { return sealFile(path, measure); });
                sealed = co_await std::move(sealing);
            } catch (const std::exception &error) {
                failure = QString::fromUtf8(error.what());
            }
            // The sealer may have been destroyed during the wait, so no member is touched before
            // this test.
            if (!self)
                co_return;
            // An optional without a value is not equal to 0, so a file whose request brought its
            // own duration is not removed here.
            if (sealed && sealed->durationMs == 0) {
                // A file cut short before its first fragment reached the disk holds no audio at all.
                QFile::remove(request.path);
            } else if (sealed) {
                m_events->send(segmentSealedEvent(request.index, request.path,
                                                  request.durationMs.value_or(sealed->durationMs.value_or(0)),
                                                  sealed->byteLength, sealed->sha256, request.sealedAt));
            } else {
                m_events->send(errorEvent(
                    QStringLiteral("Segment %1 could not be sealed: %2").arg(request.index).arg(failure)));
            }
        }
        // Raised before the signal, because drained() compares m_handled again when it wakes;
        // removed and failed segments count too.
        ++m_handled;
        Q_EMIT progressed();
    }
    // No wait lies between finding the queue empty and this line, so an item cannot slip in and
    // stay unprocessed.
    m_processing = false;
}

} // namespace quillmarch::linux_host
