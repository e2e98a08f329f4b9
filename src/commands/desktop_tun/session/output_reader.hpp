// The readers of the core's two output pipes: each line is counted into the session's counters
// and written to the core log, with runs of lines that differ only in their digits collapsed.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/desktop_tun/session/engine_log.hpp"
#include "commands/desktop_tun/session/xray_counters.hpp"

namespace pelbux::session {

inline constexpr std::string_view kXrayTag = "XRAY";

// Collapsing of repeated lines for one pipe: the key is the line without its ASCII digits.
class LineCollapser {
  public:
    explicit LineCollapser(std::string tag) : tag_(std::move(tag)) {}
    // A trimmed, non-empty line; pushes what is to be logged.
    void feed(const std::string& line, EngineLog& log);
    // End of the stream: the pending repeat line, if any.
    void finish(EngineLog& log);

  private:
    std::string tag_;
    std::string previous_key_;
    uint64_t repeats_ = 0;
};

// Joins the pieces of one log entry of the core. Every entry the core's logger writes begins
// with its time stamp; a line without one is the rest of the entry before it, cut by a line
// break inside a message (a queried name may hold one). It is joined to that entry behind an
// escaped "\n", its control characters and backslashes escaped, and never stands as a line
// of its own. A line without a stamp and nothing before it stands alone, escaped.
class LineJoiner {
  public:
    // A trimmed, non-empty line; the entry before it when this line starts a new one.
    std::optional<std::string> feed(const std::string& line);
    // The entry held back, if any (no more output for now, or the end of the stream).
    std::optional<std::string> flush();
    bool holding() const { return held_.has_value(); }

  private:
    std::optional<std::string> held_;
};

// The text with "\" and every control character written as escapes ("\\", "\n", "\t",
// "\xHH"), so that it cannot look like a line of its own.
std::string escape_continuation(std::string_view text);

struct ReaderSetup {
    int fd = -1;  // owned by the reader, closed when it ends
    std::shared_ptr<XrayCounters> counters;
    std::shared_ptr<EngineLog> log;
    std::string tag = std::string(kXrayTag);
    uint64_t generation = 0;
    bool end_of_stream_note = false;  // the standard-output reader's
    std::string head;  // what was read from the pipe before the reader took it, read first
};

// One line of the core's output as the readers take it (without its line break): a "\r" before
// the break removed, trimmed; nothing for an empty line or one that is not valid UTF-8.
std::optional<std::string> reader_line(std::string_view raw);

// Reads the pipe to its end on the calling thread.
void run_output_reader(ReaderSetup setup);
// The same on a detached thread of its own.
void start_output_reader(ReaderSetup setup);

}  // namespace pelbux::session
