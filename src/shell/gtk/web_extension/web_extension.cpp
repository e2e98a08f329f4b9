// The program's web-process extension: WebKit loads it into each web process it starts for the
// window (from the directory the web context names) and calls the entry below once. All it does
// is pace the allocator's scavenger there as the window does in its own process; it touches no
// page and no WebKit object.
#include "shell/gtk/allocator_pace.hpp"

extern "C" __attribute__((visibility("default"))) void webkit_web_extension_initialize(void* /*extension*/) {
    (void)pelbux::shell::gtk::pace_allocator_scavenger();
}
