// The files an earlier version kept in the user's configuration directory for the tunnel's
// side (the kill-switch mode and the phone-proxy settings) now belong to the engine. On the
// window's first connection to an engine, each one is read through the untrusted reader, handed
// to the engine through the page's own commands and removed. Where the engine keeps a file of
// its own (get_engine_files), that one wins and the old file is only removed.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/engine_link.hpp"
#include "shell/core/ports.hpp"

namespace pelbux {

// Blocking: call on the blocking pool. config_dir is the window's configuration directory of
// the application. Returns one line per file handed over, kept or refused, for the technical log.
// An old lockdown mode that the engine took over calls lockdown_taken_over, which turns launch
// at login on as choosing lockdown does (launch at login is the window's).
std::vector<std::string> hand_over_legacy_files(EngineLink& link, const std::string& config_dir,
                                                const std::function<void()>& lockdown_taken_over = {});

// The sign-in token a root window of an earlier version kept, while this window holds none: the
// engine hands it over only to the one user its group admits. Stored in the window's secret
// store; returned so that a page already shown takes it as it takes a sign-in link. Blocking.
std::optional<std::string> take_over_legacy_token(EngineLink& link, shell::SecretStorePort& secrets,
                                                  std::vector<std::string>& notes);

// The sign-in link that hands a token to the page: pelbux://auth?token=…, the token
// percent-encoded so that its "+", "/" and "=" come through as they are.
std::string sign_in_link_for(const std::string& token);

}  // namespace pelbux
