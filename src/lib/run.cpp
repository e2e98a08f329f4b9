#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "commands/desktop_tun/connect/engine_seam.hpp"
#include "commands/vpn/session_log.hpp"
#include "commands/vpn/xray_state.hpp"
#include "lib/app_window.hpp"
#include "lib/engine_link.hpp"
#include "lib/run.hpp"
#include "lib/window_log.hpp"
#include "lib/invoke_dispatch.hpp"
#include "shell/core/startup_trace.hpp"

namespace pelbux {
namespace {

// The context (with its asset table) is built on a thread of its own with this stack, so that
// how much stack the main thread was started with never matters.
constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

void* build_context_thread(void* out) {
    static_cast<std::optional<shell::AppContext>*>(out)->emplace(shell::build_app_context());
    return nullptr;
}

shell::AppContext build_context_on_own_thread() {
    std::optional<shell::AppContext> ctx;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) std::abort();
    if (pthread_attr_setstacksize(&attr, kContextStackBytes) != 0) std::abort();
    pthread_t thread;
    if (pthread_create(&thread, &attr, build_context_thread, &ctx) != 0) std::abort();
    pthread_attr_destroy(&attr);
    pthread_setname_np(thread, "pelbux-context");
    if (pthread_join(thread, nullptr) != 0) std::abort();
    if (!ctx) std::abort();
    return std::move(*ctx);
}

}  // namespace

int run(shell::ShellBackend& backend, const RunOptions& options) {
    using shell::PluginKind;
    shell::AppBuilder builder;
    builder.plugin(PluginKind::Shell)
        .plugin(PluginKind::Opener)
        .plugin(PluginKind::DeepLink)
        .plugin(PluginKind::Autostart)
        .plugin(PluginKind::SingleInstance)
        .on_second_instance(handle_second_instance);

    auto log = std::make_shared<SessionLog>();
    install_session_tech_log(log);
    builder.manage(std::make_shared<XrayState>(log));
    const bool window = !options.engine_socket.empty();
    // Started by the set-up hook, once the application (which its events go to) exists.
    if (window) {
        auto link = EngineLink::create(options.engine_socket);
        set_engine_link(link);
        // The window's technical lines go to the engine's log, which the page and the export show.
        install_window_tech_log(log, link);
    }
    builder.setup(setup_app).on_window_event(on_window_event);

    builder.context(build_context_on_own_thread());
    shell::startup_mark("context built");
    builder.invoke_handler(invoke_dispatch);

    if (!window && !tunnel_engine()) set_tunnel_engine(make_real_tunnel_engine());

    auto built = backend.build(builder.take());
    if (!built) {
        std::fprintf(stderr, "Error while running PELBUX: %s\n", built.error().c_str());
        return 1;
    }
    return backend.run();
}

}  // namespace pelbux
