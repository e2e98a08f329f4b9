#include "commands/desktop_tun/session/xray_process.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "commands/desktop_tun/session/command_runner.hpp"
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

std::string valid_or_empty(const std::string& s) {
    return text::is_valid_utf8(s) ? s : std::string();
}

}  // namespace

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
    process::SpawnOptions opts;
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
    std::optional<process::ExitStatus> exited;
    for (;;) {
        auto st = child->try_wait();
        if (!st) {
            child->kill(SIGKILL);
            child->wait();
            return unexpected(make_error(ErrorKind::CoreFailed,
                                         "состояние процесса Xray не читается: " + st.error()));
        }
        if (st->has_value()) {
            exited = **st;
            break;
        }
        if (std::chrono::steady_clock::now() - started >= kEarlyExitWatch) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    int out_fd = child->take_stdout_fd();
    int err_fd = child->take_stderr_fd();
    if (!exited) {
        start_output_reader({out_fd, counters, log, std::string(kXrayTag), generation, true});
        start_output_reader({err_fd, counters, log, std::string(kXrayTag), generation, false});
        if (log) log->app_line("[desktop] Xray запущен: " + program);
        return child;
    }
    std::string out, err;
    process::read_both(out_fd, err_fd, out, err, std::nullopt);
    ::close(out_fd);
    ::close(err_fd);
    std::string combined(text::trim(valid_or_empty(out) + valid_or_empty(err)));
    std::string code = exited->code ? std::to_string(*exited->code) : "unknown";
    if (log) log->app_line("[desktop] Xray завершился сразу (код " + code + "): " + combined);
    ErrorKind kind = classify_error_text(combined).value_or(ErrorKind::CoreFailed);
    return unexpected(make_error(kind, "ядро Xray завершилось сразу (код " + code +
                                           "): " + combined + " | bin " + program + " | assets " +
                                           assets + " | config " + config_path));
}

}  // namespace pelbux::session
