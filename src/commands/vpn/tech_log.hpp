// The technical log: code without access to the managed state writes detail here, and the one
// process-wide hook (installed at start-up) appends it to the session log as "[tech] " lines.
#pragma once
#include <functional>
#include <memory>
#include <string>

namespace pelbux {

using TechLogCallback = std::function<void(std::string)>;

// Installs (or, with nullptr, removes) the hook's callback; an earlier callback is released.
void set_tech_log_hook(std::shared_ptr<const TechLogCallback> callback);

// Hands text to the hook. The callback is copied under the hook's lock and called after the lock
// is released, so it may itself log. Does nothing before a hook is installed. Must not be called
// while the session log's lock is held.
void tech_log(const std::string& text);

}  // namespace pelbux
