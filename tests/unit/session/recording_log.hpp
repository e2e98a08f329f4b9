// An engine log that keeps its lines, for tests; waits let a test follow reader threads.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "commands/desktop_tun/session/engine_log.hpp"

namespace pelbux::session::testing {

// One mutex guards both lists, because reader threads append while the test thread looks. An
// append wakes all waiters, and each rechecks its own condition.
class RecordingLog final : public EngineLog {
  public:
    void app_line(const std::string& text) override {
        std::lock_guard lk(mu_);
        app_.push_back(text);
        cv_.notify_all();
    }
    void xray_line(const std::string& line) override {
        std::lock_guard lk(mu_);
        xray_.push_back(line);
        cv_.notify_all();
    }
    // Hands out a copy made under the lock, so the caller can iterate while other threads go on
    // appending.
    std::vector<std::string> app() {
        std::lock_guard lk(mu_);
        return app_;
    }
    std::vector<std::string> xray() {
        std::lock_guard lk(mu_);
        return xray_;
    }
    // Waits until an application line equal to text appears.
    bool wait_app(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] {
            // Rescans from the first line on each wake, so a line logged before the call counts
            // too; on timeout the result is false.
            for (const auto& l : app_) {
                if (l == text) return true;
            }
            return false;
        });
    }
    bool wait_xray_count(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lk(mu_);
        // Lines are not removed, so "at least n" stays true once reached, even if several arrive
        // between two wakes.
        return cv_.wait_for(lk, limit, [&] { return xray_.size() >= n; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> app_;
    std::vector<std::string> xray_;
};

}  // namespace pelbux::session::testing
