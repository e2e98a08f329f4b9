#include "lib/legacy_handover.hpp"

#include <unistd.h>

#include "commands/firewall/kill_switch_state.hpp"
#include "commands/phone_proxy/phone_proxy.hpp"
#include "common/files.hpp"

namespace pelbux {
namespace {

constexpr std::chrono::seconds kAskBudget{10};

struct OldFile {
    std::string path;
    std::optional<std::string> text;  // none: absent or refused (the note says which)
};

OldFile read_old(const std::string& dir, std::string_view name, std::vector<std::string>& notes) {
    OldFile f{dir + "/" + std::string(name), std::nullopt};
    auto text = files::read_untrusted(f.path);
    if (text) {
        f.text = std::move(text).value();
    } else if (!text.error().absent) {
        notes.push_back(f.path + ": " + text.error().reason + ", not handed over");
    }
    return f;
}

// Removes the old file once the engine holds what it said (or already held its own).
void settle(const OldFile& f, const shell::Answer& answer, std::vector<std::string>& notes,
            const char* what) {
    if (!answer.ok) {
        notes.push_back(f.path + ": the engine refused the old " + what + ": " + answer.error);
        return;
    }
    if (::unlink(f.path.c_str()) != 0) {
        notes.push_back(f.path + ": handed over, not removed");
        return;
    }
    notes.push_back(f.path + ": the old " + what + " handed over to the engine");
}

void hand_over_kill_switch(EngineLink& link, const std::string& dir, std::vector<std::string>& notes) {
    auto f = read_old(dir, kKillSwitchFileName, notes);
    if (!f.text) return;
    auto old = parse_persisted(*f.text);
    if (!old) {
        notes.push_back(f.path + ": unreadable, not handed over");
        return;
    }
    auto now = link.call_and_wait("ks_get_mode", shell::json::object(), kAskBudget);
    if (!now.ok) return;  // no engine after all: the next connection tries again
    const std::string engine_mode = now.value.is_object() ? now.value.value("mode", std::string()) : "";
    shell::Answer answer = now;
    if (engine_mode == "off" && old->mode != KillSwitchMode::Off) {
        answer = link.call_and_wait(
            "ks_set_mode", shell::json{{"mode", std::string(kill_switch_mode_name(old->mode))}}, kAskBudget);
    }
    settle(f, answer, notes, "kill-switch mode");
}

void hand_over_phone_proxy(EngineLink& link, const std::string& dir, std::vector<std::string>& notes) {
    auto f = read_old(dir, phone::kPhoneProxyFileName, notes);
    if (!f.text) return;
    auto old = phone::parse_phone_proxy(*f.text);
    if (!old) {
        notes.push_back(f.path + ": unreadable, not handed over");
        return;
    }
    auto now = link.call_and_wait("get_phone_proxy", shell::json::object(), kAskBudget);
    if (!now.ok) return;
    const bool engine_has_one = now.value.is_object() && now.value.value("host", std::string()) != "";
    shell::Answer answer = now;
    if (!engine_has_one && !old->host.empty()) {
        answer = link.call_and_wait("set_phone_proxy",
                                    shell::json{{"enabled", old->enabled},
                                                {"host", old->host},
                                                {"port", old->port},
                                                {"username", old->username},
                                                {"password", old->password}},
                                    kAskBudget);
    }
    settle(f, answer, notes, "phone-proxy settings");
}

}  // namespace

std::vector<std::string> hand_over_legacy_files(EngineLink& link, const std::string& config_dir) {
    std::vector<std::string> notes;
    if (config_dir.empty()) return notes;
    hand_over_kill_switch(link, config_dir, notes);
    hand_over_phone_proxy(link, config_dir, notes);
    return notes;
}

}  // namespace pelbux
