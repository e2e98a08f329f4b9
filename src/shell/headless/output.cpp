/*
 * Turns JSON objects into compact text and writes each as one flushed line.
 */
#include "shell/headless/output.hpp"

#include "common/json_read.hpp"

namespace pelbux::headless {

void OutputWriter::line(const nlohmann::ordered_json& object) {
    text_line(json_read::dump_compact(object));
}

void OutputWriter::text_line(std::string text) {
    // Added before the write, so text and line feed leave in a single fwrite.
    text.push_back('\n');
    std::lock_guard lk(mu_);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
}

}  // namespace pelbux::headless
