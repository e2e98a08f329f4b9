/*
 * Connects the supervisor's abstract ports to a running session and to the application's event
 * callback. LivePorts owns the session parts and environment it was given and passes each request
 * on to the session, traffic or ladder functions, so a rebuild and the later checks work on the
 * same parts. Emitter is independent of it and shields the supervisor from a failing callback. The
 * session's command runner must be set, because it is used without a check.
 */
#include "commands/desktop_tun/ladder/system_ports.hpp"

#include "commands/desktop_tun/ladder/supervisor.hpp"
#include "commands/traffic/traffic_counters.hpp"

namespace pelbux::supervisor {
namespace {

class LivePorts final : public SystemPorts {
  public:
    explicit LivePorts(LiveSession s) : s_(std::move(s)) {
        // Replaces any address test the caller left in the environment. The rules come first, so
        // an address they reject is not tried on the system. The lambda captures nothing and
        // therefore stays valid when the session is moved.
        s_.env.bindable = [](const std::string& a) {
            return address_passes_rules(a) && os_address_bindable(a);
        };
    }

    bool child_exited() override { return session::xray_exited(*s_.parts.xray_child); }
    // Asks the system alone, without the address rules that the environment's test adds for
    // rebuilds.
    bool address_bindable(const std::string& address) override {
        return os_address_bindable(address);
    }
    Result<Uplink, DesktopError> main_interface() override {
        return session::main_interface(*s_.env.runner);
    }
    session::CommandRunner& runner() override { return *s_.env.runner; }
    std::optional<NetdevCounters> tun_counters(const std::string& tun) override {
        auto c = traffic::read_netdev_counters(tun);
        if (!c) return std::nullopt;
        return NetdevCounters{c->rx, c->tx};
    }
    Result<std::optional<Uplink>, DesktopError> rebuild(
        const std::optional<Uplink>& uplink, const config::RungSelection& selection) override {
        return session::rebuild_tunnel(s_.parts, s_.env, uplink, selection);
    }
    void restore_network(const session::RouteState& state, bool adapter_gone) override {
        session::restore_network(*s_.env.runner, state, adapter_gone, s_.env.dns);
    }
    void cleanup_routes_for(const std::string& tun) override {
        session::cleanup_routes_for(*s_.env.runner, tun, s_.env.dns);
    }
    ladder::PreflightResults preflight(const std::vector<config::PreflightNode>& nodes) override {
        // A supplied scan wins over the real one, and then the environment's resolver is not
        // consulted here.
        if (s_.preflight) return s_.preflight(nodes);
        return s_.env.resolver ? ladder::preflight_nodes(nodes, *s_.env.resolver)
                               : ladder::preflight_nodes(nodes);
    }

    const config::Resolver& resolver() override {
        return s_.env.resolver ? *s_.env.resolver : config::system_resolver();
    }

  private:
    LiveSession s_;
};

class Emitter final : public EventPort {
  public:
    explicit Emitter(std::function<void(const std::string&, const nlohmann::json&)> emit)
        : emit_(std::move(emit)) {}
    void emit(const std::string& name, const nlohmann::json& payload) override {
        if (!emit_) return;
        // Catches everything, since an exception leaving here would unwind into the supervisor's
        // own work.
        try {
            emit_(name, payload);
        } catch (...) {
        }
    }

  private:
    std::function<void(const std::string&, const nlohmann::json&)> emit_;
};

}  // namespace

std::shared_ptr<SystemPorts> live_system_ports(LiveSession session) {
    return std::make_shared<LivePorts>(std::move(session));
}

std::shared_ptr<EventPort> emitter_events(
    std::function<void(const std::string&, const nlohmann::json&)> emit) {
    return std::make_shared<Emitter>(std::move(emit));
}

}  // namespace pelbux::supervisor
