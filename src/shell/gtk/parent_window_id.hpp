// The window identifier the desktop portal takes to parent its dialogs.
#pragma once
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace pelbux::shell::gtk {

// "x11:<hex id>" for a window on X11 (realising it when needed); empty elsewhere.
std::string portal_parent_window_id(GtkWidget* window);

}  // namespace pelbux::shell::gtk
