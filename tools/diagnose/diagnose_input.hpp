// Strict readers of the tool's input lines: every field required, numbers non-negative JSON
// integers within their width. A failure is the text of the tool's error answer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/desktop_tun/config/ladder.hpp"
#include "commands/desktop_tun/ladder/diagnosis_core.hpp"
#include "commands/desktop_tun/config/probe_verdict.hpp"
#include "common/result.hpp"

namespace pelbux::diagnose {

using nlohmann::json;
template <class T>
using Read = Result<T, std::string>;

const json* field(const json& obj, std::string_view key);
Read<uint64_t> read_uint(const json& obj, std::string_view key, uint64_t max);
Read<bool> read_bool(const json& obj, std::string_view key);

// {"Ok":{"ms":N}} or "HandshakeOnly", "Realcert", "Timeout", "Reset".
Read<ladder::ProbeVerdict> read_verdict(const json& v);
Read<ladder::CoreEvent> read_event(const json& e);
// {"en":TEXT,"ru":TEXT}
Read<config::ServerLabel> read_label(const json& v);

}  // namespace pelbux::diagnose
