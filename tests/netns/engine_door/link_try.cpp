// The window's link to the engine on its own, for the door tests to run as a user of their
// choosing: it connects to SOCKET, keeps trying as the window does for SECONDS, then asks
// get_vpn_state once and prints one JSON line: the answer (ok, error, kind), how many times the
// link connected meanwhile (refused or not) and how often it told its window of a connection.
//
//     pelbux-link-try SOCKET SECONDS
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/engine_link.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pelbux-link-try SOCKET SECONDS\n");
        return 2;
    }
    auto link = pelbux::EngineLink::create(argv[1]);
    std::atomic<int> connects{0};
    pelbux::EngineLink::Hooks hooks;
    hooks.on_connected = [&connects] { ++connects; };
    link->start(std::move(hooks));
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(std::stod(argv[2]) * 1000)));
    auto a = link->call_and_wait("get_vpn_state", nlohmann::json::object(), std::chrono::seconds(10));
    nlohmann::json out;
    out["ok"] = a.ok;
    out["error"] = a.error;
    out["kind"] = a.kind.value_or("");
    out["connects"] = link->attempts();
    out["announced"] = connects.load();
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
    link->stop();
    std::_Exit(0);
}
