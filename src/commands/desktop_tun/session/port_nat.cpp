#include "commands/desktop_tun/session/port_nat.hpp"

#include "commands/desktop_tun/session/routes_dns.hpp"
#include "commands/vpn/tech_log.hpp"

namespace pelbux::session {
namespace {

// The address without its prefix length: the source the kernel gives tunnelled connections.
std::string tun_host_address() {
    std::string_view a = kTunAddress;
    return std::string(a.substr(0, a.find('/')));
}

// A device name as the kernel allows it, and nothing nft would read as syntax.
bool plain_device_name(const std::string& tun) {
    if (tun.empty() || tun.size() > 15) return false;
    for (char c : tun) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string table_ref() {
    return "ip " + std::string(kPortNatTable);
}

}  // namespace

std::string port_nat_script(const std::string& tun) {
    const std::string table = table_ref();
    const std::string src = tun_host_address();
    // "add" then "delete" then "add" again: a leftover copy is replaced, a missing one is no
    // error, all in one transaction. Only the machine's own connections (the device's address)
    // and only TCP: nothing else meets the core's TIME_WAIT.
    return "add table " + table + "\n" +
           "delete table " + table + "\n" +
           "add table " + table + "\n" +
           "add chain " + table + " postrouting { type nat hook postrouting priority srcnat ; }\n" +
           "add rule " + table + " postrouting oifname \"" + tun + "\" ip saddr " + src +
           " meta l4proto tcp snat to " + src + " fully-random\n";
}

bool install_port_nat(CommandRunner& runner, const std::string& tun, EngineLog* log) {
    std::string why;
    if (!plain_device_name(tun)) {
        why = "имя адаптера не годится для правила nft: " + tun;
    } else {
        // The script on nft's standard input: one batch, applied whole or not at all.
        auto added = run_command(runner, {"nft", {"-f", "-"}, std::nullopt, port_nat_script(tun)});
        if (added) return true;
        const CommandFailure& f = added.error();
        why = f.spawn_error ? "nft не запустился: " + *f.spawn_error
                            : "nft завершился с ошибкой (" + f.status.value_or("нет кода") +
                                  "): " + f.stderr_text;
    }
    if (log) {
        log->app_line(
            "[desktop] ВНИМАНИЕ: правило случайных портов для туннеля не добавлено (нужен "
            "nftables) — новые соединения на повторном порту могут не открываться");
    }
    tech_log("таблица nft " + std::string(kPortNatTable) + " не добавлена: " + why);
    return false;
}

void remove_port_nat(CommandRunner& runner) {
    (void)run_command(runner, {"nft", {"delete", "table", "ip", std::string(kPortNatTable)}});
}

}  // namespace pelbux::session
