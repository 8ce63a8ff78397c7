/*
 * Wraps GStreamer's C conventions for the rest of the host: start-up errors and missing elements
 * become PlatformError, and raw results are put into owning pointers at once. ensureGStreamer()
 * has to succeed before elements are made, since the factories depend on an initialised library.
 */
#include "linux_host/gst_support.h"

#include "platform/console.h"
#include "platform/errors.h"

#include <QFile>

#include <mutex>

namespace quillmarch::linux_host {

void ensureGStreamer() {
    static std::once_flag once;
    // The reason is kept for the life of the process, so each call after a failed start throws the
    // same error without trying again.
    static QString failure;
    std::call_once(once, [] {
        GError *raw = nullptr;
        if (!gst_init_check(nullptr, nullptr, &raw)) {
            const ErrorPtr error(raw);
            failure = error ? QString::fromUtf8(error->message) : QStringLiteral("unknown reason");
        }
    });
    if (!failure.isEmpty())
        throw PlatformError(QStringLiteral("GSTREAMER_UNAVAILABLE"),
                            QStringLiteral("GStreamer could not be initialised: ") + failure);
}

// The element must be new and still floating: sinking then turns that reference into the one the
// pointer releases. On an element already owned it would add a second reference.
ElementPtr adoptFloating(GstElement *element) {
    if (element)
        gst_object_ref_sink(element);
    return ElementPtr(element);
}

ElementPtr makeElement(const char *factory, const char *name) {
    ElementPtr element = adoptFloating(gst_element_factory_make(factory, name));
    if (!element) {
        throw PlatformError(QStringLiteral("GSTREAMER_PLUGIN_MISSING"),
                            QStringLiteral("The GStreamer element \"%1\" is not installed.")
                                .arg(QString::fromLatin1(factory)));
    }
    return element;
}

QString describeProblem(GstMessage *message) {
    GError *raw = nullptr;
    gchar *debug = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
        gst_message_parse_error(message, &raw, &debug);
    else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING)
        gst_message_parse_warning(message, &raw, &debug);
    // The parse functions hand over allocated copies, so both are owned here, the debug text only
    // to be freed. For other message types both stay null and the text becomes "unknown problem".
    const ErrorPtr error(raw);
    const CharPtr debugText(debug);
    // The element's name ("pulsesrc0") tells the user nothing; the console line names it.
    const QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("unknown problem");
    // Only errors are printed; a warning's text is just returned to the caller.
    if (GST_MESSAGE_SRC(message) && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
        printConsoleLine(QStringLiteral("Linux host: GStreamer reports from %1: %2")
                             .arg(QString::fromUtf8(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))), text));
    return text;
}

QByteArray nativePath(const QString &path) {
    return QFile::encodeName(path);
}

} // namespace quillmarch::linux_host
