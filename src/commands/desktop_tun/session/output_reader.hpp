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

struct ReaderSetup {
    int fd = -1;  // owned by the reader, closed when it ends
    std::shared_ptr<XrayCounters> counters;
    std::shared_ptr<EngineLog> log;
    std::string tag = std::string(kXrayTag);
    uint64_t generation = 0;
    bool end_of_stream_note = false;  // the standard-output reader's
};

// One line of the core's output as the readers take it (without its line break): a "\r" before
// the break removed, trimmed; nothing for an empty line or one that is not valid UTF-8.
std::optional<std::string> reader_line(std::string_view raw);

// Reads the pipe to its end on the calling thread.
void run_output_reader(ReaderSetup setup);
// The same on a detached thread of its own.
void start_output_reader(ReaderSetup setup);

}  // namespace pelbux::session
