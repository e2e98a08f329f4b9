// user_programs_probe: run as the desktop user (as the window now always is), opens a link
// through the shell's opener and asks the save dialog (no portal on the test's bus, so its
// zenity fall-back), then prints one line per outcome. The test's stand-ins for xdg-open and
// zenity record who ran them; a mailto link must be refused before any program runs.
// With APP_ID and CONFIG_DIR it also reads the session token from the user's secret store as the
// window does (the desktop's secret service, else the file) and prints it, waiting up to 10 s for
// one to appear.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "shell/gtk/opener.hpp"
#include "shell/gtk/save_dialog_portal.hpp"
#include "shell/gtk/secret_store_libsecret.hpp"

int main(int argc, char** argv) {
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
    if (argc == 3) {
        pelbux::shell::gtk::LibsecretStore store(argv[1], argv[2]);
        std::string line = "token none";
        for (int i = 0; i < 100; ++i) {
            auto token = store.get_token();
            if (!token) {
                line = "token error " + token.error();
                break;
            }
            if (token->has_value()) {
                line = "token " + **token + " (" + store.backend() + ")";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
    return 0;
}
