// The service's connect configuration: parsing the outside text and the typed readers every
// consumer of the document shares. A value of another JSON type counts as absent.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelbux::config {

using nlohmann::json;

// Parses the text as JSON (nesting limit 128). Ill-formed UTF-8 is replaced by U+FFFD first, so
// a stray byte in one value does not cost the whole document.
std::optional<json> parse_connect_config(std::string_view text);

// The document as the connect routine sees it: an empty object when the text is absent or does
// not parse.
json connect_config_or_empty(const std::optional<std::string>& text);

// The document as the full-tunnel builder sees it: the built-in default document (empty flow,
// encryption "none", network "tcp", security "tls", mux off) when the text is absent or does not
// parse. A valid value that is not an object is kept: every key then reads as absent.
json tunnel_config_document(const std::optional<std::string>& text);

// A key that must hold an integer: a non-negative JSON integer, else absent.
std::optional<uint64_t> read_unsigned(const json& obj, std::string_view key);
// The low 16 bits of such an integer (65536 reads as 0, 70000 as 4464).
std::optional<uint16_t> read_u16(const json& obj, std::string_view key);
// A text value that is present and not empty.
std::optional<std::string> read_nonempty_string(const json& obj, std::string_view key);

// Relay server objects: the object elements of `relayServers` when that yields one or more,
// otherwise the lone `relayServer` object, otherwise none.
std::vector<json> read_relay_servers(const json& doc);

// The texts of nolocServer.probeHosts, trimmed, empty texts and non-texts skipped.
std::vector<std::string> noloc_probe_hosts(const json& doc);

// A server's bilingual label; each text falls back to the server's host.
struct ServerLabel {
    std::string ru;
    std::string en;
};
ServerLabel server_label(const json& server);

}  // namespace pelbux::config
