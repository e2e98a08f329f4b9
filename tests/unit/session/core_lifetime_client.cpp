// A minimal client for the core-lifetime test: starts a long-running "core" from a short-lived
// thread, prints its process id and waits until it is killed.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "commands/desktop_tun/session/xray_process.hpp"

int main() {
    std::unique_ptr<pelbux::process::Child> core;
    std::thread([&] {
        auto c = pelbux::session::spawn_with_death_signal(
            {.argv = {"sleep", "30"}, .capture_output = false});
        if (c) core = std::move(c).value();
    }).join();
    if (!core) return 3;
    std::printf("%d\n", static_cast<int>(core->pid()));
    std::fflush(stdout);
    for (;;) ::pause();
}
