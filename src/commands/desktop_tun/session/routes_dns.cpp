#include "commands/desktop_tun/session/routes_dns.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

// The saved text goes back only while the file still holds exactly the tunnel's lines; anything
// else was written since (a network manager, DHCP) and is newer than the copy, which then goes.
void write_back_if_ours(const DnsFiles& files, const std::string& original) {
    auto current = read_whole(files.resolv_conf);
    if (current && *current == tunnel_resolv_conf()) {
        write_back(files, original);
    } else if (!files.backup.empty()) {
        files::remove_private_file(files.backup);
    }
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out;
}

// ip's answer to an add whose route is already there.
bool route_exists(const CommandFailure& f) {
    return !f.spawn_error && f.stderr_text.find("File exists") != std::string::npos;
}

// One line per added host route: "ADDR/32 via GATEWAY dev DEVICE".
void record_host_routes(const DnsFiles& files, const std::vector<Ipv4>& added, const std::string& gateway,
                        const std::string& device) {
    const std::string path = host_routes_file(files);
    if (path.empty()) return;
    if (added.empty()) {
        files::remove_private_file(path);
        return;
    }
    std::string text;
    for (const auto& a : added) text += host_route(a) + " via " + gateway + " dev " + device + "\n";
    auto dir = files::PrivateDir::open_parent_of(path);
    Result<void, std::string> saved = dir ? dir->first.write_file(dir->second, text)
                                          : Result<void, std::string>(unexpected(dir.error()));
    if (!saved) tech_log("список маршрутов вне туннеля не сохранён в " + path + ": " + saved.error());
}

// The recorded routes as ip arguments; a line that is not exactly such a route is skipped.
std::vector<std::vector<std::string>> recorded_host_route_removals(const std::string& text) {
    std::vector<std::vector<std::string>> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const auto words = split_words(text.substr(pos, end - pos));
        pos = end + 1;
        if (words.size() != 5 || words[1] != "via" || words[3] != "dev") continue;
        const std::string& dst = words[0];
        if (dst.size() < 4 || dst.substr(dst.size() - 3) != "/32" || !text::parse_ipv4(dst.substr(0, dst.size() - 3)))
            continue;
        if (!text::parse_ipv4(words[2])) continue;
        const std::string& dev = words[4];
        const bool dev_ok = !dev.empty() && dev.size() < 16 && std::all_of(dev.begin(), dev.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '@';
        });
        if (!dev_ok) continue;
        out.push_back({"route", "del", dst, "via", words[2], "dev", dev});
    }
    return out;
}

// The host routes this side added, in one batch; every result is ignored.
void remove_host_routes(CommandRunner& runner, const std::vector<Ipv4>& list, const std::string& gateway,
                        const std::string& device) {
    std::vector<std::vector<std::string>> dels;
    dels.reserve(list.size());
    for (const auto& a : list) dels.push_back({"route", "del", host_route(a), "via", gateway, "dev", device});
    (void)run_ip_batch(runner, dels);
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

// The steps after the host routes: the bypass table and its rule, the split and fail-closed
// routes, the resolvers. Gives the resolver file's previous text when it was rewritten.
Result<std::optional<std::string>, DesktopError> policy_split_and_dns(CommandRunner& runner,
                                                                      const std::string& tun,
                                                                      const std::string& gateway,
                                                                      const std::string& device,
                                                                      const DnsFiles& files) {
    auto step = [&](std::string program,
                    std::vector<std::string> args) -> Result<void, DesktopError> {
        auto r = run_command_logged(runner, {std::move(program), std::move(args)});
        if (!r) return unexpected(std::move(r).error());
        return {};
    };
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
    // Replaced rather than added: a rebuild finds them still there.
    for (const char* net : kSplitRoutes) {
        if (auto r = step("ip", {"route", "replace", "blackhole", net, "metric", tun_s(kFailClosedMetric)}); !r)
            return unexpected(r.error());
    }

    if (resolvectl_available(runner)) {
        std::vector<std::string> dns = {"dns", tun};
        for (const char* r : kTunResolvers) dns.emplace_back(r);
        if (auto r = step("resolvectl", dns); !r) return unexpected(r.error());
        if (auto r = step("resolvectl", {"domain", tun, "~."}); !r) return unexpected(r.error());
        if (auto r = step("resolvectl", {"default-route", tun, "yes"}); !r)
            return unexpected(r.error());
        return std::optional<std::string>();
    }
    return rewrite_resolv_conf(files);
}

void remove_host_route_record(const DnsFiles& files) {
    if (const std::string path = host_routes_file(files); !path.empty()) files::remove_private_file(path);
}

// The host routes listed in the record, in one batch, and then the record itself.
void remove_recorded_host_routes(CommandRunner& runner, const DnsFiles& files) {
    const std::string path = host_routes_file(files);
    if (path.empty()) return;
    auto dir = files::PrivateDir::open_parent_of(path);
    if (!dir) return;
    auto recorded = dir->first.read_file(dir->second);
    if (!recorded) return;
    (void)run_ip_batch(runner, recorded_host_route_removals(*recorded));
    dir->first.remove_file(dir->second);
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

std::string host_routes_file(const DnsFiles& files) {
    const size_t slash = files.backup.rfind('/');
    if (files.backup.empty() || slash == std::string::npos) return {};
    return files.backup.substr(0, slash + 1) + "bypass-routes";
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

    // The host routes in one batch. A route of the machine's own to such an address (one that
    // the add finds already there) is left as it is and not recorded: only what was added here
    // is ever removed.
    std::vector<std::vector<std::string>> adds;
    adds.reserve(bypass.size());
    for (const auto& a : bypass) adds.push_back({"route", "add", host_route(a), "via", gateway, "dev", device});
    auto results = run_ip_batch(runner, adds);
    std::vector<Ipv4> added;
    std::vector<std::string> missed, kept;
    std::optional<CommandFailure> first_failed;
    for (size_t i = 0; i < bypass.size(); ++i) {
        if (!results[i]) {
            added.push_back(bypass[i]);
        } else if (route_exists(*results[i])) {
            kept.push_back(text::format_ipv4(bypass[i]));
        } else if (i == 0) {
            first_failed = std::move(*results[i]);
        } else {
            missed.push_back(text::format_ipv4(bypass[i]));
        }
    }
    // The batch goes on past a failed line: what it added after the server's own route goes
    // again, before anything was recorded.
    if (first_failed) {
        remove_host_routes(runner, added, gateway, device);
        return unexpected(command_failure_error(std::move(*first_failed)));
    }
    record_host_routes(files, added, gateway, device);
    if (!kept.empty() && log) {
        log->app_line("[desktop] Маршруты к " + joined(kept) +
                      " уже заданы в системе — оставлены как есть");
    }
    if (!missed.empty() && log) {
        log->app_line("[desktop] ВНИМАНИЕ: маршруты вне туннеля не проложены для " + joined(missed) +
                      " — трафик к ним пойдёт через туннель");
    }
    auto rest = policy_split_and_dns(runner, tun, gateway, device, files);
    if (!rest) {
        // The caller's clean-up never learns which host routes were added here: they go now,
        // with their record, so that it has none to remove and no reason to touch any other.
        remove_host_routes(runner, added, gateway, device);
        remove_host_route_record(files);
        return unexpected(std::move(rest).error());
    }
    return RouteState{tun, std::move(added), gateway, device, std::move(rest).value()};
}

void remove_fail_closed_routes(CommandRunner& runner) {
    for (const char* net : kSplitRoutes)
        quietly(runner, "ip", {"route", "del", "blackhole", net, "metric", tun_s(kFailClosedMetric)});
}

void restore_network(CommandRunner& runner, const RouteState& s, bool adapter_gone,
                     const DnsFiles& files, FailClosed fail_closed) {
    if (s.saved_resolv_conf) {
        write_back_if_ours(files, *s.saved_resolv_conf);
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
    remove_host_routes(runner, s.bypass, s.gateway, s.device);
    remove_host_route_record(files);
    if (!adapter_gone) quietly(runner, "ip", {"addr", "del", tun_s(kTunAddress), "dev", s.tun});
    if (fail_closed == FailClosed::Remove) remove_fail_closed_routes(runner);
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

void cleanup_routes_for(CommandRunner& runner, const std::string& tun, const DnsFiles& files,
                        FailClosed fail_closed) {
    remove_dns_rule_and_split_routes(runner, tun);
    // Only the host routes this side recorded as added: a route of the machine's own to the same
    // address, even one exactly like ours, is never one of them.
    remove_recorded_host_routes(runner, files);
    quietly(runner, "ip", {"addr", "del", tun_s(kTunAddress), "dev", tun});
    if (fail_closed == FailClosed::Remove) remove_fail_closed_routes(runner);
}

void cleanup_tun_leftovers(CommandRunner& runner, const DnsFiles& files, FailClosed fail_closed) {
    const std::string tun = tun_device_name();
    remove_dns_rule_and_split_routes(runner, tun);
    quietly(runner, "ip", {"addr", "del", tun_s(kTunAddress), "dev", tun});
    if (fail_closed == FailClosed::Remove) remove_fail_closed_routes(runner);
    // The host routes a run that never tore down recorded as its own.
    remove_recorded_host_routes(runner, files);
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
