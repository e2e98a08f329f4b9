// The files an earlier version kept in the user's configuration directory for the tunnel's
// side (the kill-switch mode and the phone-proxy settings) now belong to the engine. On the
// window's first connection to an engine, each one is read through the untrusted reader, handed
// to the engine through the page's own commands and removed. Where the engine keeps a file of
// its own (get_engine_files), that one wins and the old file is only removed.
#pragma once
#include <string>
#include <vector>

#include "lib/engine_link.hpp"

namespace pelbux {

// Blocking: call on the blocking pool. config_dir is the window's configuration directory of
// the application. Returns one line per file handed over, kept or refused, for the technical log.
std::vector<std::string> hand_over_legacy_files(EngineLink& link, const std::string& config_dir);

}  // namespace pelbux
