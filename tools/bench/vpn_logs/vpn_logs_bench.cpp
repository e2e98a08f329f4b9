// vpn_logs_bench: the cost of one get_vpn_logs call as the logs tab polls it, with both lists
// full (1500 application lines, 12000 lines of the core, the separator and the blank line
// between them: 13,502 lines), including the JSON text the bridge hands the page.
//
//   build/tools/bench/vpn_logs/vpn_logs_bench [CALLS]
//
// Prints the median of the collection alone (what the log's lock covers) and the median and 95th
// percentile of the whole call with its JSON text, over CALLS calls (default 500), with the
// bound (< 2 ms per call).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/vpn/log_commands.hpp"
#include "commands/vpn/session_log.hpp"
#include "commands/vpn/xray_state.hpp"
#include "common/json_read.hpp"

namespace {

constexpr double kBoundMs = 2.0;

// Lines of the lengths and kinds a busy session leaves: Russian application lines and the
// core's access lines.
void fill(pelbux::SessionLog& log) {
    std::lock_guard lk(log.mu);
    for (size_t i = 0; i < pelbux::kAppLinesCap + 10; ++i) {
        pelbux::app_log_line(log, "[desktop] Гонка живого пути: ступень " + std::to_string(i % 7) +
                                      " ответила за " + std::to_string(40 + i % 300) + " мс, выбрана");
    }
}

void fill_core(const std::shared_ptr<pelbux::SessionLog>& log) {
    for (size_t i = 0; i < pelbux::kXrayLinesCap + 10; ++i) {
        pelbux::push_xray_log(log, "2026/01/01 12:00:00.123456 [Info] [" + std::to_string(1000000 + i) +
                                       "] from 198.18.0.1:" + std::to_string(40000 + i % 20000) +
                                       " accepted tcp:203.0.113." + std::to_string(i % 250) +
                                       ":443 [tun-in >> rung-0] by rule #12 balancer bal-main");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    auto log = std::make_shared<pelbux::SessionLog>();
    fill(*log);
    fill_core(log);
    pelbux::XrayState state(log);

    size_t lines = 0;
    size_t bytes = 0;
    std::vector<double> collect_ms;
    std::vector<double> call_ms;
    for (int i = 0; i < calls; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto got = pelbux::get_vpn_logs(state);
        auto t1 = std::chrono::steady_clock::now();
        // As the bridge answers the page: the command's value as JSON, then its compact text.
        std::string text = pelbux::json_read::dump_compact(nlohmann::json(got));
        auto t2 = std::chrono::steady_clock::now();
        collect_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        call_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
        lines = got.size();
        bytes = text.size();
    }
    auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double collect = median(collect_ms);
    const double call = median(call_ms);
    const double p95 = call_ms[std::min(call_ms.size() - 1, call_ms.size() * 95 / 100)];
    std::printf("get_vpn_logs: %zu lines, %zu bytes of JSON per answer, %d calls\n", lines, bytes, calls);
    std::printf("collecting the lines (under the log's lock): median %.3f ms\n", collect);
    std::printf("per call with the answer's JSON text: median %.3f ms, p95 %.3f ms (bound < %.1f ms): %s\n",
                call, p95, kBoundMs, call < kBoundMs ? "within" : "OVER");
    return call < kBoundMs ? 0 : 1;
}
