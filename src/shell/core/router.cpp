/*
 * Splits page calls by name prefix and rejects, through the call's own resolver, those that are
 * refused or that no dispatcher takes.
 */
#include "shell/core/router.hpp"

#include "shell/core/app_context.hpp"

namespace pelbux::shell {

std::string Router::not_found_text(const std::string& name) {
    return "command " + name + " not found";
}

std::string Router::not_allowed_text(const std::string& name, const std::string& window_label) {
    return name + " not allowed on window \"" + window_label + "\"";
}

std::string Router::unimplemented_text(const std::string& name) {
    return name + " unimplemented";
}

void Router::route(CommandCall call, const std::string& window_label) const {
    if (call.name.starts_with("plugin:")) {
        // The permission check comes first, so a forbidden name never reaches the plugin
        // dispatcher.
        if (!is_allowed_shell_command(window_label, call.name)) {
            call.resolver.reject(not_allowed_text(call.name, window_label));
            return;
        }
        // An empty dispatcher counts as one that returned false; calling it would throw.
        if (!plugins_ || !plugins_(call, window_label)) {
            call.resolver.reject(unimplemented_text(call.name));
        }
        return;
    }
    if (!app_ || !app_(call)) {
        call.resolver.reject(not_found_text(call.name));
    }
}

}  // namespace pelbux::shell
