#include "lib/legacy_handover.hpp"

#include <unistd.h>

#include <cctype>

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

// Removes the old file once the engine holds what it said, or kept its own.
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

shell::Answer ask(EngineLink& link, const char* cmd, shell::json args = shell::json::object()) {
    return link.call_and_wait(cmd, args, kAskBudget);
}

// The kill switch's mode and, with hosts, its list (ks_tunnel_up records them, and marks the
// tunnel up, which ks_tunnel_down undoes unless a session runs).
shell::Answer hand_over_kill_switch(EngineLink& link, const Persisted& old) {
    auto answer = ask(link, "ks_set_mode", {{"mode", std::string(kill_switch_mode_name(old.mode))}});
    if (!answer.ok || old.hosts.empty()) return answer;
    answer = ask(link, "ks_tunnel_up", {{"hosts", old.hosts}});
    if (!answer.ok) return answer;
    auto running = ask(link, "get_vpn_status");
    if (running.ok && running.value == true) return running;
    return ask(link, "ks_tunnel_down");
}

shell::Answer hand_over_phone_proxy(EngineLink& link, const phone::PhoneProxy& old) {
    return ask(link, "set_phone_proxy",
               {{"enabled", old.enabled},
                {"host", old.host},
                {"port", old.port},
                {"username", old.username},
                {"password", old.password}});
}

// One old file: read, and unless the engine keeps its own, parsed and handed over; then removed.
template <class Record, class Hand>
void take_over(EngineLink& link, const std::string& dir, std::string_view name, bool engine_has_own,
               const char* what, std::optional<Record> (*parse)(std::string_view), Hand&& hand,
               std::vector<std::string>& notes) {
    auto f = read_old(dir, name, notes);
    if (!f.text) return;
    if (engine_has_own) {
        settle(f, shell::Answer::success(nullptr), notes, what);
        return;
    }
    auto old = parse(*f.text);
    if (!old) {
        notes.push_back(f.path + ": unreadable, not handed over");
        return;
    }
    settle(f, hand(link, *old), notes, what);
}

}  // namespace

std::optional<std::string> take_over_legacy_token(EngineLink& link, shell::SecretStorePort& secrets,
                                                  std::vector<std::string>& notes) {
    auto held = secrets.get_token();
    if (!held || held->has_value()) return std::nullopt;
    auto answer = ask(link, "take_legacy_token");
    if (!answer.ok || !answer.value.is_string()) return std::nullopt;
    std::string token = answer.value.get<std::string>();
    if (token.empty()) return std::nullopt;
    if (auto stored = secrets.set_token(token); !stored) {
        notes.push_back("the old sign-in token was not stored: " + stored.error());
    } else {
        notes.push_back("the old sign-in token was taken over from the engine");
    }
    return token;
}

std::string sign_in_link_for(const std::string& token) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string link = "pelbux://auth?token=";
    for (unsigned char c : token) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            link += static_cast<char>(c);
        } else {
            link += '%';
            link += kHex[c >> 4];
            link += kHex[c & 15];
        }
    }
    return link;
}

std::vector<std::string> hand_over_legacy_files(EngineLink& link, const std::string& config_dir,
                                                const std::function<void()>& lockdown_taken_over) {
    std::vector<std::string> notes;
    if (config_dir.empty()) return notes;
    // Which files the engine keeps of its own; without an answer, nothing is handed over now
    // and the next connection tries again.
    auto own = ask(link, "get_engine_files");
    if (!own.ok || !own.value.is_object()) return notes;
    // Lockdown must hold from the next login on, as when the user chooses it on the page.
    bool lockdown = false;
    auto hand_kill_switch = [&lockdown](EngineLink& l, const Persisted& old) {
        auto answer = hand_over_kill_switch(l, old);
        lockdown = answer.ok && old.mode == KillSwitchMode::Lockdown;
        return answer;
    };
    take_over<Persisted>(link, config_dir, kKillSwitchFileName, own.value.value("killSwitch", true),
                         "kill-switch state", parse_persisted, hand_kill_switch, notes);
    if (lockdown && lockdown_taken_over) lockdown_taken_over();
    take_over<phone::PhoneProxy>(link, config_dir, phone::kPhoneProxyFileName,
                                 own.value.value("phoneProxy", true), "phone-proxy settings",
                                 phone::parse_phone_proxy, hand_over_phone_proxy, notes);
    return notes;
}

}  // namespace pelbux
