// Start-up used only while the program's own start-up library is not part of the tree: opens
// the window with the page and no commands, so the shell and the page can be tried.
#include <cstdio>

#include "lib/run.hpp"

namespace pelbux {

int run(shell::ShellBackend& backend) {
    shell::AppBuilder builder;
    builder.context(shell::build_app_context())
        .invoke_handler([](shell::AppHandle&, shell::CommandCall&) { return false; })
        .on_window_event([](shell::AppHandle& app, const std::string&, shell::WindowEvent ev) {
            if (ev == shell::WindowEvent::CloseRequested) app.exit().exit(0);
            return shell::WindowEventResponse{};
        });
    auto built = backend.build(builder.take());
    if (!built) {
        std::fprintf(stderr, "Error while running PELBUX: %s\n", built.error().c_str());
        return 1;
    }
    return backend.run();
}

}  // namespace pelbux
