// The shell's own "plugin:…" commands that the router lets the page call: events, the window,
// opening links, the link-scheme query and the tray registry.
#include <algorithm>
#include <cctype>

#include "common/json_read.hpp"
#include "shell/gtk/opener.hpp"
#include "shell/gtk/shell_state.hpp"

namespace pelbux::shell::gtk {
namespace {

using JsonValue = ojson;

// An empty name fails, and so does a name with a space, a dot or other punctuation outside the
// four listed: "app/file:done-1" passes, "app.done" does not. The lambda takes unsigned char
// because isalnum has undefined behaviour for negative char values.
bool valid_event_name(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

JsonValue size_json(double w, double h) { return JsonValue{{"width", w}, {"height", h}}; }
JsonValue pos_json(double x, double y) { return JsonValue{{"x", x}, {"y", y}}; }

// Takes the result of a monitor lookup unchecked: a null monitor becomes JSON null. GDK reports
// geometry in logical pixels, so sizes and positions are multiplied by the monitor's own scale
// factor; 1920x1080 at scale 2 is reported as 3840x2160.
JsonValue monitor_json(GdkMonitor* m) {
    if (!m) return nullptr;
    GdkRectangle g, work;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &work);
    double s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    JsonValue out;
    // GDK may know no model name, and a JSON string must not be built from a null pointer.
    out["name"] = model ? JsonValue(model) : JsonValue(nullptr);
    out["size"] = size_json(g.width * s, g.height * s);
    out["position"] = pos_json(g.x * s, g.y * s);
    out["workArea"] = {{"position", pos_json(work.x * s, work.y * s)},
                       {"size", size_json(work.width * s, work.height * s)}};
    out["scaleFactor"] = s;
    return out;
}

// Returns false, with the resolver untouched, for an operation it does not know. Branches that
// produce a value answer and return at once, while those that only act fall through to the shared
// null answer at the end. A new branch must follow one of the two ways, or the call is answered
// twice.
bool window_command(GtkShell::State& st, const std::string& op, const CommandCall& call) {
    const Resolver& r = call.resolver;
    // A call without a label means this window; any other label is rejected, as is every call
    // while there is no window.
    std::string label = json_read::get_string(call.args, "label").value_or(st.window_config.label);
    if (label != st.window_config.label || !st.window) {
        r.reject("window \"" + label + "\" not found");
        return true;
    }
    GtkWindow* win = GTK_WINDOW(st.window);
    // Null until the widget is realised, so the branches below check it before use. The state then
    // reads as 0, which makes the minimized, fullscreen and always-on-top queries answer false.
    GdkWindow* gdk = gtk_widget_get_window(st.window);
    GdkDisplay* display = gtk_widget_get_display(st.window);
    // GTK counts in logical pixels and the page is answered in device pixels: results are
    // multiplied by this factor, and a point coming in is divided by it.
    double scale = gtk_widget_get_scale_factor(st.window);
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    const WindowConfig& cfg = st.window_config;

    if (op == "minimize") {
        gtk_window_iconify(win);
    } else if (op == "close") {
        // The same road as the window manager's close button: the close-request hook decides.
        st.close_window();
    } else if (op == "start_dragging") {
        // The window manager takes over the drag from a real press, so the button, root
        // coordinates and time recorded for the last one are needed.
        if (!st.last_press.valid) {
            r.reject("no mouse button is pressed");
            return true;
        }
        gtk_window_begin_move_drag(win, static_cast<gint>(st.last_press.button),
                                   static_cast<gint>(st.last_press.x_root),
                                   static_cast<gint>(st.last_press.y_root), st.last_press.time);
    } else if (op == "show") {
        gtk_widget_show(st.window);
    } else if (op == "hide") {
        gtk_widget_hide(st.window);
    } else if (op == "set_focus") {
        gtk_window_present(win);
    } else if (op == "internal_toggle_maximize") {
        // Restoring is always allowed, but maximizing needs both the configuration flag and a
        // resizable window. When it is refused nothing changes, and the call still succeeds with
        // null.
        if (gtk_window_is_maximized(win)) {
            gtk_window_unmaximize(win);
        } else if (cfg.maximizable && gtk_window_get_resizable(win)) {
            gtk_window_maximize(win);
        }
    } else if (op == "title") {
        const char* t = gtk_window_get_title(win);
        r.resolve(t ? t : "");
        return true;
    } else if (op == "scale_factor") {
        r.resolve(scale);
        return true;
    } else if (op == "inner_size" || op == "outer_size") {
        int w = 0, h = 0;
        // The frame extents include the window manager's decorations. Before the window is
        // realised there is no frame to measure, so the outer size falls back to the same figure
        // as the inner one.
        if (op == "outer_size" && gdk) {
            GdkRectangle f;
            gdk_window_get_frame_extents(gdk, &f);
            w = f.width, h = f.height;
        } else {
            gtk_window_get_size(win, &w, &h);
        }
        r.resolve(size_json(w * scale, h * scale));
        return true;
    } else if (op == "inner_position" || op == "outer_position") {
        // Both positions stay at 0,0 when there is no GDK window yet.
        int x = 0, y = 0;
        if (gdk && op == "outer_position") {
            GdkRectangle f;
            gdk_window_get_frame_extents(gdk, &f);
            x = f.x, y = f.y;
        } else if (gdk) {
            gdk_window_get_origin(gdk, &x, &y);
        }
        r.resolve(pos_json(x * scale, y * scale));
        return true;
    } else if (op.starts_with("is_")) {
        // An unknown "is_" name leaves through the final else without an answer, so v is never
        // reported for a query that was not made.
        bool v = false;
        if (op == "is_decorated") v = gtk_window_get_decorated(win);
        else if (op == "is_resizable") v = gtk_window_get_resizable(win);
        else if (op == "is_maximized") v = gtk_window_is_maximized(win);
        else if (op == "is_minimized") v = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        else if (op == "is_fullscreen") v = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        else if (op == "is_always_on_top") v = (state & GDK_WINDOW_STATE_ABOVE) != 0;
        else if (op == "is_visible") v = gtk_widget_get_visible(st.window);
        else if (op == "is_focused") v = gtk_window_is_active(win);
        else if (op == "is_closable") v = gtk_window_get_deletable(win);
        else if (op == "is_enabled") v = gtk_widget_get_sensitive(st.window);
        else if (op == "is_maximizable") v = cfg.maximizable;
        else if (op == "is_minimizable") v = cfg.minimizable;
        else return false;
        r.resolve(v);
        return true;
    } else if (op == "theme") {
        gboolean dark = FALSE;
        gchar* theme = nullptr;
        // g_object_get hands over a newly allocated string, so it is copied and then freed; g_free
        // accepts null.
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                     "gtk-theme-name", &theme, nullptr);
        std::string name = theme ? theme : "";
        g_free(theme);
        // Lower-casing lets a theme called "Adwaita-Dark" match the "-dark" suffix. Either the
        // preference flag or one of the suffixes is enough for "dark".
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        r.resolve(dark || name.ends_with("-dark") || name.ends_with(":dark") ? "dark" : "light");
        return true;
    } else if (op == "cursor_position") {
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        int x = 0, y = 0;
        if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
        r.resolve(pos_json(x * scale, y * scale));
        return true;
    } else if (op == "current_monitor") {
        r.resolve(monitor_json(gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr));
        return true;
    } else if (op == "primary_monitor") {
        r.resolve(monitor_json(gdk_display_get_primary_monitor(display)));
        return true;
    } else if (op == "monitor_from_point") {
        // A missing coordinate counts as 0. The cast drops the fraction after scaling: x = 2561 at
        // scale 2 gives 1280.5 and looks up 1280.
        double x = json_read::get_number(call.args, "x").value_or(0) / scale;
        double y = json_read::get_number(call.args, "y").value_or(0) / scale;
        r.resolve(monitor_json(gdk_display_get_monitor_at_point(display, static_cast<int>(x),
                                                                static_cast<int>(y))));
        return true;
    } else if (op == "available_monitors") {
        // Starts as an explicit array so that a display without monitors gives [] and not null.
        JsonValue list = JsonValue::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        }
        r.resolve(std::move(list));
        return true;
    } else if (op == "get_all_windows") {
        r.resolve(JsonValue::array({cfg.label}));
        return true;
    } else {
        return false;
    }
    r.resolve(nullptr);
    return true;
}

// The event name is checked before the operation, so unlisten needs a valid name too, and a bad
// name is rejected even when the operation is unknown.
bool event_command(GtkShell::State& st, const std::string& op, const CommandCall& call) {
    const Resolver& r = call.resolver;
    std::string event = json_read::get_string(call.args, "event").value_or("");
    if (!valid_event_name(event)) {
        r.reject("invalid event name \"" + event + "\"");
        return true;
    }
    if (op == "listen") {
        // The counter only moves forward here, so an id released by unlisten is not handed out
        // again by this code.
        int64_t id = st.next_listener++;
        st.listeners[id] = event;
        r.resolve(id);
    } else if (op == "unlisten") {
        // Only the id decides which listener goes; the event name is not compared. A missing or
        // unknown id removes nothing and still succeeds.
        if (auto id = json_read::get_int(call.args, "eventId")) st.listeners.erase(*id);
        r.resolve(nullptr);
    } else if (op == "emit" || op == "emit_to") {
        const json* payload = json_read::member(call.args, "payload");
        json p = payload ? *payload : json(nullptr);
        bool to_us = true;
        if (op == "emit_to") {
            // The target is a window label, or {"kind": …, "label": …}; "Any" reaches all.
            const json* target = json_read::member(call.args, "target");
            std::string label;
            if (target && target->is_string()) label = target->get<std::string>();
            if (target && target->is_object()) {
                // For {"kind": "Any", "label": "x"} the label is ignored and replaced by this
                // window's own, so the comparison below holds.
                std::string kind = json_read::get_string(*target, "kind").value_or("");
                label = kind == "Any" ? st.window_config.label
                                      : json_read::get_string(*target, "label").value_or("");
            }
            to_us = label == st.window_config.label;
        }
        // An event for another label is dropped, yet the caller still gets null. The posted task
        // holds copies of the event and payload but only a reference to the state, which must
        // outlive it.
        if (to_us) {
            // After this answer, as a backend event would arrive.
            st.main_thread->post([&st, event, p] { st.deliver_event(event, p); });
        }
        r.resolve(nullptr);
    } else {
        return false;
    }
    return true;
}

// A true result means the call was taken on, not that it has been answered: "new" and
// "set_tooltip" answer later from a worker.
bool tray_command(GtkShell::State& st, const std::string& op, CommandCall& call) {
    auto handle = st.handle;
    const json& args = call.args;
    if (op == "get_by_id") {
        std::string id = json_read::get_string(args, "id").value_or("");
        call.resolver.resolve(handle->tray().exists(id) ? JsonValue(id) : JsonValue(nullptr));
        return true;
    }
    if (op == "new" || op == "set_tooltip") {
        const json* options = json_read::get_object(args, "options");
        // The id is looked for in the options object, or in the arguments when there is none, then
        // in the top-level "rid", and is otherwise empty. Without options, {"rid": "t1",
        // "tooltip": "Hi"} gives id "t1" and tooltip "Hi"; with options, a top-level tooltip is
        // not read.
        std::string id = json_read::get_string(options ? *options : args, "id")
                             .value_or(json_read::get_string(args, "rid").value_or(""));
        std::string tooltip = json_read::get_string(options ? *options : args, "tooltip").value_or("");
        // The worker may run after this function has returned, so it gets its own copies of the
        // resolver and strings and nothing that refers to the call.
        Resolver r = call.resolver;
        // Tray operations wait for the main thread, so they run off it.
        handle->runtime().spawn_blocking([handle, op, id, tooltip, r] {
            Result<void, std::string> res;
            if (op == "new") {
                TrayIconSpec spec;
                spec.id = id;
                spec.tooltip = tooltip;
                res = handle->tray().create(std::move(spec));
            } else {
                res = handle->tray().set_tooltip(id, tooltip);
            }
            if (res) {
                r.resolve(op == "new" ? JsonValue(id) : JsonValue(nullptr));
            } else {
                r.reject(res.error());
            }
        });
        return true;
    }
    return false;  // no meaning here: the router answers "… unimplemented"
}

}  // namespace

// Splits at the first bar: in "plugin:window|title" it stands at index 13, so the plugin is the 6
// characters from index 7, "window", and the operation is "title". The name must already begin
// with "plugin:", since the prefix is skipped by length and not compared. False means that no
// branch took the command.
bool dispatch_plugin_command(GtkShell::State& st, CommandCall& call) {
    std::string_view name = call.name;
    size_t bar = name.find('|');
    if (bar == std::string_view::npos) return false;
    std::string plugin(name.substr(7, bar - 7));  // after "plugin:"
    std::string op(name.substr(bar + 1));
    if (plugin == "window") return window_command(st, op, call);
    if (plugin == "event") return event_command(st, op, call);
    if (plugin == "tray") return tray_command(st, op, call);
    if (plugin == "deep-link" && op == "get_current") {
        call.resolver.resolve(nullptr);  // links arrive through the second-instance hand-over
        return true;
    }
    if (plugin == "shell" && op == "open") {
        std::string path = json_read::get_string(call.args, "path").value_or("");
        std::string scheme = url_scheme(path);
        // The scheme is checked before the opener is called, so a link of another kind never
        // reaches it from here.
        if (scheme != "http" && scheme != "https") {
            call.resolver.reject("only http and https links can be opened");
            return true;
        }
        auto res = st.handle->opener().open_url(path);
        if (res) {
            call.resolver.resolve(nullptr);
        } else {
            call.resolver.reject(res.error());
        }
        return true;
    }
    return false;
}

}  // namespace pelbux::shell::gtk
