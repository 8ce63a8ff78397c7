#pragma once

#include <gst/gst.h>

#include <QString>

#include <memory>

namespace quillmarch::linux_host {

// Initialises GStreamer once per process; throws PlatformError when it cannot start (for example when
// its plug-in registry cannot be loaded).
void ensureGStreamer();

struct GstObjectUnref {
    void operator()(gpointer object) const {
        if (object)
            gst_object_unref(object);
    }
};
struct GstMessageUnref {
    void operator()(GstMessage *message) const {
        if (message)
            gst_message_unref(message);
    }
};
struct GErrorFree {
    void operator()(GError *error) const {
        if (error)
            g_error_free(error);
    }
};
struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};

using ElementPtr = std::unique_ptr<GstElement, GstObjectUnref>;
using BusPtr = std::unique_ptr<GstBus, GstObjectUnref>;
using PadPtr = std::unique_ptr<GstPad, GstObjectUnref>;
using MessagePtr = std::unique_ptr<GstMessage, GstMessageUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using CharPtr = std::unique_ptr<gchar, GFree>;

// Takes a new element's floating reference, so that the element is freed if it never reaches a bin (a
// throw half-way through building a pipeline); a bin it is added to holds a reference of its own.
ElementPtr adoptFloating(GstElement *element);

// A new element of the given factory, held as above; throws PlatformError naming the factory when its
// plug-in is not installed.
ElementPtr makeElement(const char *factory, const char *name = nullptr);

// The text of an error or warning message, without the element that raised it (the console gets that).
QString describeProblem(GstMessage *message);

// The file system path as GStreamer wants it (bytes in the local encoding).
QByteArray nativePath(const QString &path);

} // namespace quillmarch::linux_host
