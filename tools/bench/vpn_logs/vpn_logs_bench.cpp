// vpn_logs_bench: the cost of one get_vpn_logs call as the logs tab polls it, with both lists
// full (1500 application lines, 12000 lines of the core, the separator and the blank line
// between them: 13,502 lines), including the JSON text the bridge hands the page.
//
//   build/tools/bench/vpn_logs/vpn_logs_bench [CALLS]
//
// Each call goes the way the page's call goes: the command's answer through the dispatcher, then
// the text the bridge hands on (Answer::value_text). Between calls one line of the core arrives
// and pushes the oldest out, as in a busy session, so no call finds the list it found before.
// Prints the median of the collection alone (what the log's lock covers), the median and 95th
// percentile of the whole call with its JSON text, over CALLS calls (default 500), with the bound
// (< 2 ms per call), and, for comparison, the old way: the lines collected, built into a JSON
// value and written out.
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
#include "lib/command_table.hpp"
#include "shell/core/app_handle.hpp"
#include "shell/core/call.hpp"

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
    auto state = std::make_shared<pelbux::XrayState>(log);
    const auto* spec = pelbux::find_command("get_vpn_logs");
    if (!spec || !spec->sync) {
        std::fprintf(stderr, "vpn_logs_bench: no synchronous get_vpn_logs in the command table\n");
        return 2;
    }
    // The body reads only the managed state: a handle without ports or run-time will do.
    pelbux::CommandArgs args;
    args.state = state;
    pelbux::shell::AppHandle app({}, nullptr, nullptr, nullptr, {});

    size_t lines = 0;
    size_t bytes = 0;
    std::vector<double> collect_ms;
    std::vector<double> call_ms;
    std::vector<double> old_ms;
    for (int i = 0; i < calls; ++i) {
        pelbux::push_xray_log(log, "2026/01/01 12:00:01.000000 [Info] [" + std::to_string(i) +
                                       "] from 198.18.0.1:50000 accepted tcp:203.0.113.1:443");
        auto t0 = std::chrono::steady_clock::now();
        auto got = pelbux::get_vpn_logs(*state);
        auto t1 = std::chrono::steady_clock::now();
        pelbux::shell::Answer answer = spec->sync(app, args);
        std::string text = answer.value_text();
        auto t2 = std::chrono::steady_clock::now();
        // The old way, as the bridge answered before: the value as JSON, then its compact text.
        std::string old_text = pelbux::json_read::dump_compact(nlohmann::ordered_json(got));
        auto t3 = std::chrono::steady_clock::now();
        if (text != old_text) {
            std::fprintf(stderr, "vpn_logs_bench: the answer's text differs from the list written whole\n");
            return 2;
        }
        collect_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        call_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        old_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count() +
                         collect_ms.back());
        lines = got.size();
        bytes = text.size();
    }
    auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto p95 = [](const std::vector<double>& sorted) {
        return sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)];
    };
    const double collect = median(collect_ms);
    const double call = median(call_ms);
    const double old_call = median(old_ms);
    std::printf("get_vpn_logs: %zu lines, %zu bytes of JSON per answer, %d calls\n", lines, bytes, calls);
    std::printf("collecting the lines (under the log's lock): median %.3f ms\n", collect);
    std::printf("the old way (lines built into a JSON value and written): median %.3f ms, p95 %.3f ms\n",
                old_call, p95(old_ms));
    std::printf("per call with the answer's JSON text: median %.3f ms, p95 %.3f ms (bound < %.1f ms): %s\n",
                call, p95(call_ms), kBoundMs, call < kBoundMs ? "within" : "OVER");
    return call < kBoundMs ? 0 : 1;
}
