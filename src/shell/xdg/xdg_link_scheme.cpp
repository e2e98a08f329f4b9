#include "shell/xdg/xdg_link_scheme.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "pelbux/settings.hpp"
#include "shell/xdg/desktop_entry.hpp"

namespace pelbux::shell::xdg {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The helpers write the user's MIME defaults and the directory's cache. When root registers the
// scheme in another user's directory, they run as that user (with the user's home), so that what
// they write belongs to the user and the user's session can go on changing it.
struct HelperUser {
    process::Identity identity;
    std::vector<std::pair<std::string, std::string>> env;
};

std::optional<HelperUser> helper_user_for(const std::string& dir) {
    if (::geteuid() != 0) return std::nullopt;
    auto owner = files::foreign_owner(dir);
    if (!owner) return std::nullopt;
    HelperUser u;
    u.identity.uid = owner->uid;
    u.identity.gid = owner->gid;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(owner->uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
        u.identity.gid = pw.pw_gid;
        int n = 64;
        std::vector<gid_t> groups(static_cast<size_t>(n));
        if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
            groups.resize(static_cast<size_t>(n));
            if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) n = 0;
        }
        groups.resize(static_cast<size_t>(n));
        u.identity.groups = std::move(groups);
        u.env = {{"HOME", pw.pw_dir}, {"USER", pw.pw_name}, {"LOGNAME", pw.pw_name}};
    }
    if (u.identity.groups.empty()) u.identity.groups.push_back(u.identity.gid);
    return u;
}

// Runs one helper program; any outcome other than a clean exit 0 is an error text naming it.
Result<void, std::string> run_helper(const std::vector<std::string>& argv,
                                     const std::optional<HelperUser>& as) {
    process::SpawnOptions opts{.argv = argv};
    if (as) {
        opts.run_as = as->identity;
        opts.env = as->env;
    }
    auto r = process::run(opts, XdgLinkScheme::kProgramTimeout);
    if (!r) return unexpected(argv[0] + ": " + r.error());
    if (r->timed_out) return unexpected(argv[0] + ": не завершился вовремя");
    if (!r->status.success()) {
        std::string why = r->status.code ? "код выхода " + std::to_string(*r->status.code)
                                         : "сигнал " + std::to_string(r->status.signal.value_or(0));
        std::string err(text::trim(text::sanitize_utf8(r->err)));
        if (!err.empty()) why += ": " + err;
        return unexpected(argv[0] + ": " + why);
    }
    return {};
}

}  // namespace

bool is_valid_scheme_name(const std::string& scheme) {
    if (scheme.empty() || !is_ascii_alpha(scheme.front())) return false;
    for (char c : scheme) {
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

XdgLinkScheme::XdgLinkScheme(std::string data_home, std::string app_id, std::string exe)
    : data_home_(std::move(data_home)), app_id_(std::move(app_id)), exe_(std::move(exe)) {}

std::string XdgLinkScheme::entry_name(const std::string& scheme) const {
    return app_id_ + "-" + scheme + "-handler.desktop";
}

std::string XdgLinkScheme::applications_dir() const {
    if (data_home_.empty()) return {};
    return data_home_ + "/applications";
}

Result<std::string, std::string> XdgLinkScheme::entry_text(const std::string& exe,
                                                           const std::string& scheme) {
    auto head = application_entry_head(exe, "%u");
    if (!head) return head;
    std::string t = std::move(*head);
    t += "Terminal=false\n";
    t += "NoDisplay=true\n";
    t += "MimeType=x-scheme-handler/" + scheme + ";\n";
    return t;
}

Result<void, std::string> XdgLinkScheme::register_scheme(const std::string& scheme) {
    // The name goes into a file name and into program arguments; it comes from the compiled-in
    // configuration, but a bad one must not become a path outside the directory.
    if (!is_valid_scheme_name(scheme)) return unexpected("недопустимое имя схемы: " + text::sanitize_utf8(scheme));
    std::string dir = applications_dir();
    if (dir.empty()) return unexpected(std::string("каталог данных пользователя не известен (нет XDG_DATA_HOME и HOME)"));
    std::string exe = exe_;
    if (exe.empty()) {
        auto self = running_executable();
        if (!self) return unexpected(std::move(self).error());
        exe = *self;
    }
    auto text = entry_text(exe, scheme);
    if (!text) return unexpected(std::move(text).error());
    if (auto d = files::make_dirs(dir, 0700); !d) return unexpected(dir + ": " + d.error());
    std::string name = entry_name(scheme);
    // A desktop entry holds no secret, and the desktop's own programs read it as the user.
    if (auto w = files::write_atomic(dir + "/" + name, *text, 0644); !w) {
        return unexpected(dir + "/" + name + ": " + w.error());
    }
    const auto as = helper_user_for(dir);
    if (auto r = run_helper({"xdg-mime", "default", name, "x-scheme-handler/" + scheme}, as); !r) return r;
    return run_helper({"update-desktop-database", dir}, as);
}

}  // namespace pelbux::shell::xdg
