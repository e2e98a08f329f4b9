// Captures what tech_log receives for the length of a test.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/vpn/tech_log.hpp"

class TechLogCapture {
  public:
    TechLogCapture() : lines_(std::make_shared<Lines>()) {
        auto lines = lines_;
        pelbux::set_tech_log_hook(
            std::make_shared<const pelbux::TechLogCallback>([lines](std::string t) {
                std::lock_guard lk(lines->mu);
                lines->items.push_back(std::move(t));
            }));
    }
    ~TechLogCapture() { pelbux::set_tech_log_hook(nullptr); }
    std::vector<std::string> lines() const {
        std::lock_guard lk(lines_->mu);
        return lines_->items;
    }

  private:
    struct Lines {
        std::mutex mu;
        std::vector<std::string> items;
    };
    std::shared_ptr<Lines> lines_;
};
