// pelbux-engine: the root half of the client. No arguments: serves on its socket in the
// foreground, logging to standard error, until SIGTERM or SIGINT, which end it after a running
// session has been torn down as disconnect_vpn tears it down.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/desktop_tun/session/engine_lock.hpp"
#include "common/test_hooks.hpp"
#include "engine/engine_app.hpp"

namespace {

[[noreturn]] void end_process(int code) {
    // Worker and session threads may still run: end here rather than in static destruction.
    std::fflush(nullptr);
    std::_Exit(code);
}

[[noreturn]] void fail(const std::string& line) {
    std::fprintf(stderr, "pelbux-engine: %s\n", line.c_str());
    end_process(1);
}

}  // namespace

int main(int argc, char**) {
    if (argc > 1) {
        std::fprintf(stderr, "usage: pelbux-engine\n(no arguments: serves in the foreground)\n");
        return 2;
    }
    if (::geteuid() != 0) fail("must run as root");
    // Everything the engine creates is root's alone unless it says otherwise (the socket).
    ::umask(077);
    // Before any thread: nothing of whoever started it is read (see engine_app.hpp).
    pelbux::engine::reset_environment(pelbux::test_hooks::installed() != nullptr);
    // One engine per machine: the lock in the run directory is held for the process's life.
    if (auto held = pelbux::session::hold_engine_lock(); !held) fail(held.error());

    auto engine = pelbux::engine::start_engine();
    if (!engine) fail(engine.error());
    end_process(pelbux::engine::serve(*engine));
}
