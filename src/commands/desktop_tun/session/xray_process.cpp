#include "commands/desktop_tun/session/xray_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <string_view>
#include <thread>

#include "commands/desktop_tun/session/command_runner.hpp"
#include "commands/desktop_tun/session/core_identity.hpp"
#include "commands/desktop_tun/session/output_reader.hpp"
#include "common/test_hooks.hpp"
#include "common/text.hpp"
#include "pelbux/engine_settings.hpp"

namespace pelbux::session {
namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// One thread that lives as long as the process and does all core spawns. Leaked on purpose:
// its lifetime is the process's.
class SpawnerThread {
  public:
    using Job = std::function<void()>;
    static SpawnerThread& instance() {
        static auto* t = new SpawnerThread();
        return *t;
    }
    void post(Job job) {
        {
            std::lock_guard lk(mu_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

  private:
    SpawnerThread() {
        std::thread([this] {
            for (;;) {
                Job job;
                {
                    std::unique_lock lk(mu_);
                    cv_.wait(lk, [this] { return !jobs_.empty(); });
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                try {
                    job();
                } catch (...) {
                }
            }
        }).detach();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
};

// One output pipe of a core under the early-exit watch: what it printed so far.
struct WatchedPipe {
    int fd = -1;
    std::string head;
    size_t scanned = 0;  // the head's complete lines before this offset are looked at
    bool open = true;    // no end of file or read error yet, and below the head's limit
    bool said_started = false;
};

// What the watch keeps of one pipe at most; past it the pipe waits for its reader.
constexpr size_t kWatchHeadLimit = 1 << 20;

// Looks at the lines of the head that are complete and not yet looked at.
void scan_head(WatchedPipe& p) {
    for (size_t nl; (nl = p.head.find('\n', p.scanned)) != std::string::npos; p.scanned = nl + 1) {
        if (core_started_line(std::string_view(p.head).substr(p.scanned, nl - p.scanned))) {
            p.said_started = true;
        }
    }
}

// Waits up to `wait` for output on the pipes still open and takes what came.
void watch_pipes(WatchedPipe& out, WatchedPipe& err, std::chrono::milliseconds wait) {
    pollfd fds[2];
    WatchedPipe* owners[2];
    nfds_t n = 0;
    for (WatchedPipe* p : {&out, &err}) {
        if (!p->open) continue;
        fds[n] = pollfd{p->fd, POLLIN, 0};
        owners[n] = p;
        ++n;
    }
    int r = ::poll(fds, n, static_cast<int>(wait.count()));
    if (r <= 0) return;
    char buf[16384];
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        WatchedPipe& p = *owners[i];
        ssize_t got = ::read(p.fd, buf, sizeof buf);
        if (got > 0) {
            p.head.append(buf, static_cast<size_t>(got));
            scan_head(p);
            if (p.head.size() >= kWatchHeadLimit) p.open = false;
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            p.open = false;
        }
    }
}

std::string valid_or_empty(const std::string& s) {
    return text::is_valid_utf8(s) ? s : std::string();
}

}  // namespace

bool core_started_line(std::string_view line) {
    // core/xray.go: errors.LogWarning(ctx, "Xray ", Version(), " started"), once every feature
    // of the instance has started; printed as "... [Warning] core: Xray 26.3.27 started".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t at = line.find("] core: Xray ");
    if (at == std::string_view::npos) return false;
    const std::string_view rest = line.substr(at + 13);
    return rest.size() > 8 && rest.ends_with(" started") &&
           rest.find(' ') == rest.size() - 8;
}

Result<std::unique_ptr<process::Child>, std::string> spawn_with_death_signal(
    process::SpawnOptions opts) {
    opts.death_signal = SIGKILL;
    auto promise =
        std::make_shared<std::promise<Result<std::unique_ptr<process::Child>, std::string>>>();
    auto future = promise->get_future();
    SpawnerThread::instance().post(
        [promise, opts = std::move(opts)] { promise->set_value(process::Child::spawn(opts)); });
    return future.get();
}

Result<XrayProgram, DesktopError> find_xray_program_in(const std::string& resource_dir,
                                                       const std::string& exe_dir,
                                                       const std::string& build_dir) {
    std::vector<std::string> dirs;
    // A test binary's own place comes first: the build tree's stand-in is what its tests
    // script, and a real core that `dev.sh run` leaves beside the binaries must not take its
    // place.
    if (!build_dir.empty()) dirs.push_back(build_dir + "/bin");
    if (!resource_dir.empty()) dirs.push_back(resource_dir + "/bin");
    if (!exe_dir.empty()) dirs.push_back(exe_dir);
    for (const auto& dir : dirs) {
        for (const char* name : kXrayProgramNames) {
            std::string path = dir + "/" + name;
            if (exists(path)) return XrayProgram{path, dir};
        }
    }
    return unexpected(make_error(ErrorKind::FilesDamaged,
                                 std::string("бинарь Xray не найден, искали: ") +
                                     kXrayProgramNames[0] + ", " + kXrayProgramNames[1]));
}

Result<XrayProgram, DesktopError> find_xray_program(const std::string& resource_dir,
                                                    const std::string& exe_dir) {
    // The build tree's stand-in is a place for test binaries only: in the product it would be
    // a core that nobody installed.
    std::string build_dir;
    if (const auto* hooks = test_hooks::installed(); hooks && hooks->core_build_dir) {
        if (auto dir = hooks->core_build_dir()) build_dir = *dir;
    }
    return find_xray_program_in(resource_dir, exe_dir, build_dir);
}

bool xray_exited(XrayChildCell& cell) {
    std::lock_guard lk(cell.mu);
    if (!cell.child) return true;
    auto st = cell.child->try_wait();
    return st && st->has_value();
}

void kill_and_reap(XrayChildCell& cell) {
    std::lock_guard lk(cell.mu);
    if (!cell.child) return;
    cell.child->kill(SIGKILL);
    cell.child->wait();
}

Result<std::unique_ptr<process::Child>, DesktopError> start_xray(
    const std::string& program, const std::string& assets, const std::string& config_path,
    const std::shared_ptr<EngineLog>& log, const std::shared_ptr<XrayCounters>& counters,
    uint64_t generation) {
    const CoreIdentity who = core_identity(program, assets);
    if (auto handed = hand_core_files(who, config_path); !handed) return unexpected(std::move(handed).error());
    if (log && !who.fallback.empty()) {
        log->app_line("[desktop] Xray работает с uid root и только CAP_NET_ADMIN: " + who.fallback);
    }
    process::SpawnOptions opts;
    opts.confinement = core_confinement(who, config_path);
    opts.argv = {program, "run", "-c", config_path};
    opts.cwd = assets;
    opts.env = {{"XRAY_LOCATION_ASSET", assets}};
    opts.capture_output = true;
    // The core never reads its input; the null device keeps it off the client's own.
    opts.stdin_null = true;
    auto spawned = spawn_with_death_signal(std::move(opts));
    if (!spawned) {
        return unexpected(
            make_error(ErrorKind::FilesDamaged,
                       "ядро Xray не запустилось (" + program + "): " + spawned.error()));
    }
    std::unique_ptr<process::Child> child = std::move(spawned).value();
    const auto started = std::chrono::steady_clock::now();
    int out_fd = child->take_stdout_fd();
    int err_fd = child->take_stderr_fd();
    // The watch reads what the core prints meanwhile, so that its own word that it started ends
    // the watch early; the readers then take those bytes first.
    WatchedPipe out, err;
    out.fd = out_fd;
    err.fd = err_fd;
    std::optional<process::ExitStatus> exited;
    for (;;) {
        auto st = child->try_wait();
        if (!st) {
            child->kill(SIGKILL);
            child->wait();
            ::close(out_fd);
            ::close(err_fd);
            return unexpected(make_error(ErrorKind::CoreFailed,
                                         "состояние процесса Xray не читается: " + st.error()));
        }
        if (st->has_value()) {
            exited = **st;
            break;
        }
        if (out.said_started || err.said_started) break;
        const auto elapsed = std::chrono::steady_clock::now() - started;
        if (elapsed >= kEarlyExitWatch) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(kEarlyExitWatch - elapsed);
        watch_pipes(out, err, std::min(kEarlyExitStep, left + std::chrono::milliseconds(1)));
    }
    if (!exited) {
        start_output_reader({out_fd, counters, log, std::string(kXrayTag), generation, true,
                             std::move(out.head)});
        start_output_reader({err_fd, counters, log, std::string(kXrayTag), generation, false,
                             std::move(err.head)});
        if (log) log->app_line("[desktop] Xray запущен: " + program);
        return child;
    }
    std::string rest_out, rest_err;
    process::read_both(out_fd, err_fd, rest_out, rest_err, std::nullopt);
    ::close(out_fd);
    ::close(err_fd);
    std::string combined(text::trim(valid_or_empty(out.head + rest_out) +
                                    valid_or_empty(err.head + rest_err)));
    std::string code = exited->code ? std::to_string(*exited->code) : "unknown";
    if (log) log->app_line("[desktop] Xray завершился сразу (код " + code + "): " + combined);
    ErrorKind kind = classify_error_text(combined).value_or(ErrorKind::CoreFailed);
    return unexpected(make_error(kind, "ядро Xray завершилось сразу (код " + code +
                                           "): " + combined + " | bin " + program + " | assets " +
                                           assets + " | config " + config_path));
}

}  // namespace pelbux::session
