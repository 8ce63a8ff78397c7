#include "linux_host/pulse_client.h"

#include "platform/console.h"
#include "platform/errors.h"

#include <pulse/rtclock.h>

#include <atomic>

namespace quillmarch::linux_host {

namespace {

constexpr const char *clientName = "Quillmarch Recorder";
// A server that answers at all answers within milliseconds; one that has not after this is taken as hung
// (stopped, or stuck in a driver), instead of waiting for libpulse's own half-minute.
constexpr pa_usec_t answerLimit = 2 * PA_USEC_PER_SEC;

// Whether the console was told that the server cannot be reached, since it was last reached: start-up
// asks it several things at once, and each would say the same.
std::atomic<bool> unreachableTold{false};

// The libpulse reason ("Connection refused") means nothing to the user; it goes to the console only.
PlatformError unavailable(const QString &reason) {
    if (!unreachableTold.exchange(true))
        printConsoleLine(QStringLiteral("Linux host: the sound server cannot be reached: ") + reason);
    return PlatformError(QStringLiteral("SOUND_SERVER_UNAVAILABLE"), PulseClient::notRunningReason());
}

QString property(const pa_proplist *properties, const char *key) {
    const char *value = properties ? pa_proplist_gets(properties, key) : nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

struct SinkInputQuery {
    const PulseClient *client;
    std::vector<SinkInputEntry> entries;
};

void collectSinkInput(pa_context *, const pa_sink_input_info *info, int eol, void *userdata) {
    auto *query = static_cast<SinkInputQuery *>(userdata);
    if (eol) {
        query->client->wake();
        return;
    }
    if (info)
        query->entries.push_back(PulseClient::entryOf(*info));
}

struct SourceQuery {
    const PulseClient *client;
    std::vector<SourceEntry> entries;
};

void collectSource(pa_context *, const pa_source_info *info, int eol, void *userdata) {
    auto *query = static_cast<SourceQuery *>(userdata);
    if (eol) {
        query->client->wake();
        return;
    }
    if (!info)
        return;
    SourceEntry entry;
    entry.name = QString::fromUtf8(info->name);
    entry.description = info->description ? QString::fromUtf8(info->description) : entry.name;
    entry.channels = info->sample_spec.channels;
    entry.monitor = info->monitor_of_sink != PA_INVALID_INDEX ||
                    property(info->proplist, PA_PROP_DEVICE_CLASS) == QLatin1String("monitor") ||
                    entry.name.endsWith(QLatin1String(".monitor"));
    query->entries.push_back(std::move(entry));
}

struct ServerQuery {
    const PulseClient *client;
    QString defaultSource;
};

void collectServer(pa_context *, const pa_server_info *info, void *userdata) {
    auto *query = static_cast<ServerQuery *>(userdata);
    if (info && info->default_source_name)
        query->defaultSource = QString::fromUtf8(info->default_source_name);
    query->client->wake();
}

} // namespace

// A timer on the client's own loop that wakes whoever waits in it once the server has had its time to
// answer. Made and freed with the loop's lock held.
class PulseClient::AnswerDeadline {
public:
    explicit AnswerDeadline(const PulseClient &client)
        : m_client(client)
        , m_event(pa_context_rttime_new(client.m_context, pa_rtclock_now() + answerLimit,
                                        &AnswerDeadline::onTime, this)) {}
    ~AnswerDeadline() {
        if (m_event)
            pa_threaded_mainloop_get_api(m_client.m_loop)->time_free(m_event);
    }
    AnswerDeadline(const AnswerDeadline &) = delete;
    AnswerDeadline &operator=(const AnswerDeadline &) = delete;

    // Without a timer (out of memory) the wait is libpulse's own, which ends too, only later.
    bool passed() const { return m_passed; }

private:
    static void onTime(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self) {
        auto *deadline = static_cast<AnswerDeadline *>(self);
        deadline->m_passed = true;
        deadline->m_client.wake();
    }

    const PulseClient &m_client;
    pa_time_event *m_event;
    bool m_passed = false;
};

QString PulseClient::notRunningReason() {
    return QStringLiteral("The sound server is not running, so nothing can be recorded. Start it, or sign "
                          "out of the desktop and in again, and try again.");
}

PulseClient::PulseClient() {
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop)
        throw unavailable(QStringLiteral("out of memory"));
    pa_proplist *properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, clientName);
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "com.quillmarch.recorder");
    m_context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_loop), clientName, properties);
    pa_proplist_free(properties);
    if (!m_context) {
        pa_threaded_mainloop_free(m_loop);
        throw unavailable(QStringLiteral("out of memory"));
    }
    pa_context_set_state_callback(m_context, &PulseClient::onContextState, this);

    QString failure;
    {
        const Lock lock(*this);
        // Never spawns a server: a recorder that starts one would leave it running behind the user's back.
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            failure = QString::fromUtf8(pa_strerror(pa_context_errno(m_context)));
        } else if (pa_threaded_mainloop_start(m_loop) < 0) {
            failure = QStringLiteral("its client thread did not start");
        } else {
            const AnswerDeadline deadline(*this);
            for (;;) {
                const pa_context_state_t state = pa_context_get_state(m_context);
                if (state == PA_CONTEXT_READY)
                    break;
                if (!PA_CONTEXT_IS_GOOD(state)) {
                    failure = QString::fromUtf8(pa_strerror(pa_context_errno(m_context)));
                    break;
                }
                if (deadline.passed()) {
                    failure = QStringLiteral("it did not answer in time");
                    break;
                }
                pa_threaded_mainloop_wait(m_loop);
            }
        }
    }
    if (!failure.isEmpty()) {
        release();
        throw unavailable(failure);
    }
    unreachableTold = false;
}

PulseClient::~PulseClient() {
    release();
}

void PulseClient::release() {
    if (!m_loop)
        return;
    {
        const Lock lock(*this);
        if (m_context) {
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
        }
    }
    pa_threaded_mainloop_stop(m_loop);
    if (m_context)
        pa_context_unref(m_context);
    pa_threaded_mainloop_free(m_loop);
    m_context = nullptr;
    m_loop = nullptr;
}

bool PulseClient::isConnected() const {
    return pa_context_get_state(m_context) == PA_CONTEXT_READY;
}

void PulseClient::wake() const {
    pa_threaded_mainloop_signal(m_loop, 0);
}

void PulseClient::waitFor(pa_operation *operation) const {
    if (!operation)
        return;
    const AnswerDeadline deadline(*this);
    // A dropped connection cancels the operation, and the context's state callback wakes us for it.
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && isConnected() && !deadline.passed())
        pa_threaded_mainloop_wait(m_loop);
    const bool answered = pa_operation_get_state(operation) != PA_OPERATION_RUNNING;
    // Cancelled, its callback is never called: the caller's state it points to may go.
    if (!answered)
        pa_operation_cancel(operation);
    pa_operation_unref(operation);
    if (!answered && isConnected())
        throw unavailable(QStringLiteral("it did not answer in time"));
}

std::vector<SinkInputEntry> PulseClient::sinkInputs() {
    SinkInputQuery query{this, {}};
    const Lock lock(*this);
    if (!isConnected())
        throw unavailable(QStringLiteral("the connection was lost"));
    waitFor(pa_context_get_sink_input_info_list(m_context, &collectSinkInput, &query));
    if (!isConnected())
        throw unavailable(QStringLiteral("the connection was lost"));
    return std::move(query.entries);
}

std::vector<SourceEntry> PulseClient::sources() {
    SourceQuery query{this, {}};
    const Lock lock(*this);
    if (!isConnected())
        throw unavailable(QStringLiteral("the connection was lost"));
    waitFor(pa_context_get_source_info_list(m_context, &collectSource, &query));
    if (!isConnected())
        throw unavailable(QStringLiteral("the connection was lost"));
    return std::move(query.entries);
}

QString PulseClient::defaultSourceName() {
    ServerQuery query{this, {}};
    const Lock lock(*this);
    if (!isConnected())
        throw unavailable(QStringLiteral("the connection was lost"));
    waitFor(pa_context_get_server_info(m_context, &collectServer, &query));
    if (!isConnected())
        throw unavailable(QStringLiteral("the connection was lost"));
    return query.defaultSource;
}

SinkInputEntry PulseClient::entryOf(const pa_sink_input_info &info) {
    SinkInputEntry entry;
    entry.index = info.index;
    entry.sink = info.sink;
    entry.client = info.client;
    entry.applicationName = property(info.proplist, PA_PROP_APPLICATION_NAME);
    entry.processBinary = property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    entry.processId = property(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
    entry.mediaRole = property(info.proplist, PA_PROP_MEDIA_ROLE);
    return entry;
}

void PulseClient::onContextState(pa_context *, void *self) {
    static_cast<PulseClient *>(self)->wake();
}

} // namespace quillmarch::linux_host
