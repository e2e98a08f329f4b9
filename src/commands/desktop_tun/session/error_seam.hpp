// The engine's names for the error record and the technical log: the command layer's own, so an
// error the engine makes reaches the page and the log exactly as the commands' errors do.
#pragma once
#include <string>

#include "commands/vpn/desktop_error.hpp"
#include "commands/vpn/tech_log.hpp"

namespace pelbux::session {

using ::pelbux::DesktopError;
using ::pelbux::ErrorKind;
using ::pelbux::tech_log;

// Makes an error the way every maker does: the message goes to the technical log at once.
inline DesktopError make_error(ErrorKind kind, std::string message) {
    return make_desktop_error(kind, std::move(message));
}

}  // namespace pelbux::session
