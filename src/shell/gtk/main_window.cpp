// The window "main": fixed size, centred, no system title bar, the app icon, and a dark
// background from the first frame on.
#include "shell/core/window_fit.hpp"
#include "shell/gtk/shell_state.hpp"

namespace pelbux::shell::gtk {
namespace {

GdkPixbuf* icon_pixbuf(const RgbaImage& img) {
    if (img.width == 0 || img.height == 0 || img.rgba.size() != size_t{img.width} * img.height * 4) {
        return nullptr;
    }
    GBytes* bytes = g_bytes_new(img.rgba.data(), img.rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                              static_cast<int>(img.width), static_cast<int>(img.height),
                                              static_cast<int>(img.width * 4));
    g_bytes_unref(bytes);
    return pb;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* st = static_cast<GtkShell::State*>(data);
    if (st->exiting) return TRUE;
    WindowEventResponse resp;
    if (st->spec.window_event) resp = st->spec.window_event(*st->handle, st->window_config.label,
                                                            WindowEvent::CloseRequested);
    // The hook asked to exit (the window goes with the loop) or kept the window: no destroy now.
    if (st->exiting || resp.prevent_close) return TRUE;
    return FALSE;
}

void on_destroy(GtkWidget* w, gpointer data) {
    auto* st = static_cast<GtkShell::State*>(data);
    if (st->monitors_changed) g_signal_handler_disconnect(gtk_widget_get_screen(w), st->monitors_changed);
    st->monitors_changed = 0;
    st->window = nullptr;
    st->view = nullptr;
    if (st->exiting) return;
    if (st->spec.window_event) {
        st->spec.window_event(*st->handle, st->window_config.label, WindowEvent::Destroyed);
    }
    // The last window is gone: the application ends unless the hook already chose a code.
    if (!st->exiting) st->request_exit(0);
}

gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
    auto* st = static_cast<GtkShell::State*>(data);
    // The page asks to drag on a mouse-down; moving the window needs this very press.
    st->last_press = {true, ev->button, ev->x_root, ev->y_root, ev->time};
    return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
    static_cast<GtkShell::State*>(data)->last_press.valid = false;
    return FALSE;
}

// The monitor of a window on the screen; for a new one, the monitor GTK centres it on: the one
// under the pointer, else the middle one.
GdkMonitor* placement_monitor(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    if (GdkWindow* shown = gtk_widget_get_mapped(window) ? gtk_widget_get_window(window) : nullptr) {
        if (GdkMonitor* m = gdk_display_get_monitor_at_window(display, shown)) return m;
    }
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        if (GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y)) return m;
    }
    int n = gdk_display_get_n_monitors(display);
    return n > 0 ? gdk_display_get_monitor(display, n / 2) : nullptr;
}

// The window's size is fixed, but a screen at a high scale may have less room than it needs
// (420 × 680 at a scale of 2 is taller than a 1920 × 1080 screen): then the window and the
// page's zoom go down together until it fits the monitor's work area, so the page keeps its
// layout and nothing of it, the bottom navigation included, is out of reach. A window already
// on the screen is moved back to the centre of the area.
void fit_to_screen(GtkShell::State& st, GtkWidget* window) {
    if (!window || !st.view) return;
    const WindowConfig& cfg = st.window_config;
    WorkArea area;
    if (GdkMonitor* m = placement_monitor(window)) {
        GdkRectangle r;
        gdk_monitor_get_workarea(m, &r);
        area = {r.x, r.y, r.width, r.height};
    }
    WindowFit fit = fit_window(cfg.width, cfg.height, area);
    GtkWindow* win = GTK_WINDOW(window);
    int old_w = 0, old_h = 0;
    gtk_widget_get_size_request(GTK_WIDGET(st.view), &old_w, &old_h);
    webkit_web_view_set_zoom_level(st.view, fit.zoom);
    if (old_w == fit.width && old_h == fit.height) return;
    gtk_window_set_default_size(win, fit.width, fit.height);
    gtk_widget_set_size_request(GTK_WIDGET(st.view), fit.width, fit.height);
    if (gtk_widget_get_mapped(window)) {
        gtk_window_resize(win, fit.width, fit.height);
        if (cfg.center) gtk_window_move(win, fit.x, fit.y);
    }
}

void on_monitors_changed(GdkScreen*, gpointer data) {
    auto* st = static_cast<GtkShell::State*>(data);
    fit_to_screen(*st, st->window);
}

void on_scale_changed(GtkWidget* window, GParamSpec*, gpointer data) {
    fit_to_screen(*static_cast<GtkShell::State*>(data), window);
}

}  // namespace

GtkWidget* create_main_window(GtkShell::State& st) {
    const WindowConfig& cfg = st.window_config;
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w);
    gtk_window_set_title(win, cfg.title.c_str());
    gtk_window_set_default_size(win, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
    gtk_widget_set_size_request(GTK_WIDGET(st.view), static_cast<int>(cfg.width),
                                static_cast<int>(cfg.height));
    gtk_window_set_resizable(win, cfg.resizable);
    gtk_window_set_decorated(win, cfg.decorations);
    gtk_window_set_deletable(win, cfg.closable);
    gtk_window_set_accept_focus(win, cfg.focusable);
    gtk_window_set_focus_on_map(win, cfg.focus);
    gtk_window_set_keep_above(win, cfg.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, cfg.skip_taskbar);
    if (cfg.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icon = icon_pixbuf(st.spec.context->default_window_icon)) {
        gtk_window_set_icon(win, icon);
        g_object_unref(icon);
    }

    // The window's own background is dark too, so nothing white shows while the page loads.
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #080808; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(st.view));
    fit_to_screen(st, w);
    st.monitors_changed = g_signal_connect(gtk_widget_get_screen(w), "monitors-changed",
                                           G_CALLBACK(on_monitors_changed), &st);
    g_signal_connect(w, "notify::scale-factor", G_CALLBACK(on_scale_changed), &st);
    g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), &st);
    g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), &st);
    g_signal_connect(st.view, "button-press-event", G_CALLBACK(on_button_press), &st);
    g_signal_connect(st.view, "button-release-event", G_CALLBACK(on_button_release), &st);
    return w;
}

}  // namespace pelbux::shell::gtk
