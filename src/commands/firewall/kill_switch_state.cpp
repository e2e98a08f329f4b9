#include "commands/firewall/kill_switch_state.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "commands/firewall/block_rules.hpp"
#include "commands/vpn/desktop_error.hpp"
#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"

namespace pelbux {
namespace {

using nlohmann::json;

// Our own small file; anything nested deeper than this is not ours.
constexpr int kMaxDepth = 16;

// Parses text, refusing documents nested too deep and top-level objects with a key given twice
// (the reader would otherwise silently pick one of the two).
std::optional<json> parse_strict(std::string_view text) {
    bool refused = false;
    std::set<std::string> top_keys;
    auto guard = [&](int depth, json::parse_event_t event, json& parsed) {
        if (refused) return false;
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= kMaxDepth) {
            refused = true;
        } else if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            refused = !top_keys.insert(parsed.get<std::string>()).second;
        }
        return !refused;
    };
    try {
        json doc = json::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/false);
        if (refused || doc.is_discarded()) return std::nullopt;
        return doc;
    } catch (...) {
        return std::nullopt;
    }
}

// An absent key is an empty list; a present one must be an array of texts only.
std::optional<std::vector<std::string>> text_array(const json& doc, std::string_view key) {
    const json* v = json_read::member(doc, key);
    if (v == nullptr) return std::vector<std::string>{};
    if (!v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *v) {
        auto s = json_read::as_string(e);
        if (!s) return std::nullopt;
        out.push_back(std::move(*s));
    }
    return out;
}

}  // namespace

std::optional<Persisted> parse_persisted(std::string_view text) {
    auto doc = parse_strict(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto mode = json_read::get_string(*doc, "mode");
    auto hosts = text_array(*doc, "hosts");
    auto resolved = text_array(*doc, "resolved");
    if (!mode || !hosts || !resolved) return std::nullopt;
    Persisted p;
    p.mode = parse_kill_switch_mode(*mode).value_or(KillSwitchMode::Off);
    p.hosts = std::move(*hosts);
    for (const auto& r : *resolved) {
        if (auto a = text::parse_ipv4_u32(r)) p.resolved.push_back(*a);
    }
    return p;
}

std::string persisted_text(const KillSwitchState& state) {
    nlohmann::ordered_json doc;
    doc["mode"] = kill_switch_mode_name(state.mode);
    doc["hosts"] = state.hosts;
    auto resolved = nlohmann::ordered_json::array();
    for (uint32_t a : state.allowed) resolved.push_back(text::format_ipv4(a));
    doc["resolved"] = std::move(resolved);
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string> kill_switch_file(const shell::Paths& paths) {
    std::string dir = paths.app_config_dir();
    if (dir.empty()) return std::nullopt;
    return dir + "/" + std::string(kKillSwitchFileName);
}

KillSwitchState read_kill_switch(const std::optional<std::string>& path) {
    KillSwitchState state;
    state.path = path;
    if (!path) return state;
    // Read like a file another user could have put there (an earlier version kept it in the
    // user's home): a FIFO, a device or a link answers at once and is never read through.
    auto text = files::read_untrusted(*path);
    if (!text) {
        if (!text.error().absent) {
            (void)make_desktop_error(ErrorKind::FilesDamaged,
                                     "файл Kill Switch " + *path + ": " + text.error().reason);
        }
        return state;
    }
    auto persisted = parse_persisted(*text);
    if (!persisted) return state;
    state.allowed = std::move(persisted->resolved);
    state.mode = persisted->mode;
    state.hosts = std::move(persisted->hosts);
    return state;
}

Result<void, std::string> save_kill_switch(const KillSwitchState& state) {
    if (!state.path) return {};
    const std::string& path = *state.path;
    // The same directory holds the phone password's file: whatever we create is owner-only.
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto made = files::make_dirs(path.substr(0, slash), 0700); !made)
            return unexpected(path + " не записан: " + made.error());
    }
    // Atomic: a crash mid-write must not leave a torn file that the next start reads as "off".
    if (auto written = files::write_atomic_owner_only(path, persisted_text(state)); !written)
        return unexpected(path + " не записан: " + written.error());
    return {};
}

KillSwitchCell::Guard KillSwitchCell::lock() {
    std::unique_lock lk(mu_);
    restore_once();
    return Guard(std::move(lk), &state_);
}

std::optional<KillSwitchCell::Guard> KillSwitchCell::try_lock_for(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_, timeout);
    if (!lk.owns_lock()) return std::nullopt;
    restore_once();
    return Guard(std::move(lk), &state_);
}

void KillSwitchCell::restore_once() {
    std::call_once(restored_, [this] {
        state_ = read_kill_switch(path_source_ ? path_source_() : std::nullopt);
        // Worked out and discarded: no firewall is driven on this platform. Nothing is logged
        // and nothing is saved.
        (void)kill_switch_plan(KillSwitchEvent::Restore, state_.mode, state_.tunnel_up, state_.allowed);
    });
}

KillSwitchCell& kill_switch_cell() {
    // Leaked on purpose: a blocking job may still hold the lock while the process exits.
    static KillSwitchCell* const cell =
        new KillSwitchCell([] { return kill_switch_file(shell::Paths::from_environment()); });
    return *cell;
}

KillSwitchCell::Guard lock_kill_switch() {
    return kill_switch_cell().lock();
}

}  // namespace pelbux
