// The one spawner for external programs: an argument vector (never a shell), a fixed PATH,
// close-on-exec pipes read together, and a child handle that remembers its exit status so that
// a reaped child never looks alive and no signal reaches a reused process id.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace pelbux::process {

// The search path for programs given without a slash: the fixed one (test binaries may put their
// fakes first through a test hook).
std::string search_path();
// Full path of program (itself when it contains a slash), or nothing when not found/executable.
std::optional<std::string> find_program(const std::string& program);

// Who a child runs as and what it may hold, set between fork and exec. Its bounding set is cut
// to `capabilities` (bit n: capability n), they become its permitted, effective, inheritable
// and ambient set (so they outlast the exec and the change of user, and nothing else does), and
// no exec can give it more (no_new_privs).
struct Confinement {
    // The identity taken for good (real, effective and saved ids, these supplementary groups);
    // nothing: the uid stays (root without root's capabilities).
    std::optional<uid_t> uid;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    uint64_t capabilities = 0;
    // Files the child must be able to read, checked as its new self before the exec: a spawn
    // that may not read one fails with EACCES like an exec it may not run.
    std::vector<std::string> must_read;
};

struct SpawnOptions {
    std::vector<std::string> argv;  // argv[0] is the program, looked up in search_path()
    std::optional<std::string> cwd = {};
    // Added to (or replacing entries of) a minimal environment: PATH, HOME, LANG=C.UTF-8, and
    // the display/session variables the desktop programs need.
    std::vector<std::pair<std::string, std::string>> env = {};
    bool capture_output = true;     // stdout/stderr as pipes; else /dev/null
    bool stdin_null = true;
    // Standard input's whole text, put into a pipe before the program starts (so that neither
    // side waits for the other) and closed; replaces stdin_null. At most 1 MiB.
    std::optional<std::string> stdin_data = {};
    int death_signal = 0;           // PR_SET_PDEATHSIG for the child when non-zero
    std::optional<Confinement> confinement = {};
};

struct ExitStatus {
    std::optional<int> code;    // normal exit
    std::optional<int> signal;  // killed by a signal
    bool success() const { return code && *code == 0; }
};

struct RunOutput {
    ExitStatus status;
    std::string out;  // raw, untrimmed
    std::string err;
    bool timed_out = false;
};

// Runs a program to completion and captures both outputs. The error is the spawn failure text
// (for example "No such file or directory"). A timeout (0 = none) kills the child with SIGKILL.
Result<RunOutput, std::string> run(const SpawnOptions& opts,
                                   std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// A long-lived child. Thread-safe.
class Child {
public:
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Pipe ends for the caller (ownership passes on take_*; -1 when not captured).
    int take_stdout_fd();
    int take_stderr_fd();
    // Non-blocking: the exit status once the child has ended (reaping it), else nothing.
    // An error of waitpid itself is reported as an error text, except when the child was reaped
    // elsewhere (ECHILD) and its process descriptor says it has ended: that is an exit of
    // unknown status.
    Result<std::optional<ExitStatus>, std::string> try_wait();
    // Blocking wait; returns the remembered status once reaped.
    ExitStatus wait();
    // Sends sig only while the child has not been reaped, through the process descriptor when
    // there is one, so a reused process id is never signalled.
    bool kill(int sig);

    static Result<std::unique_ptr<Child>, std::string> spawn(const SpawnOptions& opts);

private:
    Child() = default;
    std::mutex mu_;
    // Whether the process descriptor reports the process ended (false without one).
    bool pidfd_says_ended() const;

    pid_t pid_ = -1;
    int pidfd_ = -1;  // opened right after the fork, while the pid cannot have been reused
    std::optional<ExitStatus> status_;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

// Reads both descriptors until both reach end of file (or the deadline), appending to out/err.
// Returns false on timeout.
bool read_both(int out_fd, int err_fd, std::string& out, std::string& err,
               std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace pelbux::process
