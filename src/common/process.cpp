#include "common/process.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/test_hooks.hpp"
#include "common/text.hpp"

namespace pelbux::process {
namespace {

constexpr const char* kFixedPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The process descriptor of a child not yet reaped; -1 when the kernel has none to give.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

ExitStatus decode_status(int raw) {
    ExitStatus st;
    if (WIFEXITED(raw)) st.code = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) st.signal = WTERMSIG(raw);
    return st;
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

struct Prepared {
    std::string program;
    std::vector<std::string> argv_store;
    std::vector<std::string> env_store;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

Result<Prepared, std::string> prepare(const SpawnOptions& opts) {
    if (opts.argv.empty()) return unexpected(std::string("empty argument vector"));
    auto program = find_program(opts.argv[0]);
    if (!program) return unexpected(text::os_error_text(ENOENT));
    Prepared p;
    p.program = *program;
    p.argv_store = opts.argv;
    std::vector<std::pair<std::string, std::string>> env = {
        {"PATH", search_path()}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}};
    // Desktop programs (xdg-mime, zenity) need to find the session; nothing else is inherited.
    for (const char* name : {"HOME", "USER", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                             "DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                             "XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP", "XAUTHORITY", "TMPDIR"}) {
        if (const char* v = std::getenv(name)) env.emplace_back(name, v);  // NOLINT(concurrency-mt-unsafe)
    }
    // Test binaries hand on the settings of their fakes (stand-in core, resolvectl, ip wrapper).
    if (const auto* hooks = test_hooks::installed(); hooks && hooks->child_env) {
        for (auto& kv : hooks->child_env()) env.push_back(std::move(kv));
    }
    for (const auto& [k, v] : opts.env) {
        bool replaced = false;
        for (auto& e : env) {
            if (e.first == k) {
                e.second = v;
                replaced = true;
            }
        }
        if (!replaced) env.emplace_back(k, v);
    }
    for (const auto& [k, v] : env) p.env_store.push_back(k + "=" + v);
    for (auto& a : p.argv_store) p.argv.push_back(a.data());
    p.argv.push_back(nullptr);
    for (auto& e : p.env_store) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    return p;
}

struct Pipes {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int status[2] = {-1, -1};  // carries errno of a failed exec back to the parent
    int in[2] = {-1, -1};      // standard input's pipe, filled before the start
    void close_all() {
        for (int* fds : {out, err, status, in}) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i] >= 0) ::close(fds[i]);
                fds[i] = -1;
            }
        }
    }
};

// The child of a plain spawn (no death signal, no other identity) shares this process's memory
// until it execs instead of copying its page tables: a fork of the desktop process, with the web
// view's mappings, costs milliseconds and copy-on-write faults on both sides, and the supervisor
// runs a few short commands every tick for as long as a tunnel is up.
Result<pid_t, std::string> spawn_plain(const SpawnOptions& opts, Prepared& p, Pipes& pipes,
                                       const char* cwd) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (int e = ::posix_spawn_file_actions_init(&fa); e != 0) return unexpected(text::os_error_text(e));
    if (int e = ::posix_spawnattr_init(&attr); e != 0) {
        ::posix_spawn_file_actions_destroy(&fa);
        return unexpected(text::os_error_text(e));
    }
    int e = 0;
    if (pipes.in[0] >= 0) {
        if (e == 0) e = ::posix_spawn_file_actions_adddup2(&fa, pipes.in[0], 0);
    } else if (opts.stdin_null && e == 0) {
        e = ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDWR, 0);
    }
    if (opts.capture_output) {
        if (e == 0) e = ::posix_spawn_file_actions_adddup2(&fa, pipes.out[1], 1);
        if (e == 0) e = ::posix_spawn_file_actions_adddup2(&fa, pipes.err[1], 2);
    } else {
        if (e == 0) e = ::posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_RDWR, 0);
        if (e == 0) e = ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_RDWR, 0);
    }
    if (cwd && e == 0) e = ::posix_spawn_file_actions_addchdir_np(&fa, cwd);
    // Last: the program gets standard input, output and error and no other descriptor of ours,
    // also none that lacks close-on-exec (a library's, or one opened by another thread).
    if (e == 0) e = ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t none;
    sigset_t pipe_only;
    sigemptyset(&none);
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    if (e == 0) e = ::posix_spawnattr_setsigmask(&attr, &none);
    if (e == 0) e = ::posix_spawnattr_setsigdefault(&attr, &pipe_only);
    if (e == 0) e = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (e == 0) e = ::posix_spawn(&pid, p.program.c_str(), &fa, &attr, p.argv.data(), p.envp.data());
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&fa);
    if (e != 0) return unexpected(text::os_error_text(e));
    return pid;
}

// In a forked child, after its standard descriptors are in place: the status pipe's end moves to
// descriptor 3 (close-on-exec, so exec closes it too) and every descriptor above it is closed,
// so the program starts with 0-2 only. Async-signal-safe.
constexpr int kChildStatusFd = 3;
void keep_only_standard_fds(int status_fd) {
    if (status_fd != kChildStatusFd) ::dup3(status_fd, kChildStatusFd, O_CLOEXEC);
    if (::close_range(kChildStatusFd + 1, ~0U, 0) != 0) {
        // A kernel without close_range: close what the descriptor limit allows.
        const long max = ::sysconf(_SC_OPEN_MAX);
        for (long fd = kChildStatusFd + 1; fd < (max > 0 ? max : 65536); ++fd) ::close(static_cast<int>(fd));
    }
}

// In a forked child: takes the confinement's identity and capabilities (see Confinement).
// Raw system calls only: glibc's id setters would try to reach the parent's other threads.
// Returns 0 or the errno of the step that failed.
int confine_child(const Confinement& c) {
    if (c.uid && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return errno;
    for (unsigned long cap = 0; cap < 64; ++cap) {
        if ((c.capabilities >> cap) & 1U) continue;
        // EINVAL: no such capability on this kernel (past its last).
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) return errno;
    }
    if (c.uid) {
        if (::syscall(SYS_setgroups, c.groups.size(), c.groups.data()) != 0) return errno;
        if (::syscall(SYS_setresgid, c.gid, c.gid, c.gid) != 0) return errno;
        if (::syscall(SYS_setresuid, *c.uid, *c.uid, *c.uid) != 0) return errno;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    for (int i = 0; i < 2; ++i) {
        const auto word = static_cast<uint32_t>(c.capabilities >> (32 * i));
        data[i].effective = data[i].permitted = data[i].inheritable = word;
    }
    if (::syscall(SYS_capset, &header, data) != 0) return errno;
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return errno;
    for (unsigned long cap = 0; cap < 64; ++cap) {
        if (((c.capabilities >> cap) & 1U) &&
            ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0)
            return errno;
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    // Only a file it may not read stops it here: what is missing is the program's to report.
    for (const auto& path : c.must_read) {
        if (::access(path.c_str(), R_OK) != 0 && errno == EACCES) return errno;
    }
    return 0;
}

// Standard input's pipe, its whole text already in it and the writing end closed: the pipe is
// made large enough first, so the writes never wait for a reader.
Result<void, std::string> fill_stdin(const std::string& data, Pipes& pipes) {
    constexpr size_t kMost = 1 << 20;
    if (data.size() > kMost) return unexpected(std::string("standard input larger than 1 MiB"));
    if (::pipe2(pipes.in, O_CLOEXEC) != 0) return unexpected(text::os_error_text(errno));
    if (data.size() > 65536) {
        const int got = ::fcntl(pipes.in[1], F_SETPIPE_SZ, static_cast<int>(data.size()));
        if (got < 0 || static_cast<size_t>(got) < data.size()) {
            const int e = got < 0 ? errno : ENOSPC;
            return unexpected(text::os_error_text(e));
        }
    }
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(pipes.in[1], data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return unexpected(text::os_error_text(n < 0 ? errno : EPIPE));
        done += static_cast<size_t>(n);
    }
    ::close(pipes.in[1]);
    pipes.in[1] = -1;
    return {};
}

// Forks and execs; returns the pid, with the parent ends of the pipes left in pipes.
Result<pid_t, std::string> fork_exec(const SpawnOptions& opts, Prepared& p, Pipes& pipes) {
    if (opts.stdin_data) {
        if (auto filled = fill_stdin(*opts.stdin_data, pipes); !filled) {
            pipes.close_all();
            return unexpected(std::move(filled).error());
        }
    }
    if (opts.capture_output) {
        if (::pipe2(pipes.out, O_CLOEXEC) != 0 || ::pipe2(pipes.err, O_CLOEXEC) != 0) {
            int e = errno;
            pipes.close_all();
            return unexpected(text::os_error_text(e));
        }
    }
    const char* cwd = opts.cwd ? opts.cwd->c_str() : nullptr;
    if (!opts.death_signal && !opts.confinement) {
        auto spawned = spawn_plain(opts, p, pipes, cwd);
        if (pipes.in[0] >= 0) {
            ::close(pipes.in[0]);
            pipes.in[0] = -1;
        }
        if (opts.capture_output) {
            ::close(pipes.out[1]);
            ::close(pipes.err[1]);
            pipes.out[1] = pipes.err[1] = -1;
        }
        if (!spawned) pipes.close_all();
        return spawned;
    }
    if (::pipe2(pipes.status, O_CLOEXEC) != 0) {
        int e = errno;
        pipes.close_all();
        return unexpected(text::os_error_text(e));
    }
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        pipes.close_all();
        return unexpected(text::os_error_text(e));
    }
    if (pid == 0) {
        // Child: async-signal-safe calls only.
        auto fail_child = [](int e) {
            ssize_t ignored = ::write(kChildStatusFd, &e, sizeof e);
            (void)ignored;
            ::_exit(127);
        };
        // Before the death signal: a change of user clears it.
        int confined = opts.confinement ? confine_child(*opts.confinement) : 0;
        if (opts.death_signal != 0) {
            ::prctl(PR_SET_PDEATHSIG, opts.death_signal);
            if (::getppid() != parent) ::_exit(127);
        }
        sigset_t all;
        sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        int devnull = ::open("/dev/null", O_RDWR);
        if (pipes.in[0] >= 0) ::dup2(pipes.in[0], 0);
        else if (opts.stdin_null && devnull >= 0) ::dup2(devnull, 0);
        if (opts.capture_output) {
            ::dup2(pipes.out[1], 1);
            ::dup2(pipes.err[1], 2);
        } else if (devnull >= 0) {
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        keep_only_standard_fds(pipes.status[1]);
        if (confined != 0) fail_child(confined);
        if (cwd && ::chdir(cwd) != 0) fail_child(errno);
        ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
        fail_child(errno);
    }
    ::close(pipes.status[1]);
    pipes.status[1] = -1;
    if (pipes.in[0] >= 0) {
        ::close(pipes.in[0]);
        pipes.in[0] = -1;
    }
    if (opts.capture_output) {
        ::close(pipes.out[1]);
        ::close(pipes.err[1]);
        pipes.out[1] = pipes.err[1] = -1;
    }
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(pipes.status[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(pipes.status[0]);
    pipes.status[0] = -1;
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        pipes.close_all();
        return unexpected(text::os_error_text(child_errno));
    }
    return pid;
}

}  // namespace

std::string search_path() {
    if (const auto* hooks = test_hooks::installed(); hooks && hooks->exec_path) {
        if (auto path = hooks->exec_path()) return *path;
    }
    return kFixedPath;
}

std::optional<std::string> find_program(const std::string& program) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        if (is_executable_file(program)) return program;
        return std::nullopt;
    }
    std::string path = search_path();
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + program;
            if (is_executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

bool read_both(int out_fd, int err_fd, std::string& out, std::string& err,
               std::optional<std::chrono::steady_clock::time_point> deadline) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    char buf[16384];
    for (;;) {
        int open_count = 0;
        for (auto& f : fds) open_count += f.fd >= 0 ? 1 : 0;
        if (open_count == 0) return true;
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            wait_ms = static_cast<int>(left.count());
        }
        int r = ::poll(fds, 2, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return true;
        }
        if (r == 0) return false;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;  // end of file; the caller owns and closes the descriptor
            }
        }
    }
}

Result<RunOutput, std::string> run(const SpawnOptions& opts, std::chrono::milliseconds timeout) {
    auto prepared = prepare(opts);
    if (!prepared) return unexpected(std::move(prepared).error());
    Pipes pipes;
    auto pid = fork_exec(opts, *prepared, pipes);
    if (!pid) return unexpected(std::move(pid).error());
    RunOutput result;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout.count() > 0) deadline = std::chrono::steady_clock::now() + timeout;
    if (opts.capture_output) {
        if (!read_both(pipes.out[0], pipes.err[0], result.out, result.err, deadline)) {
            result.timed_out = true;
            ::kill(*pid, SIGKILL);
        }
    } else if (deadline) {
        // Poll for the exit until the deadline.
        for (;;) {
            int raw = 0;
            pid_t r = ::waitpid(*pid, &raw, WNOHANG);
            if (r == *pid) {
                pipes.close_all();
                result.status = decode_status(raw);
                return result;
            }
            if (std::chrono::steady_clock::now() >= *deadline) {
                result.timed_out = true;
                ::kill(*pid, SIGKILL);
                break;
            }
            ::usleep(5000);
        }
    }
    pipes.close_all();
    int raw = 0;
    while (::waitpid(*pid, &raw, 0) < 0 && errno == EINTR) {
    }
    result.status = decode_status(raw);
    return result;
}

Result<std::unique_ptr<Child>, std::string> Child::spawn(const SpawnOptions& opts) {
    auto prepared = prepare(opts);
    if (!prepared) return unexpected(std::move(prepared).error());
    Pipes pipes;
    auto pid = fork_exec(opts, *prepared, pipes);
    if (!pid) return unexpected(std::move(pid).error());
    std::unique_ptr<Child> child(new Child());
    child->pid_ = *pid;
    child->pidfd_ = open_pidfd(*pid);
    child->out_fd_ = pipes.out[0];
    child->err_fd_ = pipes.err[0];
    return child;
}

Child::~Child() {
    if (pidfd_ >= 0) ::close(pidfd_);
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

int Child::take_stdout_fd() {
    std::lock_guard lk(mu_);
    return std::exchange(out_fd_, -1);
}

int Child::take_stderr_fd() {
    std::lock_guard lk(mu_);
    return std::exchange(err_fd_, -1);
}

Result<std::optional<ExitStatus>, std::string> Child::try_wait() {
    std::lock_guard lk(mu_);
    if (status_) return std::optional<ExitStatus>(status_);
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>();
    if (r < 0) {
        const int err = errno;
        // Reaped by someone else: a dead core must not look alive for ever.
        if (err == ECHILD && pidfd_says_ended()) {
            status_ = ExitStatus{};
            return std::optional<ExitStatus>(status_);
        }
        return unexpected(text::os_error_text(err));
    }
    status_ = decode_status(raw);
    return std::optional<ExitStatus>(status_);
}

ExitStatus Child::wait() {
    {
        std::lock_guard lk(mu_);
        if (status_) return *status_;
    }
    // Wait without reaping and without the lock, so kill() and try_wait() stay responsive; the
    // reaping itself happens under the lock, which keeps the pid from being reused under us.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lk(mu_);
    if (status_) return *status_;
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, 0);
    } while (r < 0 && errno == EINTR);
    status_ = r == pid_ ? decode_status(raw) : ExitStatus{};
    return *status_;
}

bool Child::pidfd_says_ended() const {
    if (pidfd_ < 0) return false;
    pollfd p{pidfd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

bool Child::kill(int sig) {
    std::lock_guard lk(mu_);
    if (status_) return false;
#ifdef SYS_pidfd_send_signal
    if (pidfd_ >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0;
#endif
    return ::kill(pid_, sig) == 0;
}

}  // namespace pelbux::process
