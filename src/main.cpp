// pelbux: the GTK/WebKitGTK shell with the desktop integration, running the program's start-up.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/vpn/tech_log.hpp"
#include "lib/desktop_session.hpp"
#include "lib/run.hpp"
#include "pelbux/engine_settings.hpp"
#include "pelbux/settings.hpp"
#include "shell/core/paths.hpp"
#include "shell/core/startup_trace.hpp"
#include "shell/gtk/allocator_pace.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/save_dialog_portal.hpp"
#include "shell/gtk/secret_store_libsecret.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/gtk/tray_indicator.hpp"
#include "shell/xdg/xdg_autostart.hpp"
#include "shell/xdg/xdg_link_scheme.hpp"

namespace {

[[noreturn]] void end_process(int code) {
    // Worker threads may still be running: end here rather than in static destruction.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    pelbux::shell::startup_mark("main");
    bool automation = false;
#if PELBUX_TEST_BUILD
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation") automation = true;
    }
#endif
    // Started as root for a desktop user (sudo, pkexec): become that user first of all, before
    // the single-instance claim and GTK and before any thread exists. The window never runs as
    // root on a user's display or bus; what needs root is the engine's, behind its socket. A
    // root start with no user named stays root only on root's own display.
    if (::geteuid() == 0) {
        auto env = [](const char* name) -> std::optional<std::string> {
            const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): no thread yet
            if (!v || !*v) return std::nullopt;
            return std::string(v);
        };
        auto plan = pelbux::plan_root_start(env);
        if (plan.what == pelbux::RootStart::Refuse) {
            std::fprintf(stderr, "%s\n", pelbux::kRootStartRefusal);
            end_process(1);
        }
        if (plan.what == pelbux::RootStart::Become) {
            const pelbux::DesktopUser& user = *plan.user;
            if (auto dropped = pelbux::become_desktop_user(user); !dropped) {
                std::fprintf(stderr, "pelbux: cannot run as %s: %s\n", user.name.c_str(),
                             dropped.error().c_str());
                end_process(1);
            }
        }
    }
    // WebKit's system memory monitor reads the machine's memory figures every few seconds and
    // passes them to the web process, which wakes for each: with the window hidden behind a
    // running tunnel for hours, that was half of the program's idle CPU. The page is one small
    // document, and each web process still keeps to its own memory limit. Set before any thread
    // starts (the environment is not safe to change later); a value the user set is kept.
    ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
    // The allocator's scavenger wakes ten times a second while the shown page changes anything
    // (the connected clock's second); once in five seconds is enough for one small page. The web
    // processes get the same from the program's web-process extension.
    (void)pelbux::shell::gtk::pace_allocator_scavenger();

    using namespace pelbux::shell;
    const std::string app_id(pelbux::settings::kAppId);
    const Paths paths = Paths::from_environment();

    // Before GTK or WebKit start: a second copy hands its command line to the running one and
    // ends, so that its start-up clean-up never touches the first copy's tunnel.
    auto claim = gtk::SingleInstance::claim(app_id, std::vector<std::string>(argv, argv + argc),
                                            paths.runtime_dir);
    if (claim.role != gtk::SingleInstance::Role::Primary) end_process(0);
    startup_mark("single instance claimed");

    // Leaked on purpose: they live as long as the process, which ends without destroying them.
    auto* main_thread = new gtk::GlibMainThread();
    gtk::GtkShellOptions options;
    options.ports.tray = std::make_shared<gtk::IndicatorTray>(*main_thread);
    auto save_dialog = std::make_shared<gtk::PortalSaveDialog>();
    options.ports.save_dialog = save_dialog;
    options.on_parent_window = [save_dialog](const std::string& id) { save_dialog->set_parent_window(id); };
    options.ports.secrets = std::make_shared<gtk::LibsecretStore>(
        app_id, paths.app_config_dir(), [](const std::string& note) { pelbux::tech_log(note); });
    options.ports.autostart = std::make_shared<xdg::XdgAutostart>(paths.config_home, app_id);
    options.ports.deep_links = std::make_shared<xdg::XdgLinkScheme>(paths.data_home, app_id);
    options.application = claim.instance->application();
#if PELBUX_TEST_BUILD
    options.automation = automation;
#else
    (void)automation;
#endif
    auto* shell = new gtk::GtkShell(options);
    startup_mark("ports made");
    claim.instance->set_handler([shell](std::vector<std::string> second_argv, std::string cwd) {
        shell->deliver_second_instance(std::move(second_argv), std::move(cwd));
    });
    pelbux::RunOptions run_options;
    run_options.engine_socket =
        std::string(pelbux::settings::kEngineSocketDir) + "/" + std::string(pelbux::settings::kEngineSocketName);
    end_process(pelbux::run(*shell, run_options));
}
