/*
 * Answers the page's window and webview queries by reading a GTK window and the web view inside
 * it. GtkWindowBackend holds the window through a GObject weak pointer, so once the window is
 * destroyed each query fails with not_found. Sizes and positions are multiplied by a GTK scale
 * factor to give physical pixels, and monitors become JSON objects with name, position, size, work
 * area and scale. attach_window_services gives one shared backend to both the window and the
 * webview service.
 */
#include "window_service.hpp"

#include <gtk/gtk.h>

#include <memory>

#include "core_services.hpp"

namespace velorin::gtk {

namespace {

using nlohmann::json;

// GTK measures in application pixels; the page is answered in physical pixels.
json size_json(int width, int height, int scale) {
    // For example, 800 by 600 application pixels at scale 2 answer as 1600 by 1200.
    return {{"width", width * scale}, {"height", height * scale}};
}

json position_json(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }

// A null monitor gives JSON null, and a monitor without a model string gets a null name; every
// rectangle is scaled by this monitor's own factor, not the window's.
json monitor_json(GdkMonitor* monitor) {
    if (monitor == nullptr) return nullptr;
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    const char* model = gdk_monitor_get_model(monitor);
    return {{"name", model != nullptr ? json(model) : json(nullptr)},
            {"position", position_json(geometry.x, geometry.y, scale)},
            {"size", size_json(geometry.width, geometry.height, scale)},
            {"workArea",
             {{"position", position_json(work.x, work.y, scale)},
              {"size", size_json(work.width, work.height, scale)}}},
            {"scaleFactor", scale}};
}

class GtkWindowBackend final : public WindowBackend {
  public:
    explicit GtkWindowBackend(GtkWindow* window) : window_(window) {
        // GLib clears window_ to null when the window is finalized; every null check on window_
        // below depends on this registration.
        g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    }
    ~GtkWindowBackend() override {
        // When the window is already gone, GLib has cleared the slot, so there is nothing left to
        // unregister.
        if (window_ != nullptr) {
            g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
        }
    }
    // A copy would hold the raw pointer without its own weak registration and could outlive the
    // window.
    GtkWindowBackend(const GtkWindowBackend&) = delete;
    GtkWindowBackend& operator=(const GtkWindowBackend&) = delete;

    CallOutcome window_query(std::string_view op, const json& args) override {
        if (window_ == nullptr) return fail(ErrorKind::not_found, "window not found");
        GtkWidget* widget = GTK_WIDGET(window_);
        GdkWindow* surface = gtk_widget_get_window(widget);
        const int scale = gtk_widget_get_scale_factor(widget);
        // Until the window is realized there is no GdkWindow, so the state stays zero and the
        // minimized, fullscreen and always-on-top queries answer false.
        const GdkWindowState state =
            surface != nullptr ? gdk_window_get_state(surface) : static_cast<GdkWindowState>(0);
        GdkDisplay* display = gtk_widget_get_display(widget);

        if (op == "inner_size") {
            int width = 0;
            int height = 0;
            gtk_window_get_size(window_, &width, &height);
            return size_json(width, height, scale);
        }
        if (op == "outer_size" || op == "outer_position") {
            GdkRectangle frame{};
            // Without a GdkWindow the frame stays all zero, so the outer size and position answer
            // zeros.
            if (surface != nullptr) gdk_window_get_frame_extents(surface, &frame);
            return op == "outer_size" ? size_json(frame.width, frame.height, scale)
                                      : position_json(frame.x, frame.y, scale);
        }
        if (op == "inner_position") {
            int x = 0;
            int y = 0;
            // The origin is the client area's top-left corner in root-window coordinates.
            if (surface != nullptr) gdk_window_get_origin(surface, &x, &y);
            return position_json(x, y, scale);
        }
        if (op == "scale_factor") return json(scale);
        if (op == "title") {
            const char* title = gtk_window_get_title(window_);
            return json(title != nullptr ? title : "");
        }
        if (op == "is_maximized") return json(gtk_window_is_maximized(window_) != FALSE);
        if (op == "is_minimized") return json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
        if (op == "is_fullscreen") return json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
        if (op == "is_always_on_top") return json((state & GDK_WINDOW_STATE_ABOVE) != 0);
        if (op == "is_focused") return json(gtk_window_is_active(window_) != FALSE);
        if (op == "is_decorated") return json(gtk_window_get_decorated(window_) != FALSE);
        if (op == "is_resizable") return json(gtk_window_get_resizable(window_) != FALSE);
        if (op == "is_visible") return json(gtk_widget_get_visible(widget) != FALSE);
        if (op == "is_closable") return json(gtk_window_get_deletable(window_) != FALSE);
        // GTK has no flags of their own: window managers maximize only resizable windows and
        // minimize normal ones.
        if (op == "is_maximizable") return json(gtk_window_get_resizable(window_) != FALSE);
        if (op == "is_minimizable") {
            return json(gtk_window_get_type_hint(window_) == GDK_WINDOW_TYPE_HINT_NORMAL);
        }
        if (op == "is_enabled") return json(gtk_widget_get_sensitive(widget) != FALSE);
        if (op == "theme") return theme(widget);
        if (op == "internal_toggle_maximize") {
            // Only resizable windows are toggled, which matches is_maximizable; the answer is null
            // whether or not anything changed.
            if (gtk_window_get_resizable(window_)) {
                if (gtk_window_is_maximized(window_)) {
                    gtk_window_unmaximize(window_);
                } else {
                    gtk_window_maximize(window_);
                }
            }
            return json(nullptr);
        }
        if (op == "current_monitor") {
            if (surface == nullptr) return json(nullptr);
            return monitor_json(gdk_display_get_monitor_at_window(display, surface));
        }
        if (op == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
        if (op == "available_monitors") {
            json all = json::array();
            for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
                all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
            }
            return all;
        }
        if (op == "cursor_position") {
            GdkSeat* seat = gdk_display_get_default_seat(display);
            GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
            if (pointer == nullptr) return fail(ErrorKind::not_found, "no pointer device");
            int x = 0;
            int y = 0;
            // The pointer's screen position is scaled by the window's factor, not by the factor of
            // the monitor under the pointer.
            gdk_device_get_position(pointer, nullptr, &x, &y);
            return position_json(x, y, scale);
        }
        if (op == "monitor_from_point") return monitor_at(display, args);
        return Service::unknown_operation(op);
    }

    CallOutcome webview_query(std::string_view op, const json&) override {
        // The web view is taken to be the window's single GtkBin child; a destroyed or empty
        // window gives not_found.
        GtkWidget* view = window_ != nullptr ? gtk_bin_get_child(GTK_BIN(window_)) : nullptr;
        if (view == nullptr) return fail(ErrorKind::not_found, "webview not found");
        const int scale = gtk_widget_get_scale_factor(view);
        if (op == "webview_position") {
            int x = 0;
            int y = 0;
            // Maps the view's top-left corner into window coordinates, which gives its offset
            // inside the window.
            gtk_widget_translate_coordinates(view, GTK_WIDGET(window_), 0, 0, &x, &y);
            return position_json(x, y, scale);
        }
        if (op == "webview_size") {
            return size_json(gtk_widget_get_allocated_width(view),
                             gtk_widget_get_allocated_height(view), scale);
        }
        return Service::unknown_operation(op);
    }

  private:
    static json theme(GtkWidget* widget) {
        GtkSettings* settings = gtk_widget_get_settings(widget);
        if (settings == nullptr) return nullptr;
        gboolean prefer_dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
        // Only the application's prefer-dark setting is read, so any other dark theme still
        // answers light.
        return prefer_dark ? "dark" : "light";
    }

    // The monitor whose physical area holds the point; none outside every monitor. The
    // window service has checked that x and y are numbers.
    static CallOutcome monitor_at(GdkDisplay* display, const json& args) {
        const double px = args.at("x").get<double>();
        const double py = args.at("y").get<double>();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            const int scale = gdk_monitor_get_scale_factor(monitor);
            GdkRectangle g{};
            gdk_monitor_get_geometry(monitor, &g);
            // The bounds are half-open; for example, with a 1920-wide monitor at x 0 and scale 1,
            // px 1919.5 matches it, while px 1920 falls through to the next monitor.
            if (px >= g.x * scale && px < (g.x + g.width) * scale && py >= g.y * scale &&
                py < (g.y + g.height) * scale) {
                return monitor_json(monitor);
            }
        }
        return json(nullptr);
    }

    // Becomes null through the weak pointer once the window is destroyed.
    GtkWindow* window_;
};

}  // namespace

void attach_window_services(Application& app, GtkWindow* window) {
    // One shared_ptr serves both services, so they read the same window; a kind with no registered
    // service is skipped.
    auto backend = std::make_shared<GtkWindowBackend>(window);
    for (auto kind : {WindowService::Kind::window, WindowService::Kind::webview}) {
        if (WindowService* service = find_window_service(app, kind)) service->set_backend(backend);
    }
}

}  // namespace velorin::gtk
