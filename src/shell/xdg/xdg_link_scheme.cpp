/*
 * Makes a link scheme open in this program by giving the user's desktop an entry and making it the
 * default. A request passes through in one direction: the scheme name is checked, the program path
 * settled, the entry text built and written below the data directory, and then two helper programs
 * run in turn. Failures travel back as text in the Result, so an early return leaves the later
 * steps undone, while an entry already written stays on disk.
 */
#include "shell/xdg/xdg_link_scheme.hpp"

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

// Runs one helper program; any outcome other than a clean exit 0 is an error text naming it.
Result<void, std::string> run_helper(const std::vector<std::string>& argv) {
    process::SpawnOptions opts{.argv = argv};
    auto r = process::run(opts, XdgLinkScheme::kProgramTimeout);
    if (!r) return unexpected(argv[0] + ": " + r.error());
    if (r->timed_out) return unexpected(argv[0] + ": не завершился вовремя");
    if (!r->status.success()) {
        // A status without an exit code means the process was ended by a signal, so the text gives
        // the signal number instead.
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
    // The first character has a stricter rule than the rest: "a+b.1" passes, while "1a", "" and
    // "a/b" are refused.
    if (scheme.empty() || !is_ascii_alpha(scheme.front())) return false;
    for (char c : scheme) {
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

XdgLinkScheme::XdgLinkScheme(std::string data_home, std::string app_id, std::string exe)
    : app_id_(std::move(app_id)), exe_(std::move(exe)) {
    // With an empty data_home files_ stays unset, and applications_dir() then reports an empty
    // path.
    if (!data_home.empty()) files_ = files::HomeFiles::of_self(std::move(data_home));
    dirs_ = {"applications"};
}

std::string XdgLinkScheme::entry_name(const std::string& scheme) const {
    return app_id_ + "-" + scheme + "-handler.desktop";
}

std::string XdgLinkScheme::applications_dir() const {
    if (!files_) return {};
    return files_->path_of(dirs_);
}

Result<std::string, std::string> XdgLinkScheme::entry_text(const std::string& exe,
                                                           const std::string& scheme) {
    // %u is the desktop entry field code that the launcher replaces with the link being opened.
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
    // This return also covers an unset files_, which is dereferenced further down.
    if (dir.empty()) return unexpected(std::string("каталог данных пользователя не известен (нет XDG_DATA_HOME и HOME)"));
    std::string exe = exe_;
    if (exe.empty()) {
        auto self = running_executable();
        if (!self) return unexpected(std::move(self).error());
        exe = *self;
    }
    auto text = entry_text(exe, scheme);
    if (!text) return unexpected(std::move(text).error());
    std::string name = entry_name(scheme);
    // A desktop entry holds no secret, and the desktop's own programs read it as the user.
    if (auto w = files_->write_file(dirs_, name, *text, 0644); !w) return unexpected(w.error());
    // The entry has to be on disk by now, because xdg-mime gets its bare file name, such as
    // "app-demo-handler.desktop", and not a path.
    if (auto r = run_helper({"xdg-mime", "default", name, "x-scheme-handler/" + scheme}); !r)
        return r;
    return run_helper({"update-desktop-database", dir});
}

}  // namespace pelbux::shell::xdg
