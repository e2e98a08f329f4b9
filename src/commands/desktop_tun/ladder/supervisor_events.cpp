/*
 * Builds the JSON payloads of the pulse, transport and self-heal events and passes them through
 * one gate, send, which drops them once the session has ended. The payloads combine the caller's
 * values with supervisor state: the route and transport of a rung, worked out from the connect
 * configuration, and the latest switch reason. Events that make the page reconnect first leave a
 * carry record in the process values. A pulse also writes its level and time back to the state.
 */
#include <algorithm>

#include "commands/desktop_tun/config/transports.hpp"
#include "commands/desktop_tun/ladder/supervisor.hpp"
#include "common/text.hpp"

namespace pelbux::supervisor {
namespace {

using nlohmann::json;

// An unknown kind is not an error: whatever is neither of the two named kinds is reported as
// plain.
std::string kind_label(const std::string& kind) {
    if (kind == "vision" || kind == "xhttp") return kind;
    return "plain";
}

// Delivery is best effort: an exception from the emitter is swallowed, so it cannot break the
// tick, and the caller gets no sign of the loss.
void send(SupervisorState& s, const std::string& name, const json& payload) {
    // Nothing reaches the page once the session is over: it reconnects on some of these.
    if (!running(s) || !s.app) return;
    try {
        s.app->emit(name, payload);
    } catch (...) {
    }
}

}  // namespace

std::string_view switch_reason_text(SwitchReasonKind kind) {
    switch (kind) {
        case SwitchReasonKind::Degraded: return "degraded";
        case SwitchReasonKind::Silent: return "silent";
        case SwitchReasonKind::Returned: return "returned";
        case SwitchReasonKind::Noloc: return "noloc";
        case SwitchReasonKind::NolocBack: return "nolocBack";
    }
    // Reached only by a value outside the enum; without a default label the compiler can still
    // warn about a new kind that has no text.
    return "degraded";
}

// An index past the end gives the last rung: with three rungs, index 7 reads rung 2. The ladder
// must not be empty, since size() - 1 would wrap around.
const config::Rung& rung_at(const config::Ladder& ladder, uint64_t index) {
    return ladder[std::min<uint64_t>(index, ladder.size() - 1)];
}

// A relay index at or past the relay count means a rung without a relay. With a relay the label
// names the relay's transport and the node is ignored; otherwise it names the node's.
std::pair<bool, std::string> transport_label(const json& doc, size_t relay, size_t node,
                                             uint16_t xray_port) {
    const auto relays = config::relay_transports(doc);
    if (relay < relays.size()) return {true, kind_label(relays[relay].transport.kind)};
    const auto mains = config::main_transports(doc, xray_port);
    if (mains.empty()) return {false, "plain"};
    return {false, kind_label(mains[std::min(node, mains.size() - 1)].transport.kind)};
}

std::string describe_rung(const SupervisorState& s, const config::Rung& rung) {
    const auto& cfg = *s.session_config;
    if (cfg.phone)
        return "через телефон " + text::format_ipv4(cfg.phone->ipv4) + ":" +
               std::to_string(cfg.phone->port);
    const auto mains = config::main_transports(s.connect_config, cfg.xray_port);
    std::string node = "узел без лестницы";
    if (!mains.empty()) {
        const auto& m = mains[std::min(rung.node, mains.size() - 1)];
        node = config::describe_node(m.server, m.transport);
    }
    const auto relays = config::relay_transports(s.connect_config);
    if (rung.relay < relays.size())
        return "через RU-relay " +
               config::describe_node(relays[rung.relay].server, relays[rung.relay].transport) +
               " → " + node;
    return "без RU-relay, напрямую → " + node;
}

std::string current_path_text(const session::SessionConfig& config) {
    return config.current_path->get();
}

void emit_pulse(SupervisorState& s, const std::string& level, const PulseSample& p) {
    if (!running(s)) return;
    const Instant now = s.ports.clock->now_ms();
    json payload = json::object();
    payload["attempts"] = p.attempts;
    payload["timeouts"] = p.timeouts;
    payload["resets"] = p.resets;
    payload["bindFails"] = p.bind_failures;
    payload["resolveFails"] = p.resolve_failures;
    payload["level"] = level;
    payload["dpiMitm"] = s.dpi_mitm;
    const SwitchReason r = s.switch_reason->get();
    // The age is in whole seconds: a switch 44,999 ms ago counts as 44 and is shown, one 45,000 ms
    // ago is not.
    if (r.kind && r.set_at && whole_seconds_since(*r.set_at, now) < 45) {
        json reason = json::object();
        reason["kind"] = std::string(switch_reason_text(*r.kind));
        reason["lossPct"] = r.loss_pct;
        reason["minutes"] = r.minutes;
        payload["switchReason"] = reason;
    } else {
        payload["switchReason"] = nullptr;
    }
    send(s, "vpn-pulse", payload);
    s.last_level = level;
    s.last_pulse_at = now;
}

namespace {

// The page answers a request for a fresh configuration, a core that gave up and heals used up
// with a connect of its own at once, and goes on counting the session it shows as one: so does
// the next session's diagnostics count, from when the user's session began (the first
// assessment, or the start the session carried itself).
void note_reconnect_asked(SupervisorState& s) {
    // With a start at 100,000 and 60,000 ms carried, the count began at 40,000. Without a carry, a
    // first assessment 5,000 ms in gives 105,000, and no assessment yet gives the present moment.
    const Instant began =
        s.core.carried_ms
            ? s.session_start - static_cast<Instant>(*s.core.carried_ms)
            : s.session_start + static_cast<Instant>(s.core.assessed_since.value_or(session_time(s)));
    s.ports.process->note_session_carry({s.ports.clock->now_ms(), began});
}

}  // namespace

void emit_transport(SupervisorState& s, const std::string& verdict, uint64_t rung_index,
                    const std::string& stage, const std::string& desc) {
    const config::Rung& rung = rung_at(s.ladder, rung_index);
    json payload = json::object();
    if (phone_mode(s)) {
        payload["leg"] = "phone";
        payload["viaRelay"] = false;
        payload["transport"] = "socks";
    } else {
        auto [via_relay, label] =
            transport_label(s.connect_config, rung.relay, rung.node, s.session_config->xray_port);
        // A relay rung counts as the relay leg only with node 0; with a later node it is sent as
        // "main" while viaRelay stays true.
        payload["leg"] = via_relay && rung.node == 0 ? "relay" : "main";
        payload["viaRelay"] = via_relay;
        payload["transport"] = label;
    }
    payload["rung"] = rung_index;
    payload["rungCount"] = s.ladder.size();
    payload["verdict"] = verdict;
    payload["desc"] = desc;
    payload["stage"] = stage;
    // Noted before the event goes out, because the page may reconnect at once and the new session
    // needs the record by then.
    if (verdict == "advance" || verdict == "terminal") note_reconnect_asked(s);
    send(s, "vpn-transport", payload);
}

void emit_selfheal(SupervisorState& s, const std::string& reason, const std::string& result) {
    json payload = json::object();
    payload["reason"] = reason;
    payload["result"] = result;
    if (result == "exhausted") note_reconnect_asked(s);
    send(s, "vpn-selfheal", payload);
}

}  // namespace pelbux::supervisor
