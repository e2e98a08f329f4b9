// Test program over PortalSaveDialog: asks once, as the log export does, and prints the outcome
// as one JSON line.
//   save_dialog_probe PARENT_WINDOW DEFAULT_NAME [START_DIR]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "shell/gtk/save_dialog_portal.hpp"

using namespace pelbux::shell;

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    gtk::PortalSaveDialog dialog;
    dialog.set_parent_window(argv[1]);
    // argv[3], when given: the folder the dialog opens in.
    SaveDialogRequest req{argv[2], {{"Text", {"txt", "log"}}}, argc > 3 ? argv[3] : ""};
    SaveDialogOutcome out = dialog.save_file(req);
    const char* kinds[] = {"chosen", "cancelled", "unavailable"};
    nlohmann::json j = {{"kind", kinds[static_cast<int>(out.kind)]}, {"path", out.path}, {"reason", out.reason}};
    std::printf("%s\n", j.dump().c_str());
    return 0;
}
