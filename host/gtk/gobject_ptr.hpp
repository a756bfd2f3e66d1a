/*
 * Deleters that let std::unique_ptr own GLib values, each calling the matching free or unref;
 * unique_ptr never calls a deleter on null, so GObjectUnref's null check only matters for a direct
 * call.
 */
#pragma once
// Ownership of GLib and GObject values, each rule written once.

#include <glib-object.h>

#include <memory>

namespace velorin::gtk {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GBytesUnref {
    void operator()(GBytes* b) const { g_bytes_unref(b); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

}  // namespace velorin::gtk
