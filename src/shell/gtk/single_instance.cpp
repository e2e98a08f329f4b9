#include "shell/gtk/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/text.hpp"
#include "shell/gtk/session_bus.hpp"

namespace pelbux::shell::gtk {
namespace {

struct LockAttempt {
    enum class Kind { Taken, Held, Failed } kind = Kind::Failed;
    int fd = -1;
    std::string reason;
};

LockAttempt take_lock(const std::string& path) {
    LockAttempt a;
    // O_NOFOLLOW and the owner check keep another user's file (or a planted link) from
    // standing in for ours, which matters for the /tmp fallback.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        a.reason = path + ": " + text::os_error_text(errno);
        return a;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        a.reason = path + ": не обычный файл этого пользователя";
        return a;
    }
    if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) {
            a.kind = LockAttempt::Kind::Held;
        } else {
            a.reason = path + ": " + text::os_error_text(e);
        }
        return a;
    }
    // The holder's process id, for whoever looks at the file; the lock is what counts.
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        ssize_t ignored = ::pwrite(fd, pid.data(), pid.size(), 0);
        (void)ignored;
    }
    a.kind = LockAttempt::Kind::Taken;
    a.fd = fd;
    return a;
}

void say_refused(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
}

constexpr const char* kRefusedText =
    "PELBUX уже запущен, но передать ему команду не удалось; эта копия завершается, ничего не меняя";

}  // namespace

std::string SingleInstance::lock_path_for(const std::string& app_id, const std::string& runtime_dir) {
    if (!runtime_dir.empty()) return runtime_dir + "/" + app_id + ".lock";
    return "/tmp/" + app_id + "-" + std::to_string(::geteuid()) + ".lock";
}

SingleInstance::Claim SingleInstance::claim(const std::string& app_id,
                                            const std::vector<std::string>& argv,
                                            const std::string& runtime_dir) {
    Claim c;
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    self->lock_path_ = lock_path_for(app_id, runtime_dir);

    GApplication* app = nullptr;
    // Without a bus address GIO would autolaunch a private bus that no other copy shares.
    if (session_bus_address_known() && g_application_id_is_valid(app_id.c_str())) {
        app = g_application_new(app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
        g_signal_connect(app, "command-line", G_CALLBACK(&SingleInstance::on_command_line), self.get());
        GError* err = nullptr;
        if (!g_application_register(app, nullptr, &err)) {
            // No session bus: uniqueness rests on the lock file alone.
            g_clear_error(&err);
            g_object_unref(app);
            app = nullptr;
        }
    }

    if (app && g_application_get_is_remote(app)) {
        // Another copy owns the name: hand it our command line (and working directory) and
        // wait for its answer. The running copy's handler answers 0.
        std::vector<char*> raw;
        for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
        raw.push_back(nullptr);
        int status = g_application_run(app, static_cast<int>(argv.size()), raw.data());
        g_object_unref(app);
        if (status == 0) {
            c.role = Role::HandedOver;
            return c;
        }
        c.role = Role::Refused;
        c.message = kRefusedText;
        say_refused(c.message);
        return c;
    }

    LockAttempt lock = take_lock(self->lock_path_);
    if (lock.kind == LockAttempt::Kind::Held) {
        // A copy holds the lock but does not own the bus name we could reach (it runs without
        // a session bus, or on another one): it can be neither reached nor replaced.
        if (app) g_object_unref(app);
        c.role = Role::Refused;
        c.message = kRefusedText;
        say_refused(c.message);
        return c;
    }
    if (lock.kind == LockAttempt::Kind::Failed) {
        // The lock cannot be made at all (an unusable runtime directory). Refusing here would
        // keep the program from ever starting, so this copy goes on without that guard.
        c.message = "файл блокировки недоступен, вторая копия без шины сеанса не будет обнаружена: " + lock.reason;
    }
    self->lock_fd_ = lock.fd;
    self->app_ = app;
    c.role = Role::Primary;
    c.instance = std::move(self);
    return c;
}

SingleInstance::~SingleInstance() {
    if (drain_source_ != 0) g_source_remove(drain_source_);
    if (app_) {
        g_signal_handlers_disconnect_by_data(app_, this);
        g_object_unref(app_);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

void SingleInstance::set_handler(Handler handler) {
    handler_ = std::move(handler);
    if (handler_ && !pending_.empty() && drain_source_ == 0) {
        drain_source_ = g_idle_add(&SingleInstance::drain_pending, this);
    }
}

gboolean SingleInstance::drain_pending(gpointer p) {
    auto* self = static_cast<SingleInstance*>(p);
    self->drain_source_ = 0;
    while (self->handler_ && !self->pending_.empty()) {
        auto [argv, cwd] = std::move(self->pending_.front());
        self->pending_.pop_front();
        self->call_handler(std::move(argv), std::move(cwd));
    }
    return G_SOURCE_REMOVE;
}

void SingleInstance::deliver(std::vector<std::string> argv, std::string cwd) {
    // While earlier command lines still wait (no handler yet, or the drain has not run), a new
    // one goes behind them: the bus can hand one over before the idle drain gets its turn.
    if (!handler_ || !pending_.empty()) {
        pending_.emplace_back(std::move(argv), std::move(cwd));
        return;
    }
    call_handler(std::move(argv), std::move(cwd));
}

void SingleInstance::call_handler(std::vector<std::string> argv, std::string cwd) {
    try {
        handler_(std::move(argv), std::move(cwd));
    } catch (...) {
        // A hand-over never fails the running copy; nothing of its arguments is logged.
    }
}

int SingleInstance::on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer p) {
    auto* self = static_cast<SingleInstance*>(p);
    int argc = 0;
    gchar** args = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> argv;
    for (int i = 0; i < argc; ++i) argv.emplace_back(args[i] ? args[i] : "");
    g_strfreev(args);
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    self->deliver(std::move(argv), cwd ? cwd : "");
    return 0;
}

}  // namespace pelbux::shell::gtk
