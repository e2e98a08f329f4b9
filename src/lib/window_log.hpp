// The window's own technical lines (a log file it could not write, an update it refused, the
// hand-over of old files) belong in the session log that the page shows and the export writes,
// which is the engine's. Each line goes to the window's own log as well and, through the link,
// to the engine's; lines made while no engine answers wait (the newest kWindowLinesWaiting) and
// go when it comes.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "commands/vpn/session_log.hpp"
#include "lib/engine_link.hpp"

namespace pelbux {

// The engine-only command that appends one line of the window's to the engine's log.
inline constexpr const char* kAddWindowLogLine = "add_window_log_line";
inline constexpr size_t kWindowLinesWaiting = 64;
// A line the engine keeps at most (longer ones are cut at a character boundary).
inline constexpr size_t kWindowLineMax = 4096;

// Installs the technical-log hook of the window.
void install_window_tech_log(std::shared_ptr<SessionLog> own, std::shared_ptr<EngineLink> link);
// Hands the lines that waited for an engine to it; called at each connection.
void send_waiting_window_lines();

// What the engine writes for a line of the window's: control characters as spaces (a line stays
// one line), cut to kWindowLineMax bytes without splitting a character.
std::string window_line_text(std::string_view text);

}  // namespace pelbux
