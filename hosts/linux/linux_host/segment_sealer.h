#pragma once

#include "platform/background.h"
#include "platform/instant.h"

#include <QCoroTask>
#include <QObject>
#include <QVariantMap>

#include <deque>
#include <optional>
#include <variant>

namespace quillmarch {
class EventSink;
}

namespace quillmarch::linux_host {

struct SealRequest {
    quint32 index = 0;
    QString path;
    // Known when the muxer finished the file; absent for a file cut short, whose readable audio is measured.
    std::optional<qint64> durationMs;
    Instant sealedAt;
};

// What sealing found out about a file on disk.
struct SealedFile {
    qint64 byteLength = 0;
    QString sha256;
    std::optional<qint64> durationMs;
};

// Flushes the file and its directory to disk, then digests the bytes as they are on disk. Blocking.
// Throws FileSystemError.
SealedFile sealFile(const QString &path, bool measureDuration);

// Turns closed segment files into "segment_sealed" events, strictly in the order they were handed in,
// with other events queued behind them: so "stopped" and "interrupted" always follow the last segment.
// The blocking part (flush, digest) runs on a worker thread of its own, never on GStreamer's threads nor on
// the event loop; the events are sent from the thread that owns this object.
class SegmentSealer : public QObject {
    Q_OBJECT

public:
    explicit SegmentSealer(EventSink *events, QObject *parent = nullptr);
    ~SegmentSealer() override;

    void seal(SealRequest request);
    void send(QVariantMap event);
    // Completes once everything handed in so far has been sent.
    QCoro::Task<void> drained();

Q_SIGNALS:
    void progressed();

private:
    using Item = std::variant<SealRequest, QVariantMap>;
    void enqueue(Item item);
    QCoro::Task<void> process();

    EventSink *m_events;
    SerialWorker m_worker;
    std::deque<Item> m_queue;
    bool m_processing = false;
    quint64 m_handedIn = 0;
    quint64 m_handled = 0;
};

} // namespace quillmarch::linux_host
