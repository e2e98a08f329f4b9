#include "commands/desktop_tun/session/output_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/text.hpp"

namespace pelbux::session {
namespace {

constexpr size_t kReadBuffer = 8192;

std::string strip_digits(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c < '0' || c > '9') out.push_back(c);
    }
    return out;
}

void handle_line(std::string_view raw, ReaderSetup& s, LineCollapser& collapser) {
    auto line = reader_line(raw);
    if (!line) return;
    if (s.counters) {
        count_xray_line(*s.counters, *line, s.generation);
        capture_line(*s.counters, s.generation, *line);
    }
    if (s.log) collapser.feed(*line, *s.log);
}

}  // namespace

std::optional<std::string> reader_line(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Not valid UTF-8: skipped like an empty line, so a garbled line neither counts nor breaks a
    // run of repeats.
    if (!text::is_valid_utf8(raw)) return std::nullopt;
    std::string_view trimmed = text::trim(raw);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

void LineCollapser::feed(const std::string& line, EngineLog& log) {
    std::string key = strip_digits(line);
    if (repeats_ > 0 && key == previous_key_) {
        repeats_ += 1;
        return;
    }
    finish(log);
    log.xray_line("[desktop] " + tag_ + ": " + line);
    repeats_ = 1;
    previous_key_ = std::move(key);
}

void LineCollapser::finish(EngineLog& log) {
    if (repeats_ >= 2) {
        log.xray_line("[desktop] " + tag_ + ": ↑ повторено ещё " + std::to_string(repeats_ - 1) +
                      "×");
    }
    repeats_ = 0;
}

void run_output_reader(ReaderSetup s) {
    LineCollapser collapser(s.tag);
    std::string pending;
    char buf[kReadBuffer];
    for (;;) {
        ssize_t n = ::read(s.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            handle_line(std::string_view(pending).substr(start, nl - start), s, collapser);
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) handle_line(pending, s, collapser);
    if (s.fd >= 0) ::close(s.fd);
    if (s.counters) note_reader_end(*s.counters, s.generation);
    if (s.log) {
        collapser.finish(*s.log);
        if (s.end_of_stream_note) {
            s.log->app_line("[desktop] " + s.tag + ": поток вывода закрыт (процесс завершился)");
        }
    }
}

void start_output_reader(ReaderSetup setup) {
    std::thread([setup = std::move(setup)]() mutable {
        try {
            run_output_reader(std::move(setup));
        } catch (...) {
            // A reader that fails only loses the rest of the core's output.
        }
    }).detach();
}

}  // namespace pelbux::session
