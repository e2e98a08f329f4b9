// Kept in its own file: Xlib's headers define macros (ButtonPress, …) that clash with our names.
#include "shell/gtk/parent_window_id.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>

namespace pelbux::shell::gtk {

std::string portal_parent_window_id(GtkWidget* window) {
    if (!window) return {};
    gtk_widget_realize(window);
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return {};
    char id[32];
    std::snprintf(id, sizeof id, "x11:%lx",
                  static_cast<unsigned long>(gdk_x11_window_get_xid(gdk_window)));
    return id;
}

}  // namespace pelbux::shell::gtk
