// diagnose_tick: the median cost of one supervisor tick's diagnosis work (core_feed of the tick's
// PulseCounters, then core_assess) and of one get_diagnostics answer, for a core fed like a busy
// session: 8 rungs, 60 history entries, full 150 s sample windows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "commands/desktop_tun/config/rung_label_table.hpp"
#include "commands/desktop_tun/ladder/core_assess.hpp"
#include "commands/desktop_tun/ladder/diagnostics_report.hpp"
#include "common/json_read.hpp"

namespace {

using namespace pelbux;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 2001;
constexpr uint64_t kTickMs = 5000;

double median_us(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

ladder::DiagnosisCore busy_core(uint64_t& now) {
    auto core = ladder::new_core();
    core_feed(core, 0, ladder::SwitchDone{0});
    for (uint8_t r = 0; r < 8; ++r)
        core_feed(core, 1000, ladder::RungProbe{0, 100u + r, true, static_cast<uint8_t>(r / 2 + 1), r, {}});
    core_feed(core, 1000, ladder::ProbeOutcome{0, 0, 0, 0});
    // 60 distinct verdicts: the uplink control probe fails and recovers in turn.
    now = 2000;
    for (int i = 0; i < 60; ++i, now += 1000) {
        core_feed(core, now, ladder::ProbeOutcome{i % 2 == 0 ? 2u : 0u, 0, 0, 4});
        core_assess(core, now);
    }
    core_feed(core, now, ladder::ProbeOutcome{0, 0, 0, 4});
    // Fill the windows: a pulse every tick and a traffic sample every tick for 150 s.
    for (int i = 0; i < 30; ++i, now += kTickMs) {
        core_feed(core, now, ladder::PulseCounters{60, 1, 0, 0, 0, 12, 0, 0, 0, std::nullopt});
        core_feed(core, now, ladder::TrafficDelta{4u << 20, 1u << 20, 30000});
    }
    return core;
}

}  // namespace

int main() {
    uint64_t now = 0;
    auto core = busy_core(now);
    std::vector<double> tick;
    for (int i = 0; i < kRounds; ++i, now += kTickMs) {
        const auto t0 = Clock::now();
        core_feed(core, now, ladder::PulseCounters{60, 1, 0, 0, 0, 12, 0, 0, 0, std::nullopt});
        auto verdict = core_assess(core, now);
        const auto t1 = Clock::now();
        core_feed(core, now, ladder::TrafficDelta{4u << 20, 1u << 20, 30000});  // keep windows full
        tick.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        if (verdict.diagnoses.empty()) return 1;
    }

    std::vector<config::RungLabel> labels(8);
    for (auto& l : labels) {
        l.relay = config::ServerLabel{"Реле", "Relay"};
        l.node = config::ServerLabel{"Амстердам", "Amsterdam"};
    }
    config::replace_rung_labels(labels);
    ladder::store_diag_snapshot(ladder::snapshot_core(core, now));
    ladder::set_manual_rung(3);
    std::vector<double> answer;
    size_t bytes = 0;
    for (int i = 0; i < kRounds; ++i) {
        const auto t0 = Clock::now();
        auto value = json_read::to_ordered(ladder::get_diagnostics());
        const auto t1 = Clock::now();
        answer.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        bytes = json_read::dump_compact(value).size();
    }
    std::printf("rungs %zu, history %zu, pulse samples %zu, traffic samples %zu\n", core.rungs.size(),
                core.history.size(), core.pulse_samples.size(), core.traffic_samples.size());
    std::printf("tick (core_feed PulseCounters + core_assess): median %.2f us over %d\n",
                median_us(tick), kRounds);
    std::printf("get_diagnostics answer (%zu bytes): median %.2f us over %d\n", bytes,
                median_us(answer), kRounds);
    return 0;
}
