#include "commands/desktop_tun/session/routes_dns.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/files.hpp"
#include "common/private_dir.hpp"
#include "common/test_hooks.hpp"
#include "common/text.hpp"
#include "pelbux/engine_settings.hpp"

namespace pelbux::session {
namespace {

std::string tun_s(std::string_view v) {
    return std::string(v);
}

// Commands whose result is ignored write no technical line.
void quietly(CommandRunner& runner, std::string program, std::vector<std::string> args) {
    (void)run_command(runner, {std::move(program), std::move(args)});
}

std::string host_route(const Ipv4& a) {
    return text::format_ipv4(a) + "/32";
}

Result<std::string, std::string> read_whole(const std::string& path) {
    auto r = files::read_whole(path);
    if (!r) return unexpected(text::os_error_text(r.error()));
    return std::move(r).value();
}

// Puts the original resolver text back and, once it is back, drops the crash copy.
void write_back(const DnsFiles& files, const std::string& original) {
    if (files::rewrite_in_place(files.resolv_conf, original) && !files.backup.empty()) {
        files::remove_private_file(files.backup);
    }
}

Result<std::optional<std::string>, DesktopError> rewrite_resolv_conf(const DnsFiles& files) {
    auto original = read_whole(files.resolv_conf);
    if (!original) {
        return unexpected(
            make_error(ErrorKind::Routes, files.resolv_conf + " не прочитан: " + original.error()));
    }
    if (!files.backup.empty()) {
        // Kept on disk too: a client that dies mid-session cannot hand its memory to the next
        // start, and the system's resolver would stay pointed at the tunnel.
        // Root later writes this text back into /etc, so it lives in a checked root-only place.
        auto dir = files::PrivateDir::open_parent_of(files.backup);
        Result<void, std::string> saved = dir ? dir->first.write_file(dir->second, *original)
                                              : Result<void, std::string>(unexpected(dir.error()));
        if (!saved)
            tech_log("копия resolv.conf не сохранена в " + files.backup + ": " + saved.error());
    }
    auto written = files::rewrite_in_place(files.resolv_conf, tunnel_resolv_conf());
    if (!written) {
        // A failed in-place write may have truncated the file: put the old text back.
        write_back(files, *original);
        return unexpected(make_error(ErrorKind::Routes,
                                     files.resolv_conf + " не перезаписан: " + written.error()));
    }
    return std::optional<std::string>(std::move(original).value());
}

}  // namespace

DnsFiles system_dns_files() {
    DnsFiles f;
    f.backup = std::string(settings::kResolvBackup);
    if (const auto* hooks = test_hooks::installed()) {
        if (auto p = hooks->resolv_conf ? hooks->resolv_conf() : std::nullopt) f.resolv_conf = *p;
        if (auto p = hooks->resolv_backup ? hooks->resolv_backup() : std::nullopt) f.backup = *p;
    }
    return f;
}

std::string tunnel_resolv_conf() {
    std::string out;
    for (const char* r : kTunResolvers) out += std::string("nameserver ") + r + "\n";
    return out;
}

bool resolvectl_available(CommandRunner& runner) {
    return run_command_stdout(runner, {"resolvectl", {"--version"}}).has_value();
}

Result<RouteState, DesktopError> setup_tun_routes_dns(CommandRunner& runner, const std::string& tun,
                                                      const std::vector<Ipv4>& bypass,
                                                      EngineLog* log, const DnsFiles& files) {
    auto route = default_route(runner);
    if (!route) return unexpected(std::move(route).error());
    const std::string gateway = route->gateway;
    const std::string device = route->device;
    auto step = [&](std::string program,
                    std::vector<std::string> args) -> Result<void, DesktopError> {
        auto r = run_command_logged(runner, {std::move(program), std::move(args)});
        if (!r) return unexpected(std::move(r).error());
        return {};
    };
    if (auto r = step("ip", {"addr", "add", tun_s(kTunAddress), "dev", tun}); !r)
        return unexpected(r.error());
    if (auto r = step("ip", {"link", "set", "dev", tun, "up"}); !r) return unexpected(r.error());

    std::vector<std::string> missed;
    for (size_t i = 0; i < bypass.size(); ++i) {
        std::string dst = host_route(bypass[i]);
        quietly(runner, "ip", {"route", "del", dst});
        auto added =
            run_command(runner, {"ip", {"route", "add", dst, "via", gateway, "dev", device}});
        if (added) continue;
        if (i == 0) return unexpected(command_failure_error(std::move(added).error()));
        missed.push_back(text::format_ipv4(bypass[i]));
    }
    if (!missed.empty() && log) {
        std::string joined;
        for (size_t i = 0; i < missed.size(); ++i) joined += (i ? ", " : "") + missed[i];
        log->app_line("[desktop] ВНИМАНИЕ: маршруты вне туннеля не проложены для " + joined +
                      " — трафик к ним пойдёт через туннель");
    }
    if (auto r = step("ip", {"route", "add", "default", "via", gateway, "dev", device, "table",
                             tun_s(kBypassTable)});
        !r) {
        return unexpected(r.error());
    }
    if (auto r = step("ip", {"rule", "add", "fwmark", tun_s(kCoreMark), "lookup",
                             tun_s(kBypassTable), "prio", tun_s(kRulePriority)});
        !r) {
        return unexpected(r.error());
    }
    if (auto r = step("ip", {"route", "add", "0.0.0.0/1", "dev", tun}); !r)
        return unexpected(r.error());
    if (auto r = step("ip", {"route", "add", "128.0.0.0/1", "dev", tun}); !r)
        return unexpected(r.error());

    std::optional<std::string> saved;
    if (resolvectl_available(runner)) {
        std::vector<std::string> dns = {"dns", tun};
        for (const char* r : kTunResolvers) dns.emplace_back(r);
        if (auto r = step("resolvectl", dns); !r) return unexpected(r.error());
        if (auto r = step("resolvectl", {"domain", tun, "~."}); !r) return unexpected(r.error());
        if (auto r = step("resolvectl", {"default-route", tun, "yes"}); !r)
            return unexpected(r.error());
    } else {
        auto rewritten = rewrite_resolv_conf(files);
        if (!rewritten) return unexpected(std::move(rewritten).error());
        saved = std::move(rewritten).value();
    }
    return RouteState{tun, bypass, gateway, device, std::move(saved)};
}

void restore_network(CommandRunner& runner, const RouteState& s, bool adapter_gone,
                     const DnsFiles& files) {
    if (s.saved_resolv_conf) {
        write_back(files, *s.saved_resolv_conf);
    } else if (!adapter_gone) {
        quietly(runner, "resolvectl", {"revert", s.tun});
    }
    quietly(runner, "ip",
            {"rule", "del", "fwmark", tun_s(kCoreMark), "lookup", tun_s(kBypassTable)});
    quietly(runner, "ip", {"route", "del", "default", "table", tun_s(kBypassTable)});
    if (!adapter_gone) {
        quietly(runner, "ip", {"route", "del", "0.0.0.0/1", "dev", s.tun});
        quietly(runner, "ip", {"route", "del", "128.0.0.0/1", "dev", s.tun});
    }
    for (const auto& a : s.bypass) {
        quietly(runner, "ip", {"route", "del", host_route(a), "via", s.gateway, "dev", s.device});
    }
    if (!adapter_gone) quietly(runner, "ip", {"addr", "del", tun_s(kTunAddress), "dev", s.tun});
}

// The DNS of the device, the policy rule, the table-100 route and the split routes, removed
// quietly: each may already be gone.
static void remove_dns_rule_and_split_routes(CommandRunner& runner, const std::string& tun) {
    if (resolvectl_available(runner)) quietly(runner, "resolvectl", {"revert", tun});
    quietly(runner, "ip",
            {"rule", "del", "fwmark", tun_s(kCoreMark), "lookup", tun_s(kBypassTable)});
    quietly(runner, "ip", {"route", "del", "default", "table", tun_s(kBypassTable)});
    quietly(runner, "ip", {"route", "del", "0.0.0.0/1", "dev", tun});
    quietly(runner, "ip", {"route", "del", "128.0.0.0/1", "dev", tun});
}

void cleanup_routes_for(CommandRunner& runner, const std::string& tun,
                        const std::vector<Ipv4>& bypass) {
    remove_dns_rule_and_split_routes(runner, tun);
    // The lookup's failure leaves its technical line; the host routes then stay.
    if (auto route = default_route(runner)) {
        for (const auto& a : bypass) {
            quietly(runner, "ip",
                    {"route", "del", host_route(a), "via", route->gateway, "dev", route->device});
        }
    }
    quietly(runner, "ip", {"addr", "del", tun_s(kTunAddress), "dev", tun});
}

void cleanup_tun_leftovers(CommandRunner& runner, const DnsFiles& files) {
    const std::string tun = tun_device_name();
    remove_dns_rule_and_split_routes(runner, tun);
    quietly(runner, "ip", {"addr", "del", tun_s(kTunAddress), "dev", tun});
    // A resolver file rewritten by a run that never tore down: put the original back, but only
    // while the file still holds exactly our lines; anything else means the system or the user
    // has written it since, and the old copy is stale.
    if (files.backup.empty()) return;
    auto dir = files::PrivateDir::open_parent_of(files.backup);
    if (!dir) {
        tech_log("копия resolv.conf не читается: " + dir.error());
        return;
    }
    auto saved = dir->first.read_file(dir->second);
    if (!saved) return;
    auto current = read_whole(files.resolv_conf);
    if (current && *current == tunnel_resolv_conf()) {
        write_back(files, *saved);
    } else {
        dir->first.remove_file(dir->second);
    }
}

}  // namespace pelbux::session
