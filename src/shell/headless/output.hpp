// The recording shell's one output: compact JSON objects, one per line, written whole under one
// lock and flushed, so lines from different threads never interleave.
#pragma once
#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace pelbux::headless {

class OutputWriter {
  public:
    explicit OutputWriter(std::FILE* out) : out_(out) {}
    void line(const nlohmann::ordered_json& object);
    // One line already written as compact JSON (without its line feed).
    void text_line(std::string text);

  private:
    std::mutex mu_;
    std::FILE* out_;
};

}  // namespace pelbux::headless
