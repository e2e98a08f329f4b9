/*
 * Manages launch at login through one desktop entry, reached through a HomeFiles object based at
 * the user's configuration directory. enable() writes the entry, disable() removes it and
 * is_enabled() looks for it, and the three must use the same dirs_ and file name to agree. When no
 * configuration directory is known files_ stays empty, and each operation tests that first and
 * returns an error text.
 */
#include "shell/xdg/xdg_autostart.hpp"

#include <utility>

#include "common/files.hpp"
#include "common/text.hpp"
#include "pelbux/settings.hpp"
#include "shell/xdg/desktop_entry.hpp"

namespace pelbux::shell::xdg {
namespace {

constexpr const char* kNoConfigHome = "каталог настроек пользователя не известен (нет XDG_CONFIG_HOME и HOME)";

}  // namespace

XdgAutostart::XdgAutostart(std::string config_home, std::string app_id, std::string exe)
    : app_id_(std::move(app_id)), exe_(std::move(exe)) {
    if (!config_home.empty()) files_ = files::HomeFiles::of_self(std::move(config_home));
    dirs_ = {"autostart"};
}

std::string XdgAutostart::entry_path() const {
    if (!files_) return {};
    return files_->path_of(dirs_, app_id_ + ".desktop");
}

Result<std::string, std::string> XdgAutostart::entry_text(const std::string& exe) {
    // Started at login, the program is handed no file or address, so the entry has no field code.
    auto head = application_entry_head(exe, "");
    if (!head) return head;
    std::string t = std::move(*head);
    t += "Terminal=false\n";
    t += "StartupNotify=false\n";
    // A key that GNOME reads. is_enabled() does not look at it, only at whether the file is there.
    t += "X-GNOME-Autostart-enabled=true\n";
    return t;
}

Result<void, std::string> XdgAutostart::enable() {
    if (!files_) return unexpected("Не удалось включить автозапуск: " + std::string(kNoConfigHome));
    // Worked on as a copy: with exe_ left empty, the running executable is looked up anew at each
    // enable(), and the entry names the program running at that moment.
    std::string exe = exe_;
    if (exe.empty()) {
        auto self = running_executable();
        if (!self) return unexpected("Не удалось включить автозапуск: " + self.error());
        exe = *self;
    }
    auto text = entry_text(exe);
    // The text is complete before anything is written, so a path that exec_value() refuses, such
    // as a relative one, leaves an existing entry untouched.
    if (!text) return unexpected("Не удалось включить автозапуск: " + text.error());
    // Missing directories are made the way the XDG base directory rules ask (0700), by the
    // user whose session reads the entry; the entry itself is readable by all, like every
    // desktop entry (it holds no secret).
    if (auto w = files_->write_file(dirs_, app_id_ + ".desktop", *text, 0644); !w) {
        return unexpected("Не удалось включить автозапуск: " + w.error());
    }
    return {};
}

Result<void, std::string> XdgAutostart::disable() {
    if (!files_) return unexpected("Не удалось выключить автозапуск: " + std::string(kNoConfigHome));
    if (auto r = files_->remove_file(dirs_, app_id_ + ".desktop"); !r) {
        return unexpected("Не удалось выключить автозапуск: " + r.error());
    }
    return {};
}

Result<bool, std::string> XdgAutostart::is_enabled() {
    // An unknown directory is an error here and not a plain false, so the caller can tell "off"
    // from "cannot be known".
    if (!files_) return unexpected("Не удалось проверить автозапуск: " + std::string(kNoConfigHome));
    // Only the kind of file counts, not its content: an entry that starts a different program is
    // still reported as enabled.
    auto r = files_->is_regular_file(dirs_, app_id_ + ".desktop");
    if (!r) return unexpected("Не удалось проверить автозапуск: " + r.error());
    return *r;
}

}  // namespace pelbux::shell::xdg
