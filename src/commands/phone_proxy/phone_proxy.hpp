// Phone-mode settings: the stored record, its file phone-proxy.json, the process-wide cache in
// front of the file, and the check that turns a record into a usable SOCKS5 target.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/desktop_tun/config/phone_target.hpp"
#include "commands/vpn/session_log.hpp"
#include "common/result.hpp"
#include "shell/core/paths.hpp"

namespace pelbux::phone {

inline constexpr uint16_t kDefaultPhonePort = 1080;
inline constexpr std::string_view kPhoneProxyFileName = "phone-proxy.json";

struct PhoneProxy {
    bool enabled = false;
    std::string host;  // as typed; trimmed when saved
    uint16_t port = kDefaultPhonePort;
    std::string username;  // trimmed when saved; empty for no login
    std::string password;  // never trimmed
    bool operator==(const PhoneProxy&) const = default;
};

// The record by the file's reading rules, or nothing when the text breaks one of them (no
// "enabled", a key given twice, a port that is not an integer 0..65535, invalid JSON or UTF-8).
std::optional<PhoneProxy> parse_phone_proxy(std::string_view text);
// The five keys in file order: the file's content.
nlohmann::ordered_json phone_proxy_json(const PhoneProxy& p);
// What both commands answer: the file's keys but the password, and in its place `passwordSet`,
// whether one is stored. The password never leaves the engine: every member of its group may
// ask, and the login may be another member's.
nlohmann::ordered_json phone_proxy_answer(const PhoneProxy& p);
// The record a command's arguments stand for. A password left out (absent or null) keeps the
// stored one when the login name is the stored one (both trimmed), so that a login once saved
// is not sent again; with another name there is no password.
PhoneProxy with_password(PhoneProxy input, const std::optional<std::string>& password,
                         const PhoneProxy& stored);

// Where the settings live. Without a configuration directory they fall back to the temporary
// directory, which other users may share: there the file is only trusted when it is ours, and
// the directory chain is checked before anything is written.
struct PhoneProxyLocation {
    std::string path;
    bool shared_dir = false;                 // the temporary-directory fallback
    std::optional<std::string> dir_problem;  // why the fallback directory is not trusted
};
PhoneProxyLocation phone_proxy_location(const shell::Paths& paths);
std::string phone_proxy_path(const shell::Paths& paths);

// The process-wide slot: the record last loaded or saved. Tests make their own.
struct PhoneProxyCache {
    std::mutex mu;
    std::optional<PhoneProxy> record;
};
PhoneProxyCache& phone_proxy_cache();

// Never fails: any problem with the file gives the default record. Nothing is logged.
PhoneProxy load_phone_proxy(const shell::Paths& paths, PhoneProxyCache& cache = phone_proxy_cache());

// The validated target, or the first of the six user messages that applies.
Result<ValidatedPhoneProxy, std::string> validate_phone_proxy(const PhoneProxy& p);

// The body of set_phone_proxy: trims, validates an enabled record, writes the file owner-only,
// replaces the cache and logs one line. A refusal or a failed write changes nothing.
Result<PhoneProxy, std::string> save_phone_proxy(const shell::Paths& paths, SessionLog* log,
                                                 PhoneProxy input,
                                                 PhoneProxyCache& cache = phone_proxy_cache());

}  // namespace pelbux::phone
