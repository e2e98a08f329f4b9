// Where the engine writes its user-visible lines. The session log of the command layer implements
// this; the engine only appends application lines (time-stamped by the log) and core-output lines.
#pragma once
#include <string>

namespace pelbux::session {

class EngineLog {
  public:
    virtual ~EngineLog() = default;
    // An application line such as "[desktop] ..."; the log adds the time stamp.
    virtual void app_line(const std::string& text) = 0;
    // A finished core-output line, stored as given (no time stamp).
    virtual void xray_line(const std::string& line) = 0;
};

}  // namespace pelbux::session
