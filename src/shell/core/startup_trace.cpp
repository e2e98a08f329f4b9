#include "shell/core/startup_trace.hpp"

#include <time.h>

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace pelbux::shell {
namespace {

// Enough for a start; a process that marks more (it never does) keeps the first ones.
constexpr size_t kMaxMarks = 256;

struct Trace {
    std::mutex mu;
    std::vector<std::pair<long long, std::string>> marks;
    std::string sink;
};

Trace& trace() {
    static auto* t = new Trace();  // leaked: marks may come from threads running at exit
    return *t;
}

long long wall_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void append(const std::string& file, long long ms, const std::string& name) {
    if (FILE* f = std::fopen(file.c_str(), "a")) {
        std::fprintf(f, "mark %lld %s\n", ms, name.c_str());
        std::fclose(f);
    }
}

}  // namespace

void startup_mark(std::string_view name) {
    const long long ms = wall_ms();
    Trace& t = trace();
    std::lock_guard lk(t.mu);
    if (!t.sink.empty()) {
        append(t.sink, ms, std::string(name));
        return;
    }
    if (t.marks.size() < kMaxMarks) t.marks.emplace_back(ms, std::string(name));
}

void startup_trace_to(const std::string& file) {
    Trace& t = trace();
    std::lock_guard lk(t.mu);
    for (const auto& [ms, name] : t.marks) append(file, ms, name);
    t.marks.clear();
    t.sink = file;
}

}  // namespace pelbux::shell
