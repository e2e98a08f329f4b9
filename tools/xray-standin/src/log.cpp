/*
 * Builds timestamped log lines and writes them to standard output or standard error. The level
 * functions assemble the full line first and pass it to write_line, where one mutex covers both
 * streams. Session ids come from an atomic counter, so any thread may ask for one without that
 * lock.
 */
#include "log.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace pelbux::standin {
namespace {

std::mutex g_write_mu;

std::string stamp() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm parts{};
    localtime_r(&tv.tv_sec, &parts);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06ld", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<long>(tv.tv_usec));
    return buf;
}

void leveled(std::string_view level, std::string_view text) {
    std::string line = stamp();
    line += " [";
    line += level;
    line += "] ";
    line += text;
    write_line(line);
}

}  // namespace

void write_line(std::string_view text, Stream stream) {
    std::string buf(text);
    buf += '\n';
    int fd = stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
    std::lock_guard lock(g_write_mu);
    size_t off = 0;
    // A write may take only part of the buffer; the lock is held until the rest is out, so no
    // other line gets in between.
    while (off < buf.size()) {
        ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE) {
            // SIGPIPE is ignored process-wide so that sockets never raise it; the output pipe
            // still ends the process the way an unprepared program would end.
            std::signal(SIGPIPE, SIG_DFL);
            std::raise(SIGPIPE);
            // Reached only if the raised signal did not end the process, for instance because it
            // is blocked. 141 is 128 + 13, the status a shell reports for SIGPIPE.
            _exit(141);
        }
        if (n <= 0) return;  // output gone some other way: nothing left to tell
        off += static_cast<size_t>(n);
    }
}

void log_info(std::string_view text) { leveled("Info", text); }
void log_warning(std::string_view text) { leveled("Warning", text); }
void log_error(std::string_view text) { leveled("Error", text); }

std::string new_session_id() {
    // Starting from the process id makes ids differ between runs. Process 1000 begins at
    // 1007919000, followed by 1007919007.
    static std::atomic<unsigned> next{1000000000u + static_cast<unsigned>(getpid()) * 7919u};
    return "[" + std::to_string(next.fetch_add(7)) + "]";
}

}  // namespace pelbux::standin
