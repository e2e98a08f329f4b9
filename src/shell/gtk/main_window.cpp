// The window "main": fixed size, centred, no system title bar, the app icon, and a dark
// background from the first frame on.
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

void on_destroy(GtkWidget*, gpointer data) {
    auto* st = static_cast<GtkShell::State*>(data);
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
    g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), &st);
    g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), &st);
    g_signal_connect(st.view, "button-press-event", G_CALLBACK(on_button_press), &st);
    g_signal_connect(st.view, "button-release-event", G_CALLBACK(on_button_release), &st);
    return w;
}

}  // namespace pelbux::shell::gtk
