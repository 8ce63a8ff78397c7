/*
 * Measures how often a recording, minimised recorder wakes the machine compared with a plain
 * encoding pipeline running beside it. compareWakeups() brings up a private display, a service and
 * the recorder in that order, polls until each stage is reached, then minimises the window over
 * its own X connection and starts the pipeline. Both processes are read before and after one
 * shared interval, and the growth of their counters over the elapsed time gives the figures. A
 * missing display server or connection returns nothing, while later failures end the program.
 */
#include "wakeup_comparison.h"

#include "process_usage.h"
#include "recorder_processes.h"

#include <xcb/xcb.h>

#include <QElapsedTimer>

#include <cstring>
#include <vector>

namespace quillmarch::bench {

namespace {

using namespace std::chrono_literals;

// Minimises and restores a client's window as a window manager does (ICCCM: the window unmapped and its
// WM_STATE Iconic, then mapped again and Normal); Xvfb runs none of its own.
class WindowManagerStandIn {
public:
    explicit WindowManagerStandIn(const QString &display)
        : m_connection(xcb_connect(display.toLocal8Bit().constData(), &m_screen)) {}
    ~WindowManagerStandIn() { xcb_disconnect(m_connection); }

    bool connected() const { return !xcb_connection_has_error(m_connection); }

    // The viewable top-level window of the process, or none yet.
    std::optional<xcb_window_t> windowOf(qint64 pid) {
        const xcb_atom_t pidAtom = atom("_NET_WM_PID");
        // Looking at the root's direct children is enough here: with no window manager running,
        // nothing wraps a client's window in a frame.
        xcb_query_tree_reply_t *tree =
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, root()), nullptr);
        if (!tree)
            return std::nullopt;
        std::optional<xcb_window_t> found;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            xcb_get_property_reply_t *property = xcb_get_property_reply(
                m_connection,
                xcb_get_property(m_connection, 0, children[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
            xcb_get_window_attributes_reply_t *attributes = xcb_get_window_attributes_reply(
                m_connection, xcb_get_window_attributes(m_connection, children[i]), nullptr);
            // A window without the property yields a value length of 0, so the size test has to
            // come before the value is read. An unmapped window with the right id is passed over,
            // and the caller polls until one is viewable.
            if (property && attributes && xcb_get_property_value_length(property) == 4 &&
                *static_cast<const quint32 *>(xcb_get_property_value(property)) == quint32(pid) &&
                attributes->map_state == XCB_MAP_STATE_VIEWABLE)
                found = children[i];
            free(property);
            free(attributes);
        }
        free(tree);
        return found;
    }

    // The state is queued ahead of the unmap, so a client reacting to the unmap can already read
    // Iconic. The flush sends both, since XCB otherwise holds requests in its buffer.
    void minimise(xcb_window_t window) {
        setState(window, iconicState);
        xcb_unmap_window(m_connection, window);
        xcb_flush(m_connection);
    }

    void restore(xcb_window_t window) {
        setState(window, normalState);
        xcb_map_window(m_connection, window);
        xcb_flush(m_connection);
    }

private:
    static constexpr quint32 normalState = 1;
    static constexpr quint32 iconicState = 3;

    // Walks to the screen number xcb_connect() took from the display name; for ":99" that is 0,
    // the first screen.
    xcb_window_t root() {
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
        for (int i = 0; i < m_screen; ++i)
            xcb_screen_next(&screens);
        return screens.data->root;
    }

    // The 0 lets the server create a name it does not know yet, so WM_STATE gets an atom even when
    // no client has asked for it.
    xcb_atom_t atom(const char *name) {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, quint16(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : XCB_ATOM_NONE;
        free(reply);
        return value;
    }

    void setState(xcb_window_t window, quint32 state) {
        const xcb_atom_t wmState = atom("WM_STATE");
        const quint32 value[] = {state, XCB_WINDOW_NONE};
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, wmState, wmState, 32, 2, value);
    }

    // Declared ahead of the connection because xcb_connect() writes through its address while the
    // connection is initialised; in the other order the 0 here would overwrite the result.
    int m_screen = 0;
    xcb_connection_t *m_connection;
};

struct Reading {
    std::map<qint64, qint64> switches;
    std::optional<double> cpuSeconds;
};

Reading readingOf(qint64 pid) {
    return {threadContextSwitches(pid), processCpuSeconds(pid)};
}

} // namespace

std::optional<WakeupFigures> compareWakeups(int seconds, QString *why) {
    PrivateDisplay xvfb;
    if (xvfb.display().isEmpty()) {
        *why = QStringLiteral("Xvfb is not installed");
        return std::nullopt;
    }
    WindowManagerStandIn windows(xvfb.display());
    if (!windows.connected()) {
        *why = QStringLiteral("no connection to Xvfb");
        return std::nullopt;
    }
    const QString recorder =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("quillmarch-recorder"));
    DevServiceFixture service;
    RecorderHome home(service, QStringLiteral("test-tone"), QStringLiteral("xcb"), xvfb.display());
    Child recording(recorder, {}, home.environment(), home.path(QStringLiteral("recorder.log")));
    if (!waitUntil(
            [&] {
                return recording.running() &&
                       !statusField(control(recorder, home.environment(), QStringLiteral("--status")),
                                    "campaignId")
                            .isEmpty();
            },
            60s))
        fail(QStringLiteral("the recorder did not start signed in with a campaign"));
    control(recorder, home.environment(), QStringLiteral("--start"));
    // The output of --start is not looked at; the status is what confirms that recording began.
    if (!waitUntil(
            [&] {
                return statusField(control(recorder, home.environment(), QStringLiteral("--status")),
                                   "recordingStatus") == QLatin1String("RECORDING");
            },
            30s))
        fail(QStringLiteral("the recorder did not start recording"));
    std::optional<xcb_window_t> window;
    if (!waitUntil([&] { return (window = windows.windowOf(recording.pid())).has_value(); }, 30s))
        fail(QStringLiteral("the recorder's window did not show"));
    windows.minimise(*window);

    // Declared before the pipeline so that the folder outlives the process writing into it.
    QTemporaryDir scratch;
    Child bare(QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0")),
               {QStringLiteral("-q"), QStringLiteral("audiotestsrc"), QStringLiteral("is-live=true"),
                QStringLiteral("!"), QStringLiteral("voaacenc"), QStringLiteral("!"),
                QStringLiteral("mp4mux"), QStringLiteral("!"), QStringLiteral("filesink"),
                QStringLiteral("location=") + scratch.filePath(QStringLiteral("bare.mp4"))},
               QProcessEnvironment::systemEnvironment());
    // Past the pipeline's start and whatever the window did as it went.
    QThread::sleep(3);
    QElapsedTimer span;
    span.start();
    // Nothing between the two pairs of readings talks to the recorder, as a --status call could
    // add wake-ups of its own. The recorder is read first both times, which keeps the two
    // intervals about equal.
    const Reading recorderBefore = readingOf(recording.pid());
    const Reading bareBefore = readingOf(bare.pid());
    QThread::sleep(seconds);
    const Reading recorderAfter = readingOf(recording.pid());
    const Reading bareAfter = readingOf(bare.pid());
    // The measured time is the divisor because the sleep and the readings take slightly longer
    // than the seconds asked for.
    const double elapsed = double(span.nsecsElapsed()) / 1e9;
    if (!recorderBefore.cpuSeconds || !recorderAfter.cpuSeconds || !bareBefore.cpuSeconds ||
        !bareAfter.cpuSeconds)
        fail(QStringLiteral("the recorder or the bare pipeline ended during the measurement"));
    windows.restore(*window);
    // Asked before --stop, since afterwards the answer would say nothing about the measurement.
    const bool stillRecording = statusField(control(recorder, home.environment(), QStringLiteral("--status")),
                                            "recordingStatus") == QLatin1String("RECORDING");
    control(recorder, home.environment(), QStringLiteral("--stop"));
    if (!stillRecording)
        fail(QStringLiteral("the recorder stopped recording during the measurement"));

    WakeupFigures figures;
    figures.recorderSwitchesPerSecond =
        double(contextSwitchesBetween(recorderBefore.switches, recorderAfter.switches)) / elapsed;
    figures.bareSwitchesPerSecond =
        double(contextSwitchesBetween(bareBefore.switches, bareAfter.switches)) / elapsed;
    // CPU seconds over wall seconds, as a share of one core: growth from 1.2 to 1.5 over 10
    // seconds gives 3 percent, and several busy threads can exceed 100.
    figures.recorderCpuPercent = 100.0 * (*recorderAfter.cpuSeconds - *recorderBefore.cpuSeconds) / elapsed;
    figures.bareCpuPercent = 100.0 * (*bareAfter.cpuSeconds - *bareBefore.cpuSeconds) / elapsed;
    return figures;
}

} // namespace quillmarch::bench
