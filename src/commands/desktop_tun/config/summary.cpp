/*
 * Turns the generated core configuration into Russian log lines and collects the IPv4 addresses
 * that are routed outside the tunnel. The getters accept null pointers, so a lookup chain that
 * breaks at any step ends as an empty optional, and the text builders then choose a default. The
 * summary depends on outbound order: the first outbound is read as the current path and the second
 * as the direct one, which is how build_tunnel_xray_document lays them out. bypass_hosts is
 * separate from this: it reads the server lists of the document it is given, not the generated
 * outbounds.
 */
#include "commands/desktop_tun/config/summary.hpp"

#include <algorithm>
#include <unordered_set>

#include "commands/desktop_tun/config/routing_rules.hpp"
#include "commands/desktop_tun/config/unicode_upper.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "pelbux/xray_settings.hpp"

namespace pelbux::config {
namespace {

using json_read::get_array;
using json_read::get_object;
using json_read::get_string;

// Only the first server entry counts. The result points into the caller's document, so it must not
// outlive that document or a change to it.
const json* first_vnext(const json* outbound) {
    if (!outbound) return nullptr;
    const json* settings = get_object(*outbound, "settings");
    const json* vnext = settings ? get_array(*settings, "vnext") : nullptr;
    if (!vnext || vnext->empty()) return nullptr;
    return &(*vnext)[0];
}

// Takes null as well, so a failed get_array lookup can be passed straight in; an empty array also
// gives null, which keeps the [0] access valid.
const json* first_element(const json* array) {
    if (!array || !array->is_array() || array->empty()) return nullptr;
    return &(*array)[0];
}

// Null in, null out: the stream getters above the summary can be called without checking that an
// outbound exists.
const json* stream_of(const json* outbound) {
    return outbound ? get_object(*outbound, "streamSettings") : nullptr;
}

}  // namespace

std::optional<std::string> outbound_network(const json* stream) {
    return stream ? get_string(*stream, "network") : std::nullopt;
}

std::optional<std::string> outbound_security(const json* stream) {
    return stream ? get_string(*stream, "security") : std::nullopt;
}

// An empty result means the port is unknown. The callers replace it differently: the summary
// prints 0, while path_text uses its default port.
std::optional<uint64_t> outbound_vnext_port(const json* outbound) {
    const json* v = first_vnext(outbound);
    return v ? json_read::get_uint(*v, "port") : std::nullopt;
}

std::optional<std::string> outbound_xhttp_path(const json* stream) {
    const json* x = stream ? get_object(*stream, "xhttpSettings") : nullptr;
    return x ? get_string(*x, "path") : std::nullopt;
}

// Follows the first user of the first vnext entry; a missing entry goes on as null through
// first_element.
std::optional<std::string> outbound_user_flow(const json* outbound) {
    const json* v = first_vnext(outbound);
    const json* user = first_element(v ? get_array(*v, "users") : nullptr);
    return user ? get_string(*user, "flow") : std::nullopt;
}

// Has three outcomes: on, off and not stated. The summary compares with an explicit true, so "not
// stated" is shown as off.
std::optional<bool> outbound_mux_enabled(const json* outbound) {
    const json* mux = outbound ? get_object(*outbound, "mux") : nullptr;
    return mux ? json_read::get_bool(*mux, "enabled") : std::nullopt;
}

// The tag of the outbound this one dials through. The callers here look only at whether it is
// present, which is what marks a path as going through a relay.
std::optional<std::string> outbound_dialer_proxy(const json* outbound) {
    const json* stream = stream_of(outbound);
    const json* sockopt = stream ? get_object(*stream, "sockopt") : nullptr;
    return sockopt ? get_string(*sockopt, "dialerProxy") : std::nullopt;
}

// Outbounds without a tag are skipped, so a position in the result need not match the position in
// the outbounds array.
std::vector<std::string> collect_tags(const json& outbounds) {
    std::vector<std::string> tags;
    if (!outbounds.is_array()) return tags;
    for (const auto& o : outbounds) {
        if (auto t = json_tag(o)) tags.push_back(std::move(*t));
    }
    return tags;
}

bool find_proxy_noloc(const std::vector<std::string>& tags) {
    return std::find(tags.begin(), tags.end(), "proxy-noloc") != tags.end();
}

// The match is exact, so the builder's "direct-dns-fallback" entry does not count. The plain
// address strings in its server list carry no tag and cannot match either.
bool has_direct_dns(const json& config) {
    const json* dns = get_object(config, "dns");
    const json* servers = dns ? get_array(*dns, "servers") : nullptr;
    if (!servers) return false;
    return std::any_of(servers->begin(), servers->end(), [](const json& s) {
        return get_string(s, "tag") == std::optional<std::string>("direct-dns");
    });
}

// Counts domain patterns, not rules: a rule to "direct" with three domains and another to "direct"
// with only addresses give 3.
size_t count_domain_rules(const json& rules, const std::vector<std::string>& tags) {
    if (!rules.is_array()) return 0;
    size_t n = 0;
    for (const auto& r : rules) {
        // A rule's outboundTag wins over its balancerTag. With neither, the tag is empty and
        // matches only if the caller lists an empty tag.
        std::string tag = get_string(r, "outboundTag").value_or(get_string(r, "balancerTag").value_or(""));
        if (std::find(tags.begin(), tags.end(), tag) == tags.end()) continue;
        if (const json* d = get_array(r, "domain")) n += d->size();
    }
    return n;
}

// An empty optional equals none of the literals, so it ends in the last line together with unknown
// words.
std::string config_source_text(const std::optional<std::string>& source) {
    if (source == "server") return "получен с сервера";
    if (source == "cache") return "из кэша (сервер был недоступен)";
    if (source == "default") return "ДЕФОЛТ-фоллбэк (сервер недоступен!)";
    return "неизвестно";
}

std::vector<std::string> connection_summary_lines(const json& config, const SummaryInputs& in) {
    const json* outbounds = get_array(config, "outbounds");
    const json* first = first_element(outbounds);
    const json* stream = stream_of(first);
    // The defaults keep the line printable when the stream settings are incomplete; they affect
    // the log text only.
    const std::string network = outbound_network(stream).value_or("tcp");
    const std::string security = outbound_security(stream).value_or("tls");
    const uint64_t port = outbound_vnext_port(first).value_or(0);
    std::string transport;
    if (network == "xhttp") {
        transport = "VLESS+" + unicode_upper(security) + " / XHTTP :" + std::to_string(port);
        if (auto path = outbound_xhttp_path(stream)) transport += " (" + *path + ")";
    } else {
        // For example, security "reality", network "tcp", port 443 and a non-empty flow give
        // "VLESS+REALITY / TCP :443 (Vision)". The flow is looked at only in this branch; XHTTP
        // shows its path instead.
        transport = "VLESS+" + unicode_upper(security) + " / " + unicode_upper(network) + " :" +
                    std::to_string(port);
        auto flow = outbound_user_flow(first);
        if (flow && !flow->empty()) transport += " (Vision)";
    }

    std::vector<std::string> lines;
    lines.push_back("[desktop] ═══ СВОДКА ПОДКЛЮЧЕНИЯ ═══");
    lines.push_back("[desktop] Клиент: PELBUX " + in.version + " | linux x86_64");
    lines.push_back("[desktop] Сервер: " + in.server_host + " → " + text::format_ipv4(in.server_ipv4));
    lines.push_back("[desktop] Транспорт: " + transport);
    std::string fp = "[desktop] Отпечаток TLS: " + in.tls_fingerprint.fingerprint;
    if (in.tls_fingerprint.canary) fp += " (канареечная смена — подтверждается первой пробой)";
    lines.push_back(fp);
    lines.push_back("[desktop] Конфиг: " + config_source_text(in.config_source) +
                    " | mux: " + (outbound_mux_enabled(first) == std::optional<bool>(true) ? "вкл" : "выкл"));

    const json* routing = get_object(config, "routing");
    const json* rules = routing ? get_array(*routing, "rules") : nullptr;
    // A lasting empty array stands in for missing rules. Both arms of the choice below are lvalues
    // of the same type, so the reference binds to the document's own array without copying it.
    static const json kNoRules = json::array();
    const json& rule_list = rules ? *rules : kNoRules;
    // The first number counts rules, the other two count domain patterns inside them, so they are
    // not expected to add up.
    lines.push_back("[desktop] Xray routing: " + std::to_string(rule_list.size()) + " правил, bypass: " +
                    std::to_string(count_domain_rules(rule_list, {"direct"})) + ", proxy: " +
                    std::to_string(count_domain_rules(rule_list, {"bal-main", "bal-noloc"})));

    if (outbounds && outbounds->size() >= 2) {
        const json& second = (*outbounds)[1];
        // sendThrough is the sign that the second outbound is bound to an interface; without it
        // the line is left out, and a value that cannot be read is shown as "?".
        if (second.is_object() && second.contains("sendThrough")) {
            const json* s2 = stream_of(&second);
            const json* sockopt = s2 ? get_object(*s2, "sockopt") : nullptr;
            lines.push_back("[desktop] Direct outbound: sendThrough=" +
                            get_string(second, "sendThrough").value_or("?") + ", interface=" +
                            (sockopt ? get_string(*sockopt, "interface") : std::nullopt).value_or("?"));
        }
    }
    const json* dns = get_object(config, "dns");
    if (const json* servers = dns ? get_array(*dns, "servers") : nullptr) {
        lines.push_back("[desktop] DNS серверов: " + std::to_string(servers->size()) +
                        " (direct-dns Yandex: " + (has_direct_dns(config) ? "да" : "нет") + ")");
    }
    const bool via_relay = outbound_dialer_proxy(first).has_value();
    static const json kNoOutbounds = json::array();
    // This reports that an outbound with the tag exists; the bal-noloc balancer is not consulted.
    const bool noloc = find_proxy_noloc(collect_tags(outbounds ? *outbounds : kNoOutbounds));
    lines.push_back(std::string("[desktop] Маршрут заграницы: ") +
                    (via_relay ? "клиент->MSK->выход" : "клиент->выход напрямую") +
                    " | relay(РФ): " + (via_relay ? "вкл" : "выкл") + " | noloc: " + (noloc ? "вкл" : "выкл"));
    return lines;
}

// The login itself stays out of the log: the text says only whether one is set.
std::vector<std::string> phone_summary_lines(std::string_view version, const ValidatedPhoneProxy& phone) {
    return {
        "[desktop] ═══ СВОДКА ПОДКЛЮЧЕНИЯ ═══",
        "[desktop] Клиент: PELBUX " + std::string(version) + " | linux x86_64",
        "[desktop] Выход: SOCKS5 телефона " + text::format_ipv4(phone.ipv4) + ":" +
            std::to_string(phone.port) + " (вход по паролю: " + (phone.has_login() ? "да" : "нет") + ")",
        "[desktop] Своё vless-плечо не поднимается: туннель держит телефон, второй слой шифрования был бы лишним",
        "[desktop] Мимо прокси не уходит ничего: локальная сеть — direct, DNS по TCP через прокси, QUIC "
        "(UDP/443) заблокирован, IPv6 в туннель не маршрутизируется",
    };
}

namespace {

// The address is the caller's server_ipv4 even on a relay path, and only the port comes from the
// outbound. A null outbound gives the direct wording with the default port, which
// node_description_of relies on for an unknown tag.
std::string path_text(const json* outbound, uint32_t server_ipv4, uint16_t default_port) {
    const std::string port = std::to_string(outbound_vnext_port(outbound).value_or(default_port));
    const std::string where = text::format_ipv4(server_ipv4) + ":" + port;
    return outbound_dialer_proxy(outbound) ? "через MSK→" + where : "узел " + where;
}

}  // namespace

std::string node_description(const json& config, uint32_t server_ipv4, uint16_t default_port) {
    return path_text(first_element(get_array(config, "outbounds")), server_ipv4, default_port);
}

std::string node_description_of(const json& config, std::string_view tag, uint32_t server_ipv4,
                                uint16_t default_port) {
    const json* found = nullptr;
    if (const json* outbounds = get_array(config, "outbounds")) {
        for (const auto& o : *outbounds) {
            // Compared as optionals, so an outbound without a tag differs from every searched tag,
            // even an empty one.
            if (get_string(o, "tag") == std::optional<std::string>(std::string(tag))) {
                found = &o;
                break;
            }
        }
    }
    return path_text(found, server_ipv4, default_port);
}

std::vector<uint32_t> bypass_hosts(const std::optional<ValidatedPhoneProxy>& phone, const json& doc,
                                   uint32_t server_ipv4, size_t* node_ips_left_out) {
    // Cleared before the phone-mode return, so the caller does not read an old count.
    if (node_ips_left_out) *node_ips_left_out = 0;
    if (phone) {
        return {text::ipv4_host_order(phone->ipv4)};
    }
    // The server goes in first, so a nodeIps entry repeating it adds nothing and uses up none of
    // the limit.
    std::vector<uint32_t> list{server_ipv4};
    if (const json* ips = get_array(doc, "nodeIps")) {
        size_t taken = 0;
        // An address over the limit is taken off the list again, so the list cannot recognise its
        // repeat. This set does, and counts it once.
        std::unordered_set<uint32_t> left_out;
        for (const auto& e : *ips) {
            auto s = json_read::as_string(e);
            if (!s) continue;
            const size_t before = list.size();
            add_unique_ipv4(list, *s);
            // An unchanged size means the entry added nothing, so it counts neither as taken nor
            // as left out.
            if (list.size() == before) continue;
            // With 258 distinct new addresses, 256 stay and 2 are left out. The loop goes on past
            // the limit so that the reported number is complete.
            if (taken < kMaxNodeIps) {
                ++taken;
            } else {
                left_out.insert(list.back());
                list.pop_back();
            }
        }
        if (node_ips_left_out) *node_ips_left_out = left_out.size();
    }
    // The server hosts and the service address are added after the loop and do not touch the taken
    // counter, so a long nodeIps list cannot crowd them out.
    auto host_of = [&](const json* server) {
        if (!server) return;
        if (auto h = get_string(*server, "host")) add_unique_ipv4(list, *h);
    };
    host_of(get_object(doc, "mainServer"));
    host_of(get_object(doc, "nolocServer"));
    if (const json* relays = get_array(doc, "relayServers")) {
        for (const auto& r : *relays) {
            if (r.is_object()) host_of(&r);
        }
    }
    add_unique_ipv4(list, std::string(settings::kServiceIpv4) + "/32");
    return list;
}

// Keeps order and length, so each text stands at the index of its address.
std::vector<std::string> ipv4_texts(const std::vector<uint32_t>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (uint32_t a : list) out.push_back(text::format_ipv4(a));
    return out;
}

}  // namespace pelbux::config
