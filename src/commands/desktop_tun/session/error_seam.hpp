// The engine's view of the error record and the technical log. The command layer owns the real
// `DesktopError` and `tech_log`; the engine names them only through this header, so that joining
// the two is a matter of pointing these names at the command layer's and nothing else.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace pelbux::session {

enum class ErrorKind : uint8_t {
    Permission = 0,
    TunDriver = 1,
    AdapterDown = 2,
    Routes = 3,
    Network = 4,
    PortBusy = 5,
    CoreFailed = 6,
    FilesDamaged = 7,
    AutostartRights = 8,
    UpdateFailed = 9,
    FullTunnelUnsupported = 10,
    ConnectFailed = 11,
};

struct DesktopError {
    std::string message;                   // technical text; already in the technical log
    std::optional<std::string> user_text;  // absent: the kind's default text is shown
    ErrorKind kind = ErrorKind::ConnectFailed;
};

// Hands text to the process-wide technical-log hook (nothing happens while none is installed).
void tech_log(const std::string& text);
// The hook the engine writes its technical lines to; nullptr removes it. Installed once at
// start-up (and by tests that want to see the lines).
using TechLogHook = void (*)(const std::string& text);
void set_tech_log_hook(TechLogHook hook);

// Makes an error the way every maker does: the message goes to the technical log at once.
DesktopError make_error(ErrorKind kind, std::string message);

}  // namespace pelbux::session
