// Where the engine writes its user-visible lines: an application line (time-stamped by the log)
// or a finished core-output line. The session log of the command layer is the real sink; tests
// substitute a recording one.
#pragma once
#include <memory>
#include <string>

#include "commands/vpn/session_log.hpp"

namespace pelbux::session {

class EngineLog {
  public:
    virtual ~EngineLog() = default;
    // An application line such as "[desktop] ..."; the log adds the time stamp.
    virtual void app_line(const std::string& text) = 0;
    // A finished core-output line, stored as given (no time stamp).
    virtual void xray_line(const std::string& line) = 0;
};

// The shared session log as the engine's sink; each call takes the log's lock by itself.
class SessionLogSink final : public EngineLog {
  public:
    explicit SessionLogSink(std::shared_ptr<SessionLog> log) : log_(std::move(log)) {}
    void app_line(const std::string& text) override { session_log_append(log_, text); }
    void xray_line(const std::string& line) override { push_xray_log(log_, line); }
    const std::shared_ptr<SessionLog>& log() const { return log_; }

  private:
    std::shared_ptr<SessionLog> log_;
};

}  // namespace pelbux::session
