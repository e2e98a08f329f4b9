// pelbux: the GTK/WebKitGTK shell running the program's start-up.
#include <cstdio>
#include <cstdlib>

#include "lib/run.hpp"
#include "shell/gtk/gtk_shell.hpp"

int main() {
    pelbux::shell::gtk::GtkShell shell;
    int code = pelbux::run(shell);
    // Worker threads may still be running: end here rather than in static destruction.
    std::fflush(nullptr);
    std::_Exit(code);
}
