/*
 * Races a few rungs of the ladder against each other by live probes and picks the one to connect
 * through. pick_race_candidates chooses whom to probe, race_probes runs one thread per candidate
 * against a common deadline and collects the results, and pick_race_winner weighs them with a
 * bonus for a preferred rung. race_summary and race_verdict turn results into log text and into
 * the verdict form used elsewhere. The probe threads share no mutable state: each writes to a slot
 * of its own, read after its join.
 */
#include "commands/desktop_tun/ladder/live_race.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <thread>

#include "commands/desktop_tun/ladder/probes.hpp"
#include "pelbux/settings.hpp"

namespace pelbux::ladder {
namespace {

constexpr milliseconds kRaceBudget{3500};
constexpr ProbeMs kPreferredMargin = 250;

// Builds the digits from the last to the first by inserting at the front: 120 grows as 0, 20, 120.
// Zero needs its own case, since the loop would leave the text empty.
std::string ms_text(ProbeMs ms) {
    if (ms == 0) return "0";
    std::string out;
    while (ms > 0) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(ms % 10)));
        ms /= 10;
    }
    return out;
}

RaceResult run_candidate(const config::ProbeCredentials& credentials, size_t rung,
                         const RaceTarget& target, Deadline deadline) {
    const auto start = ProbeClock::now();
    // The rung is chosen through the user name: user abc and rung 2 log in as abc-2.
    const GateAccount account{credentials.user + "-" + std::to_string(rung), credentials.password,
                              credentials.socket};
    const GateResult outcome = gate_connect(account, target.host, target.path, deadline);
    RaceResult r;
    r.rung = rung;
    if (std::holds_alternative<GatePassed>(outcome)) {
        // The time covers the whole gate_connect call, not a single round trip.
        const auto took = std::chrono::duration_cast<milliseconds>(ProbeClock::now() - start);
        r.ms = static_cast<ProbeMs>(took.count());
    } else if (const auto* f = std::get_if<GateFailed>(&outcome)) {
        r.failed = true;
        r.failure = f->kind;
    } else {
        // The probe never reached the inbound: not a verdict on the path.
        r.failed = true;
        r.failure = ProbeFailure::Refused;
    }
    return r;
}

}  // namespace

// The starting rung always comes first, without a look at its verdict. The first pass adds passing
// rungs from relay groups not yet seen, the second fills the places left. With start 0, max 3,
// rungs 0, 1 and 3 in one group and rung 2 in another, all passing, the list is 0, 2, 1.
std::vector<size_t> pick_race_candidates(const config::RungMap& map, size_t start,
                                         const config::RelayGroups& groups, size_t max) {
    std::vector<size_t> list{start};
    std::set<uint32_t> seen{config::relay_group_of(groups, start)};
    const size_t rungs = map.endpoint_keys.size();
    for (size_t i = 0; i < rungs && list.size() < max; ++i) {
        if (i == start || !config::rung_verdict(map, i).is_ok()) continue;
        // insert reports whether the group was new, so one call both tests and records it.
        if (seen.insert(config::relay_group_of(groups, i)).second) list.push_back(i);
    }
    for (size_t i = 0; i < rungs && list.size() < max; ++i) {
        if (i == start || !config::rung_verdict(map, i).is_ok()) continue;
        if (std::find(list.begin(), list.end(), i) == list.end()) list.push_back(i);
    }
    return list;
}

void emit_racing_stage(const std::function<void(const nlohmann::json&)>& emit, uint64_t done,
                       uint64_t total) {
    if (!emit) return;
    nlohmann::json payload = nlohmann::json::object();
    payload["stage"] = "racing";
    payload["done"] = done;
    payload["total"] = total;
    try {
        emit(payload);
    } catch (...) {
        // the page not listening is no reason to stop a connect
    }
}

RaceTarget race_target() { return {std::string(settings::kApiHost), "/api/echo"}; }

std::vector<RaceResult> race_probes(const config::ProbeCredentials& credentials,
                                    const std::vector<size_t>& candidates) {
    return race_probes(credentials, candidates, race_target());
}

std::vector<RaceResult> race_probes(const config::ProbeCredentials& credentials,
                                    const std::vector<size_t>& candidates,
                                    const RaceTarget& target) {
    // Taken once before the threads start: the candidates share one end, and a larger field does
    // not lengthen the race by a budget per rung.
    const Deadline deadline = ProbeClock::now() + kRaceBudget;
    using Slot = std::optional<RaceResult>;
    std::vector<std::shared_ptr<Slot>> slots;
    std::vector<std::thread> threads;
    for (size_t rung : candidates) {
        auto slot = std::make_shared<Slot>();
        try {
            // The thread gets copies of its inputs and a share in its slot, so it refers to
            // nothing on this stack.
            threads.emplace_back([slot, credentials, rung, target, deadline] {
                try {
                    *slot = run_candidate(credentials, rung, target, deadline);
                } catch (...) {
                    // a candidate that fails contributes no result
                }
            });
            // Added only once the thread has started, so threads[i] and slots[i] belong to the
            // same candidate even when an earlier start failed.
            slots.push_back(std::move(slot));
        } catch (...) {
            // a thread that cannot be started leaves its candidate without a result
        }
    }
    std::vector<RaceResult> results;
    for (size_t i = 0; i < threads.size(); ++i) {
        // The join comes before the slot is read: it makes the thread's write visible here. A slot
        // still empty means that the probe threw.
        threads[i].join();
        if (*slots[i]) results.push_back(**slots[i]);
    }
    // Candidates come in order of choice, not of number; sorting by rung gives a steady summary
    // and lets the lower rung win a tie.
    std::stable_sort(results.begin(), results.end(),
                     [](const RaceResult& a, const RaceResult& b) { return a.rung < b.rung; });
    return results;
}

// Two results read like "0: 120 мс, 2: молчит".
std::string race_summary(const std::vector<RaceResult>& results) {
    if (results.empty()) return "некого проверять";
    std::string out;
    for (const RaceResult& r : results) {
        if (!out.empty()) out += ", ";
        out += std::to_string(r.rung) + ": ";
        if (!r.failed) {
            out += ms_text(r.ms) + " мс";
        } else if (r.failure == ProbeFailure::Timeout) {
            out += "молчит";
        } else if (r.failure == ProbeFailure::Reset) {
            out += "сброс";
        } else {
            out += "отказ";
        }
    }
    return out;
}

// Failed results never win, and with no success there is no winner. The strict comparison keeps
// the earlier of two equal times.
std::optional<size_t> pick_race_winner(const std::vector<RaceResult>& results, size_t preferred) {
    const RaceResult* fastest = nullptr;
    for (const RaceResult& r : results) {
        if (!r.failed && (!fastest || r.ms < fastest->ms)) fastest = &r;
    }
    if (!fastest) return std::nullopt;
    for (const RaceResult& r : results) {
        if (!r.failed && r.rung == preferred) {
            // The preferred rung wins when it is at most 250 ms slower than the fastest: against
            // 100 ms it still wins with 350 and loses with 351.
            if (fastest->ms + kPreferredMargin >= r.ms) return preferred;
            break;
        }
    }
    return fastest->rung;
}

// Reset keeps its own code; the other failures, a refusal included, become Timeout.
ProbeVerdict race_verdict(const RaceResult& result) {
    if (!result.failed) return ProbeVerdict::ok(result.ms);
    return ProbeVerdict::of(result.failure == ProbeFailure::Reset ? VerdictCode::Reset
                                                                   : VerdictCode::Timeout);
}

}  // namespace pelbux::ladder
