/*
 * Replaces the core and routes of a live session in one pass under the rebuild lock. The uplink
 * and the selection go into a new configuration text, which is written to disk, read back for the
 * displayed path, and started as a core with a generation number of its own. That number ties the
 * core's output and its TUN-up mark to this start. The keep-running flag is looked at again
 * between the slow steps, so a stop ends the work early. Failures before the new core starts
 * simply return, later ones first undo what was set up, and the new routes are published only at
 * the very end.
 */
#include "commands/desktop_tun/session/rebuild.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "commands/desktop_tun/config/connect_config.hpp"
#include "commands/desktop_tun/config/summary.hpp"
#include "commands/desktop_tun/session/config_file.hpp"
#include "commands/desktop_tun/session/core_socket_files.hpp"
#include "commands/desktop_tun/session/dial_target.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"

namespace pelbux::session {
namespace {

using Rebuilt = Result<std::optional<Uplink>, DesktopError>;

// A session without a flag counts as stopped, so a rebuild of it is refused.
bool stopped(const RebuildParts& p) { return !p.keep_running || !p.keep_running->load(); }

// The configuration text from the kept inputs, the new uplink, the selection and the profile as
// it stands now.
std::string fresh_config_text(const SessionConfig& c, const RebuildEnv& env, const Uplink& uplink,
                              const config::RungSelection& selection) {
    config::BuildEnv build;
    build.resolver = env.resolver;
    build.probe_password = c.probe.password;
    // A phone session is built from its own record, so the selection, the TLS profile and the
    // segment size below play no part in it.
    if (c.phone) return config::build_phone_xray_config(*c.phone, c.tun_name, uplink, c.sockets, build);
    config::XrayConfigInputs in = c.inputs;
    in.uplink = uplink;
    in.selection = selection;
    // Read from the shared cells at this moment, so a change made since the connect takes effect
    // with this rebuild. A segment size of 0 means none was set, and the value in the kept inputs
    // stands.
    in.tls_fingerprint = c.tls_profile->get();
    if (const uint32_t mss = c.tcp_max_seg->load()) in.tcp_max_seg = mss;
    return config::build_tunnel_xray_config(in, build);
}

void replace_current_path(const SessionConfig& c, const std::string& text) {
    if (c.phone) {
        c.current_path->set("через телефон " + text::format_ipv4(c.phone->ipv4) + ":" +
                            std::to_string(c.phone->port));
        return;
    }
    // If the text does not parse, the path set earlier stays in place and the rebuild goes on.
    if (auto doc = json_read::parse(text, json_read::kWrittenConfigMaxDepth))
        c.current_path->set(config::node_description(*doc, text::ipv4_host_order(c.server_ipv4),
                                                     c.xray_port));
}

// Aims the counters' dial target at the server and port of the chosen rung, before the new core
// writes its first line.
void point_dial_target(const RebuildParts& p, const RebuildEnv& env,
                       const config::RungSelection& selection) {
    const SessionConfig& c = *p.config;
    const nlohmann::json doc = config::connect_config_or_empty(c.connect_config);
    aim_dial_target(*p.counters, doc, selection.rung, c.xray_port,
                    text::ipv4_host_order(c.server_ipv4),
                    env.resolver ? *env.resolver : config::system_resolver());
}

// The new core's adapter: up once the link exists and is the new core's (its TUN-up mark of this
// generation, or an interface index other than the old one's).
Result<void, DesktopError> await_new_adapter(const RebuildParts& p, const RebuildEnv& env,
                                             uint64_t generation,
                                             const std::optional<uint32_t>& old_index) {
    const std::string& tun = p.config->tun_name;
    // The same watch as the connect's: it asks the system when the new core announces its device
    // (and every tenth look otherwise), and it ends at its ten seconds however slow the looks are.
    TunWatch watch(*env.runner, tun, env.adapter_wait, p.counters.get(), generation);
    while (!watch.expired()) {
        // Looked at before the device, so a core that died is reported from its own output at once
        // instead of as a timeout.
        if (xray_exited(*p.xray_child)) {
            return unexpected(core_died_error(CoreOutput{p.counters.get(), generation},
                                              "ядро Xray завершилось, не пересоздав адаптер " + tun));
        }
        // A link of the right name may still be the old core's. With old index 7, a device that
        // still reads 7 keeps the loop waiting unless the mark carries this generation, while 8 is
        // accepted. Without an old index there is nothing to confuse it with, and presence is
        // enough.
        if (watch.present()) {
            if ((p.counters && p.counters->tun_up_generation.load() == generation) || !old_index) return {};
            const auto index = tun_ifindex(tun, env.sys_class_net);
            if (index && *index != *old_index) return {};
        }
        watch.pause();
    }
    return unexpected(make_error(ErrorKind::AdapterDown,
                                 "адаптер " + tun + " не пересоздался за 10 с после перезапуска ядра"));
}

// After a failure past the new core's start: the new core and what it left go.
Rebuilt fail_after_start(const RebuildParts& p, const RebuildEnv& env, DesktopError e) {
    const SessionConfig& c = *p.config;
    // The session goes on (a later heal tries again): its fail-closed routes stay.
    if (!stopped(p)) cleanup_routes_for(*env.runner, c.tun_name, env.dns, FailClosed::Keep);
    // Done even when the session was stopped, because the new core already sits in the child cell
    // and must not outlive the failure.
    kill_and_reap(*p.xray_child);
    if ((e.kind == ErrorKind::TunDriver || e.kind == ErrorKind::AdapterDown) && !stopped(p)) {
        if (p.log)
            p.log->app_line(
                "[desktop] Адаптер не поднялся — убираю его остатки перед следующей попыткой");
        cleanup_tun_leftovers(*env.runner, env.dns, FailClosed::Keep);
    }
    return unexpected(std::move(e));
}

}  // namespace

DesktopError session_stopped_error() {
    return with_user_text(make_error(ErrorKind::ConnectFailed, "сессия остановлена во время пересборки"),
                          "Подключение остановлено.");
}

// from_chars takes no leading plus, so one is removed by hand, and the whole text has to be
// consumed. "+7\n" gives 7, while "7x", "-1", a lone "+" and 4294967296, which overflows 32 bits,
// give nothing.
std::optional<uint32_t> parse_ifindex(const std::string& raw) {
    std::string_view t = text::trim(raw);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

std::optional<uint32_t> tun_ifindex(const std::string& tun, const std::string& sys_class_net) {
    std::ifstream in(sys_class_net + "/" + tun + "/ifindex");
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return parse_ifindex(text);
}

Rebuilt rebuild_tunnel(const RebuildParts& p, const RebuildEnv& env,
                       const std::optional<Uplink>& uplink, const config::RungSelection& selection) {
    std::lock_guard held(*p.rebuild_lock);
    // This check and the two after it come before the kill, so a refusal here leaves the old core
    // and its routes untouched.
    if (stopped(p)) return unexpected(session_stopped_error());
    if (!uplink)
        return unexpected(make_error(ErrorKind::Network, "основной сетевой интерфейс не определён"));
    if (env.bindable && !env.bindable(uplink->address)) {
        return unexpected(make_error(ErrorKind::Network, "локальный адрес " + uplink->address +
                                                             " больше не пригоден для исходящих"));
    }
    const SessionConfig& c = *p.config;
    if (p.log) p.log->app_line("[desktop] Основной интерфейс: " + uplink->device + " (" + uplink->address + ")");

    // Must be read before the kill, since the device and its index may go away with the old core.
    const std::optional<uint32_t> old_index = tun_ifindex(c.tun_name, env.sys_class_net);
    kill_and_reap(*p.xray_child);
    // Asked after the kill, so it tells whether the device outlived its core.
    const bool link_present = tun_link_present(*env.runner, c.tun_name);
    // fetch_add returns the value before the addition, so a counter at 4 becomes 5 and this start
    // is generation 5.
    const uint64_t generation = p.counters->start_generation.fetch_add(1) + 1;
    // The fail-closed routes stay through the gap: until the new device's split routes are back,
    // what would leave by the default route is dropped.
    if (auto old = p.route_state->take())
        restore_network(*env.runner, *old, !link_present, env.dns, FailClosed::Keep);

    const std::string text = fresh_config_text(c, env, *uplink, selection);
    const std::string dir = std::filesystem::path(c.config_path).parent_path().string();
    // From here to the start, an error returns directly: the old core is gone and no new one needs
    // killing.
    if (auto written = write_xray_config(dir, text); !written) return unexpected(std::move(written).error());
    replace_current_path(c, text);
    if (!c.phone) point_dial_target(p, env, selection);
    if (stopped(p)) return unexpected(session_stopped_error());

    // The same sockets as before: the killed core's leftovers go first.
    if (auto cleared = clear_core_sockets(c.sockets); !cleared) return unexpected(std::move(cleared).error());
    auto started = start_xray(c.xray_bin, c.xray_assets, c.config_path, p.log, p.counters, generation);
    if (!started) return unexpected(std::move(started).error());
    {
        // Stored before the wait, because the exit check and the kill on failure both reach the
        // new core through this cell.
        std::lock_guard lk(p.xray_child->mu);
        p.xray_child->child = std::move(started).value();
    }

    // From this point a core is running, so every failure up to the routes goes through
    // fail_after_start.
    if (auto up = await_new_adapter(p, env, generation, old_index); !up)
        return fail_after_start(p, env, std::move(up).error());
    if (stopped(p)) return fail_after_start(p, env, session_stopped_error());
    auto routes = setup_tun_routes_dns(*env.runner, c.tun_name, c.bypass_ipv4, p.log.get(), env.dns);
    if (!routes) return fail_after_start(p, env, std::move(routes).error());

    {
        std::unique_lock lk(p.route_state->mu);
        // The flag is read while the route state is locked. A teardown that clears the flag first
        // and then takes the routes under the same mutex either finds the new state here or is
        // noticed by this check, so the routes are not left without an owner.
        if (!stopped(p)) {
            p.route_state->state = std::move(routes).value();
            lk.unlock();
            XrayCounters& k = *p.counters;
            // The old core's failures, and those counted during the swap, must not be held against
            // the new one. The generation numbers are left alone, as they still identify the
            // running core.
            for (auto* counter : {&k.attempts, &k.timeouts, &k.resets, &k.transport_errors, &k.bind_failures,
                                  &k.resolve_failures, &k.x509_mismatches, &k.x509_node_mismatches})
                counter->store(0);
            forget_failed_names(k);
            return uplink;
        }
        // A teardown came meanwhile: what this rebuild set up goes again.
        restore_network(*env.runner, *routes, false, env.dns);
    }
    // Reached only after the routes have been undone and the route state's mutex released.
    kill_and_reap(*p.xray_child);
    return unexpected(session_stopped_error());
}

}  // namespace pelbux::session
