/*
 * Runs a callback either directly or in a forked child that first switches user, and carries its
 * text result back over a pipe. The child's answer starts with one marker byte, "=" for success or
 * "!" for an error, and the parent strips it to rebuild the result. Only this text returns:
 * changes the job makes to memory in the child are lost to the parent.
 */
#include "common/identity_child.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.hpp"

namespace pelbux::files {

Result<std::string, std::string> as_identity(const std::optional<process::Identity>& identity,
                                             const std::function<Result<std::string, std::string>()>& job) {
    if (!identity) return job();
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return unexpected("pipe: " + text::os_error_text(errno));
    // The process is threaded (GTK, the run-time); the child only makes system calls and the
    // allocations glibc keeps usable after fork, then leaves with _exit.
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(p[0]);
        ::close(p[1]);
        return unexpected("fork: " + text::os_error_text(e));
    }
    if (pid == 0) {
        ::close(p[0]);
        std::string answer;
        // Groups and gid must change before the uid, because giving up root's uid also gives up
        // the right to change them.
        if (::setgroups(identity->groups.size(), identity->groups.data()) != 0 ||
            ::setgid(identity->gid) != 0 || ::setuid(identity->uid) != 0 || ::getuid() != identity->uid ||
            ::geteuid() != identity->uid) {
            answer = "!cannot become uid " + std::to_string(identity->uid) + ": " + text::os_error_text(errno);
        } else {
            auto r = job();
            answer = r ? "=" + *r : "!" + r.error();
        }
        // A pipe may take only part of a long answer, so writing resumes at the first unsent byte.
        size_t done = 0;
        while (done < answer.size()) {
            ssize_t n = ::write(p[1], answer.data() + done, answer.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(p[1]);
    std::string answer;
    char buf[4096];
    // The pipe is drained before waitpid, as a child with an answer larger than the pipe buffer
    // would otherwise block in write forever. The loop ends when the child's write end closes.
    for (;;) {
        ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    // Even an empty success arrives as "=", so no bytes at all means the child ended before it
    // could answer.
    if (answer.empty()) return unexpected(std::string("the writing child ended without an answer"));
    if (answer[0] == '!') return unexpected(answer.substr(1));
    return answer.substr(1);
}

}  // namespace pelbux::files
