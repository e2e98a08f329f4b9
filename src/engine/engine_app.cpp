#include "engine/engine_app.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "commands/desktop_tun/connect/engine_seam.hpp"
#include "commands/firewall/kill_switch_seam.hpp"
#include "commands/vpn/engine.hpp"
#include "commands/vpn/session_log.hpp"
#include "commands/vpn/tech_log.hpp"
#include "commands/vpn/xray_state.hpp"
#include "common/private_dir.hpp"
#include "common/process.hpp"
#include "engine/engine_ports.hpp"
#include "engine/legacy_token.hpp"
#include "lib/command_table.hpp"
#include "lib/exit_steps.hpp"
#include "lib/invoke_dispatch.hpp"
#include "pelbux/engine_settings.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX gives no header

namespace pelbux::engine {
namespace {

// Workers of the asynchronous commands and the door.
constexpr unsigned kWorkers = 2;

bool test_variable(const std::string& name) {
    return name == "PELBUX_EXEC_PATH" || name == "PELBUX_RESOLV_CONF" ||
           name == "PELBUX_RESOLV_BACKUP" || name == "TMPDIR" || name.starts_with("NK_") ||
           name.starts_with("XRAY_STANDIN_");
}

// The configuration home of what the engine keeps: the kill-switch and phone files in
// <state>/config/<app id>/, where a root window of an earlier version kept them.
std::string engine_config_home() {
    return std::string(settings::kRootStateDir) + "/config";
}

// The engine's places: that directory, checked root-only, and the program's own directory for
// the core. Nothing comes from the environment.
Result<shell::Paths, std::string> engine_paths() {
    auto config = files::PrivateDir::open(engine_config_home());
    if (!config) return unexpected(std::move(config).error());
    shell::Paths p;
    p.config_home = config->path();
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) p.exe_dir = exe.parent_path().string();
    p.resource_dir = p.exe_dir.empty() ? std::string() : p.exe_dir + "/../lib/pelbux";
    return p;
}

void to_stderr(const std::string& line) {
    std::string text = "pelbux-engine: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The technical log goes to the session log, as in the window, and to standard error.
void install_engine_tech_log(const std::shared_ptr<SessionLog>& log) {
    auto cb = std::make_shared<const TechLogCallback>([log](std::string text) {
        to_stderr(text);
        session_log_append(log, "[tech] " + text);
    });
    set_tech_log_hook(std::move(cb));
}

// A stop waits this long for the connects it cancelled to answer, so that nothing a connect
// was bringing up outlives the engine.
constexpr auto kStopWaitForConnects = std::chrono::seconds(20);

// The connects that have not answered yet.
class PendingConnects {
  public:
    void begin() {
        std::lock_guard lk(mu_);
        ++count_;
    }
    void end() {
        std::lock_guard lk(mu_);
        --count_;
        cv_.notify_all();
    }
    void wait_idle(std::chrono::seconds limit) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, limit, [this] { return count_ == 0; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    long count_ = 0;
};

PendingConnects& pending_connects() {
    static auto* const p = new PendingConnects();  // leaked: a job may end after exit began
    return *p;
}

void answer_request(shell::AppHandle& app, Request request, Reply reply) {
    auto id = std::make_shared<nlohmann::ordered_json>(std::move(request.id));
    const CommandSpec* spec = find_engine_command(request.cmd);
    const bool connect = spec && spec->name == "connect_vpn";
    if (connect) pending_connects().begin();
    shell::Resolver resolver([id, reply, connect](shell::Answer a) {
        reply(answer_line(*id, a));
        if (connect) pending_connects().end();
    });
    if (!spec) {
        resolver.reject("unknown command: " + request.cmd);
        return;
    }
    shell::CommandCall call{std::move(request.cmd), std::move(request.args), resolver};
    dispatch_command(app, *spec, call);
}

// The soft descriptor limit is raised to the hard one (at most this), so the door's connections
// and the engine's own work both fit; the children inherit it, and the core wants many too.
constexpr rlim_t kDescriptorsWanted = 65536;

void raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    const rlim_t want = lim.rlim_max == RLIM_INFINITY ? kDescriptorsWanted
                                                      : std::min(lim.rlim_max, kDescriptorsWanted);
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
        lim.rlim_cur = want;
        (void)::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

}  // namespace

void reset_environment(bool test_build) {
    std::vector<std::pair<std::string, std::string>> kept;
    if (test_build) {
        for (char** e = environ; e && *e; ++e) {
            const char* eq = std::strchr(*e, '=');
            if (!eq) continue;
            std::string name(*e, static_cast<size_t>(eq - *e));
            if (test_variable(name)) kept.emplace_back(std::move(name), std::string(eq + 1));
        }
    }
    ::clearenv();
    ::setenv("PATH", process::search_path().c_str(), 1);
    // The one variable the engine sets itself: code that finds its files without the handle (the
    // kill switch's first use) resolves them from it, to the same root-only place.
    ::setenv("XDG_CONFIG_HOME", engine_config_home().c_str(), 1);
    for (const auto& [k, v] : kept) ::setenv(k.c_str(), v.c_str(), 1);
}

Result<Engine, std::string> start_engine() {
    auto paths = engine_paths();
    if (!paths) return unexpected(std::move(paths).error());
    raise_descriptor_limit();

    Engine e;
    e.main_thread = std::make_shared<headless::LoopMainThread>();
    auto runtime = std::make_shared<shell::Runtime>(kWorkers);
    DoorPlace place{std::string(settings::kEngineSocketDir), std::string(settings::kEngineSocketName),
                    std::string(settings::kEngineGroup)};
    auto door = Door::open(runtime->io(), std::move(place));
    if (!door) return unexpected(std::move(door).error());
    e.door = std::move(door).value();
    for (const auto& note : e.door->notes()) to_stderr(note);
    to_stderr("door: at most " + std::to_string(e.door->connection_cap()) + " connections, " +
              std::to_string(kMaxConnectionsPerUser) + " of each user but root");

    auto log = std::make_shared<SessionLog>();
    install_engine_tech_log(log);
    auto states = std::make_shared<shell::StateRegistry>();
    states->manage<XrayState>(std::make_shared<XrayState>(log));
    e.app = std::make_shared<shell::AppHandle>(engine_ports(e.door, e.main_thread), std::move(runtime),
                                               std::move(states),
                                               std::make_shared<const shell::AppContext>(),
                                               std::move(paths).value());
    if (!tunnel_engine()) set_tunnel_engine(make_real_tunnel_engine());
    return e;
}

int serve(Engine& e) {
    auto& app = *e.app;
    // The start-up jobs that need root: tunnel leftovers of a run that ended without teardown,
    // then the kill switch from its file. Connects wait for the clean-up.
    if (auto engine = tunnel_engine()) {
        engine->cleanup_scheduled();
        app.runtime().spawn_blocking([engine] { engine->cleanup_leftovers(); });
    }
    app.runtime().spawn_blocking([&app] { restore_kill_switch(app); });

    // Synchronous commands run on the main thread one at a time, as in the window.
    auto app_ptr = e.app;
    auto main = e.main_thread;
    e.door->serve([app_ptr, main](Request request, Reply reply) {
        // The one request whose answer depends on who asks: the door's own, off the table.
        if (request.cmd == kTakeLegacyTokenCommand) {
            app_ptr->runtime().spawn_blocking([app_ptr, request = std::move(request), reply = std::move(reply)] {
                const std::string file = app_ptr->paths().app_config_dir() + "/" + kLegacyTokenFileName;
                auto taken = take_legacy_token(file);
                if (!taken.note.empty()) tech_log("служба: " + taken.note);
                shell::json value = taken.token ? shell::json(*taken.token) : shell::json(nullptr);
                reply(answer_line(request.id, shell::Answer::success(std::move(value))));
            });
            return;
        }
        main->post([app_ptr, request = std::move(request), reply = std::move(reply)]() mutable {
            answer_request(*app_ptr, std::move(request), std::move(reply));
        });
    });

    // A stop signal: no new connection, the session down as disconnect_vpn takes it down, the
    // kill switch settled for a tunnel that is down, then the end.
    auto signals = std::make_shared<asio::signal_set>(app.runtime().io(), SIGTERM, SIGINT);
    auto door = e.door;
    signals->async_wait([signals, door, app_ptr, main](const std::error_code& ec, int signo) {
        if (ec) return;
        to_stderr(std::string("stopping on ") + (signo == SIGTERM ? "SIGTERM" : "SIGINT"));
        door->close();
        app_ptr->runtime().spawn_blocking([app_ptr, main] {
            // The door is shut. A connect still running is cancelled and takes down what it had
            // made; one handed in before the door shut that has not begun yet is cancelled from
            // its start; the stored session goes as a disconnect takes it.
            auto state = app_ptr->state<XrayState>();
            if (state) {
                state->close_for_exit("служба останавливается");
                stop_session_on_quit(*state);
            }
            pending_connects().wait_idle(kStopWaitForConnects);
            if (state) stop_session_on_quit(*state);
            kill_switch_on_quit();
            main->quit(0);
        });
    });
    std::signal(SIGPIPE, SIG_IGN);
    to_stderr("serving on " + std::string(settings::kEngineSocketDir) + "/" +
              std::string(settings::kEngineSocketName));
    return main->loop();
}

}  // namespace pelbux::engine
