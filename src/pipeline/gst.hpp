#pragma once
// Owning pointers for the GLib and GStreamer objects the engine holds. Each type is released by
// its own function: GStreamer objects are GObjects, messages, caps and structures are not.

#include <glib.h>
#include <gst/gst.h>

#include <memory>

namespace corvane::pipeline::gst {

struct ObjectUnref {
    void operator()(gpointer p) const noexcept { gst_object_unref(p); }
};
struct MessageUnref {
    void operator()(GstMessage* m) const noexcept { gst_message_unref(m); }
};
struct CapsUnref {
    void operator()(GstCaps* c) const noexcept { gst_caps_unref(c); }
};
struct StructureFree {
    void operator()(GstStructure* s) const noexcept { gst_structure_free(s); }
};
struct ErrorFree {
    void operator()(GError* e) const noexcept { g_error_free(e); }
};
struct ContextUnref {
    void operator()(GMainContext* c) const noexcept { g_main_context_unref(c); }
};
struct LoopUnref {
    void operator()(GMainLoop* l) const noexcept { g_main_loop_unref(l); }
};
struct IteratorFree {
    void operator()(GstIterator* i) const noexcept { gst_iterator_free(i); }
};
struct GFree {
    void operator()(gpointer p) const noexcept { g_free(p); }
};

// A pipeline goes to the null state before its last reference is dropped; GStreamer refuses to
// dispose of an element that is still running.
struct PipelineRelease {
    void operator()(GstElement* p) const noexcept {
        if (GST_OBJECT_REFCOUNT_VALUE(p) == 1)
            gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(p);
    }
};

using ElementPtr = std::unique_ptr<GstElement, ObjectUnref>;
using PipelinePtr = std::unique_ptr<GstElement, PipelineRelease>;
using BusPtr = std::unique_ptr<GstBus, ObjectUnref>;
using MessagePtr = std::unique_ptr<GstMessage, MessageUnref>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;
using LoopPtr = std::unique_ptr<GMainLoop, LoopUnref>;
using IteratorPtr = std::unique_ptr<GstIterator, IteratorFree>;
using CharPtr = std::unique_ptr<gchar, GFree>;

// A second owner of the same object: takes a new reference.
inline ElementPtr add_ref(GstElement* e) {
    return ElementPtr(GST_ELEMENT(gst_object_ref(e)));
}
inline PipelinePtr add_pipeline_ref(GstElement* p) {
    return PipelinePtr(GST_ELEMENT(gst_object_ref(p)));
}

} // namespace corvane::pipeline::gst
