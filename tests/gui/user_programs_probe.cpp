// user_programs_probe: run as the desktop user (as the window now always is), opens a link
// through the shell's opener and asks the save dialog (no portal on the test's bus, so its
// zenity fall-back), then prints one line per outcome. The test's stand-ins for xdg-open and
// zenity record who ran them; a mailto link must be refused before any program runs.
#include <cstdio>
#include <string>

#include "shell/gtk/opener.hpp"
#include "shell/gtk/save_dialog_portal.hpp"

int main() {
    pelbux::shell::gtk::GioOpener opener;
    auto mail = opener.open_url("mailto:someone@pelbux.example");
    std::printf("mailto %s\n", mail ? "opened" : ("refused: " + mail.error()).c_str());
    auto web = opener.open_url("https://pelbux.example/?app_auth=1&user_code=ABCD-1234");
    std::printf("https %s\n", web ? "opened" : ("failed: " + web.error()).c_str());
    pelbux::shell::gtk::PortalSaveDialog dialog;
    auto out = dialog.save_file({"pelbux-logs-1.txt", {{"Text", {"txt"}}}, {}});
    using Kind = pelbux::shell::SaveDialogOutcome::Kind;
    std::printf("dialog %s %s\n",
                out.kind == Kind::Chosen ? "chosen" : out.kind == Kind::Cancelled ? "cancelled" : "unavailable",
                out.kind == Kind::Chosen ? out.path.c_str() : out.reason.c_str());
    std::fflush(stdout);
    return 0;
}
