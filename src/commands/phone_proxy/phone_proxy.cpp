/*
 * Keeps the phone record as JSON on disk, finds the directory it belongs in, and puts a
 * mutex-guarded cache in front of the file. A load answers from the cache and goes to the file
 * only while the cache is empty. A save trims, validates, writes the file and only then replaces
 * the cached record, so a failed write leaves the cache as it was. Both take the path from one
 * location function and leave the file alone when it reports a directory problem. Validation is
 * the step from a typed or stored record to a target that can be connected to.
 */
#include "commands/phone_proxy/phone_proxy.hpp"

#include <cstdlib>
#include <exception>

#include "commands/desktop_tun/session/uplink.hpp"
#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"

namespace pelbux::phone {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// A TMPDIR that is set but empty counts as unset; otherwise the joined path would start at the
// root directory.
std::string temp_directory() {
    const char* v = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): nothing sets it
    return v && *v ? std::string(v) : std::string("/tmp");
}

// Works on the text alone, without asking the file system: "/a/b.json" gives "/a", "/b.json" gives
// "/", and "b.json" gives ".".
std::string dir_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::optional<PhoneProxy> parse_phone_proxy(std::string_view text) {
    auto doc = json_read::parse_unique_keys(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    // Starts from the defaults, so a file without "port" gets 1080.
    PhoneProxy p;
    auto enabled = json_read::get_bool(*doc, "enabled");
    if (!enabled) return std::nullopt;
    p.enabled = *enabled;
    // Texts of another JSON type count as absent, as everywhere outside input is read.
    p.host = json_read::get_string(*doc, "host").value_or("");
    p.username = json_read::get_string(*doc, "username").value_or("");
    p.password = json_read::get_string(*doc, "password").value_or("");
    // The port has a rule of its own: only a JSON integer in range (1080.0 is not one).
    if (const json* port = json_read::member(*doc, "port")) {
        auto value = json_read::as_int(*port);
        // The range is checked before the cast, which would otherwise wrap: 65536 would become 0.
        // Port 0 itself is readable here and refused only by validate_phone_proxy.
        if (!value || *value < 0 || *value > 65535) return std::nullopt;
        p.port = static_cast<uint16_t>(*value);
    }
    return p;
}

ojson phone_proxy_json(const PhoneProxy& p) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of keys
    // in the file.
    ojson o = ojson::object();
    o["enabled"] = p.enabled;
    o["host"] = p.host;
    o["port"] = p.port;
    o["username"] = p.username;
    o["password"] = p.password;
    return o;
}

ojson phone_proxy_answer(const PhoneProxy& p) {
    ojson o = ojson::object();
    o["enabled"] = p.enabled;
    o["host"] = p.host;
    o["port"] = p.port;
    o["username"] = p.username;
    o["passwordSet"] = !p.password.empty();
    return o;
}

PhoneProxy with_password(PhoneProxy input, const std::optional<std::string>& password,
                         const PhoneProxy& stored) {
    // A password that was given wins even when it is empty, which is how a stored one gets
    // cleared. Only an absent one reaches the name comparison: with "phone" stored, " phone "
    // keeps the stored password and "other" drops it.
    if (password) {
        input.password = *password;
    } else if (text::trim(input.username) == text::trim(stored.username)) {
        input.password = stored.password;
    } else {
        input.password.clear();
    }
    return input;
}

PhoneProxyLocation phone_proxy_location(const shell::Paths& paths) {
    PhoneProxyLocation loc;
    const std::string name(kPhoneProxyFileName);
    if (std::string dir = paths.app_config_dir(); !dir.empty()) {
        loc.path = dir + "/" + name;
        return loc;
    }
    const std::string tmp = temp_directory();
    loc.path = tmp + "/" + name;
    loc.shared_dir = true;
    // The check runs again on each call, so a load and a later save each act on the directory as
    // it is at that moment.
    if (auto trusted = files::check_trusted_dir(tmp); !trusted) loc.dir_problem = trusted.error();
    return loc;
}

std::string phone_proxy_path(const shell::Paths& paths) {
    return phone_proxy_location(paths).path;
}

PhoneProxyCache& phone_proxy_cache() {
    static PhoneProxyCache* const cache = new PhoneProxyCache();  // leaked: no exit-time race
    return *cache;
}

PhoneProxy load_phone_proxy(const shell::Paths& paths, PhoneProxyCache& cache) {
    {
        std::lock_guard lk(cache.mu);
        if (cache.record) return *cache.record;
    }
    // The file is read without the lock; a save that lands meanwhile wins over what was read.
    const PhoneProxyLocation loc = phone_proxy_location(paths);
    std::optional<std::string> text;
    if (!loc.dir_problem) {
        // Whichever directory it is in, the file is read as one another user could have put
        // there: no link followed, no FIFO waited on, no more than a small file's size.
        if (auto read = files::read_untrusted(loc.path)) text = std::move(read).value();
    }
    PhoneProxy read;
    if (text) {
        if (auto parsed = parse_phone_proxy(*text)) read = std::move(*parsed);
    }
    std::lock_guard lk(cache.mu);
    // The slot is looked at again because the lock was released during the read. The default
    // record is cached too, so after a missing or unreadable file later loads do not retry it; a
    // save replaces the slot.
    if (!cache.record) cache.record = read;
    return *cache.record;
}

Result<ValidatedPhoneProxy, std::string> validate_phone_proxy(const PhoneProxy& p) {
    // Host and login name are trimmed here as well as in the save, because the connection test
    // passes its input without saving it first.
    const std::string_view host = text::trim(p.host);
    if (host.empty()) return unexpected(std::string("Укажите адрес телефона в локальной сети"));
    auto address = text::parse_ipv4(host);
    if (!address) {
        return unexpected(std::string(
            "Адрес телефона должен быть IPv4-адресом локальной сети, например 192.168.43.1"));
    }
    if (!session::is_private_lan_ipv4(*address)) {
        return unexpected("Адрес " + text::format_ipv4(*address) +
                          " не принадлежит локальной сети — укажите адрес телефона в вашей сети");
    }
    // The type already limits the port to 65535, so zero is the one value left to refuse.
    if (p.port == 0) return unexpected(std::string("Порт прокси на телефоне указан неверно"));
    const std::string_view user = text::trim(p.username);
    // Bytes, as the SOCKS5 login counts them: each length must fit its one byte.
    if (user.size() > 255 || p.password.size() > 255)
        return unexpected(std::string("Логин и пароль не длиннее 255 символов"));
    // The two sides differ exactly when one field is filled and the other is not. The password is
    // not trimmed, so one made of spaces counts as filled.
    if (user.empty() != p.password.empty()) {
        return unexpected(
            std::string("Логин и пароль заполняются вместе — либо оба, либо ни одного"));
    }
    ValidatedPhoneProxy v;
    v.username = std::string(user);
    v.password = p.password;
    v.ipv4 = *address;
    v.port = p.port;
    return v;
}

Result<PhoneProxy, std::string> save_phone_proxy(const shell::Paths& paths, SessionLog* log,
                                                 PhoneProxy input, PhoneProxyCache& cache) {
    PhoneProxy record = std::move(input);
    record.host = std::string(text::trim(record.host));
    record.username = std::string(text::trim(record.username));
    // A disabled record skips validation, so the mode can be switched off while the address is
    // empty or incomplete.
    if (record.enabled) {
        if (auto valid = validate_phone_proxy(record); !valid)
            return unexpected(std::move(valid).error());
    }
    auto failed = [](const std::string& why) {
        return unexpected("Не удалось сохранить настройки: " + why);
    };
    const PhoneProxyLocation loc = phone_proxy_location(paths);
    if (loc.dir_problem) return failed(*loc.dir_problem);
    // Only our own configuration directory is created; the temporary one must already exist.
    if (!loc.shared_dir) (void)files::make_dirs(dir_of(loc.path), 0700);
    std::string content;
    // The strict handler makes dump throw on invalid UTF-8. Catching it here turns such text into
    // an ordinary refusal before anything is written.
    try {
        content = phone_proxy_json(record).dump(-1, ' ', false, ojson::error_handler_t::strict);
    } catch (const std::exception& e) {
        return failed(e.what());
    }
    if (auto written = files::write_atomic_owner_only(loc.path, content); !written)
        return failed(written.error());
    {
        // This lock ends with its block, before the log's mutex is taken, so the two are not held
        // together here.
        std::lock_guard lk(cache.mu);
        cache.record = record;
    }
    // The log may be null, and the save then succeeds without a line. The line tells whether a
    // login is used, but neither its name nor its password.
    if (log) {
        std::string line;
        if (record.enabled) {
            line = "[desktop] Режим «через телефон» включён: " + record.host + ":" +
                   std::to_string(record.port) +
                   ", вход по паролю: " + (record.username.empty() ? "нет" : "да") +
                   " (применится при следующем подключении)";
        } else {
            line = "[desktop] Режим «через телефон» выключен (применится при следующем подключении)";
        }
        std::lock_guard lk(log->mu);
        app_log_line(*log, line);
    }
    // The trimmed record goes back, so the caller answers with what was stored and not with what
    // was typed.
    return record;
}

}  // namespace pelbux::phone
