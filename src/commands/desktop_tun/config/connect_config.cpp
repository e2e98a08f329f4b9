/*
 * Parses the connect configuration's text and reads typed values out of the resulting document.
 * The two functions that always return a document share one parser and differ in what they put in
 * place of a text that is absent or does not parse. The readers sit on json_read, so an absent
 * value and one of the wrong type reach the caller alike, as an empty optional or a shorter list,
 * and the caller picks its own default.
 */
#include "commands/desktop_tun/config/connect_config.hpp"

#include "common/json_read.hpp"
#include "common/text.hpp"

namespace pelbux::config {

std::optional<json> parse_connect_config(std::string_view text) {
    return json_read::parse(text::sanitize_utf8(text), json_read::kDefaultMaxDepth);
}

json connect_config_or_empty(const std::optional<std::string>& text) {
    if (!text) return json::object();
    auto doc = parse_connect_config(*text);
    return doc ? std::move(*doc) : json::object();
}

json tunnel_config_document(const std::optional<std::string>& text) {
    if (text) {
        if (auto doc = parse_connect_config(*text)) return std::move(*doc);
    }
    json d = json::object();
    d["flow"] = "";
    d["encryption"] = "none";
    d["network"] = "tcp";
    d["security"] = "tls";
    d["mux"] = json{{"enabled", false}};
    return d;
}

std::optional<uint64_t> read_unsigned(const json& obj, std::string_view key) {
    return json_read::get_uint(obj, key);
}

std::optional<uint16_t> read_u16(const json& obj, std::string_view key) {
    auto v = read_unsigned(obj, key);
    if (!v) return std::nullopt;
    // A larger value wraps instead of counting as absent, so a caller's value_or default does not
    // apply to it.
    return static_cast<uint16_t>(*v & 0xFFFFu);
}

std::optional<std::string> read_nonempty_string(const json& obj, std::string_view key) {
    auto s = json_read::get_string(obj, key);
    if (!s || s->empty()) return std::nullopt;
    return s;
}

std::vector<json> read_relay_servers(const json& doc) {
    std::vector<json> out;
    if (const json* list = json_read::get_array(doc, "relayServers")) {
        for (const auto& e : *list) {
            if (e.is_object()) out.push_back(e);
        }
    }
    // A list such as [1, "x"] leaves `out` empty, so relayServer is still consulted. Positions in
    // the result count the objects only, not the raw list elements.
    if (!out.empty()) return out;
    if (const json* one = json_read::get_object(doc, "relayServer")) out.push_back(*one);
    return out;
}

std::vector<std::string> noloc_probe_hosts(const json& doc) {
    std::vector<std::string> out;
    const json* noloc = json_read::get_object(doc, "nolocServer");
    if (!noloc) return out;
    const json* hosts = json_read::get_array(*noloc, "probeHosts");
    if (!hosts) return out;
    for (const auto& e : *hosts) {
        auto s = json_read::as_string(e);
        if (!s) continue;
        auto t = text::trim(*s);
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

ServerLabel server_label(const json& server) {
    std::string fallback = json_read::get_string(server, "host").value_or("");
    // Each language falls back on its own: host "h1" with only label.en = "Oslo" gives ru "h1" and
    // en "Oslo". Without a host the fallback is empty.
    ServerLabel label{fallback, fallback};
    if (const json* l = json_read::get_object(server, "label")) {
        if (auto ru = read_nonempty_string(*l, "ru")) label.ru = *ru;
        if (auto en = read_nonempty_string(*l, "en")) label.en = *en;
    }
    return label;
}

}  // namespace pelbux::config
