// The files an earlier version kept in the user's configuration directory for the tunnel's
// side (the kill-switch mode and the phone-proxy settings) now belong to the engine. On the
// window's first connection to an engine, each one is read through the untrusted reader, handed
// to the engine through the page's own commands and removed; the engine's own settings win
// over an old file (a mode other than off, a phone proxy with a host are kept, and the old file
// is only removed).
#pragma once
#include <string>
#include <vector>

#include "lib/engine_link.hpp"

namespace pelbux {

// Blocking: call on the blocking pool. config_dir is the window's configuration directory of
// the application. Returns one line per file handed over, kept or refused, for the technical log.
std::vector<std::string> hand_over_legacy_files(EngineLink& link, const std::string& config_dir);

}  // namespace pelbux
