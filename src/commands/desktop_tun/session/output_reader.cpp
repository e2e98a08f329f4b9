#include "commands/desktop_tun/session/output_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "commands/dial_ledger/core_line.hpp"
#include "common/text.hpp"

namespace pelbux::session {
namespace {

constexpr size_t kReadBuffer = 8192;
// A held entry waits for a continuation only while more output is ready at once: the core writes
// an entry, line feeds inside its message and all, with one write, so its pieces arrive together;
// the entry is not kept back from the log and the counts once the pipe is drained.
constexpr int kContinuationWaitMs = 0;

std::string strip_digits(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c < '0' || c > '9') out.push_back(c);
    }
    return out;
}

void handle_entry(const std::string& entry, ReaderSetup& s, LineCollapser& collapser) {
    const std::string* line = &entry;
    if (s.counters) {
        count_xray_line(*s.counters, *line, s.generation);
        capture_line(*s.counters, s.generation, *line);
    }
    if (s.log) collapser.feed(*line, *s.log);
}

void handle_line(std::string_view raw, ReaderSetup& s, LineCollapser& collapser,
                 LineJoiner& joiner) {
    auto line = reader_line(raw);
    if (!line) return;
    if (auto entry = joiner.feed(*line)) handle_entry(*entry, s, collapser);
}

bool more_output_ready(int fd) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, kContinuationWaitMs);
    } while (r < 0 && errno == EINTR);
    return r > 0;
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

std::string escape_continuation(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '\\') {
            out += "\\\\";
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

std::optional<std::string> LineJoiner::feed(const std::string& line) {
    if (starts_with_core_stamp(line)) {
        std::optional<std::string> before = std::move(held_);
        held_ = line;
        return before;
    }
    if (held_) {
        *held_ += "\\n";
        *held_ += escape_continuation(line);
        return std::nullopt;
    }
    // Nothing to join to (the core's banner before its first entry): alone, but escaped.
    held_ = escape_continuation(line);
    return std::nullopt;
}

std::optional<std::string> LineJoiner::flush() {
    std::optional<std::string> out = std::move(held_);
    held_.reset();
    return out;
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
    LineJoiner joiner;
    std::string pending = std::move(s.head);
    char buf[kReadBuffer];
    for (bool first = true;; first = false) {
        // The head, when there is one, is taken like a first read.
        if (!first || pending.empty()) {
            ssize_t n = ::read(s.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
        }
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            handle_line(std::string_view(pending).substr(start, nl - start), s, collapser, joiner);
        }
        pending.erase(0, start);
        // The last entry is handled once no continuation follows at once.
        if (joiner.holding() && pending.empty() && !more_output_ready(s.fd)) {
            if (auto entry = joiner.flush()) handle_entry(*entry, s, collapser);
        }
    }
    if (!pending.empty()) handle_line(pending, s, collapser, joiner);
    if (auto entry = joiner.flush()) handle_entry(*entry, s, collapser);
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
