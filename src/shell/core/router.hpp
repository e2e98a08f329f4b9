// Routes a page call: the shell's own "plugin:…" commands go to the shell when the window may
// call them; every other name goes to the program's dispatcher. The rejection texts are the
// shell's own; the page reads "not found" and "not allowed" in them as "feature missing".
#pragma once
#include <functional>
#include <string>

#include "shell/core/call.hpp"

namespace pelbux::shell {

class Router {
public:
    using AppDispatch = std::function<bool(CommandCall&)>;  // false: not one of the program's
    // Returns false when the shell has no handler for an allowed name (answered "unimplemented");
    // when true, the shell answers the call (now or later).
    using PluginDispatch = std::function<bool(CommandCall&, const std::string& window_label)>;

    Router(AppDispatch app, PluginDispatch plugins)
        : app_(std::move(app)), plugins_(std::move(plugins)) {}

    void route(CommandCall call, const std::string& window_label) const;

    static std::string not_found_text(const std::string& name);
    static std::string not_allowed_text(const std::string& name, const std::string& window_label);
    static std::string unimplemented_text(const std::string& name);

private:
    AppDispatch app_;
    PluginDispatch plugins_;
};

}  // namespace pelbux::shell
