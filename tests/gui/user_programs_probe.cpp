// user_programs_probe UID: as root, with the desktop user set to UID as start-up sets it, opens
// a link through the shell's opener and asks the save dialog (no portal on the test's bus, so
// its zenity fall-back), then prints one line per outcome. The test's stand-ins for xdg-open and
// zenity record who ran them; a mailto link must be refused before any program runs.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/desktop_user.hpp"
#include "shell/gtk/opener.hpp"
#include "shell/gtk/save_dialog_portal.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: user_programs_probe UID\n");
        return 2;
    }
    auto user = pelbux::desktop_user_of(static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10)));
    if (!user) {
        std::fprintf(stderr, "no passwd entry for uid %s\n", argv[1]);
        return 2;
    }
    pelbux::set_desktop_user(user);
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
