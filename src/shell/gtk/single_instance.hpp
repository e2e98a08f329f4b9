// One running copy per user session. Decided before GTK or WebKit is initialised:
//  - a GApplication under the application identifier, registered on the session bus, owns the
//    name; a later start finds it there, hands over its command line and working directory over
//    D-Bus and ends;
//  - an exclusive lock file in the runtime directory guards the case without a session bus
//    (there uniqueness would silently disappear, and a second copy's start-up clean-up would
//    tear down the first copy's live tunnel).
// The primary never calls g_application_run: the GTK main loop iterates the default main
// context, which is where the registered application receives the forwarded command lines.
#pragma once
#include <gio/gio.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pelbux::shell::gtk {

class SingleInstance {
public:
    enum class Role {
        Primary,     // this process goes on to start the program
        HandedOver,  // the running copy got the command line; exit 0 now
        Refused,     // another copy runs but could not be reached; reason on stderr; exit 0 now
    };
    struct Claim {
        Role role = Role::Refused;
        std::unique_ptr<SingleInstance> instance;  // only for Primary
        std::string message;  // why (Refused: already written to stderr); may note a degraded Primary
    };
    // argv: the command line (program name first); forwarded unchanged on a hand-over.
    // Call on the main thread, before gtk_init, with the default main context free.
    using Handler = std::function<void(std::vector<std::string> argv, std::string cwd)>;

    static Claim claim(const std::string& app_id, const std::vector<std::string>& argv,
                       const std::string& runtime_dir);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Receives each later start's command line on the main context. Command lines that arrived
    // before a handler was set are delivered (from an idle callback) once one is set, in the
    // order they came and ahead of any that come after.
    void set_handler(Handler handler);
    // The registered application, or nullptr when no session bus was reachable.
    GApplication* application() const { return app_; }
    const std::string& lock_path() const { return lock_path_; }

    // The lock file used for runtime_dir (a per-user file under /tmp when it is empty).
    static std::string lock_path_for(const std::string& app_id, const std::string& runtime_dir);

private:
    SingleInstance() = default;
    static int on_command_line(GApplication* app, GApplicationCommandLine* cmdline, gpointer self);
    static gboolean drain_pending(gpointer self);
    void deliver(std::vector<std::string> argv, std::string cwd);
    void call_handler(std::vector<std::string> argv, std::string cwd);

    GApplication* app_ = nullptr;
    int lock_fd_ = -1;
    std::string lock_path_;
    Handler handler_;
    std::deque<std::pair<std::vector<std::string>, std::string>> pending_;
    guint drain_source_ = 0;
};

}  // namespace pelbux::shell::gtk
