#include "shell/xdg/xdg_autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    : config_home_(std::move(config_home)), app_id_(std::move(app_id)), exe_(std::move(exe)) {}

std::string XdgAutostart::entry_path() const {
    if (config_home_.empty()) return {};
    return config_home_ + "/autostart/" + app_id_ + ".desktop";
}

Result<std::string, std::string> XdgAutostart::entry_text(const std::string& exe) {
    auto head = application_entry_head(exe, "");
    if (!head) return head;
    std::string t = std::move(*head);
    t += "Terminal=false\n";
    t += "StartupNotify=false\n";
    t += "X-GNOME-Autostart-enabled=true\n";
    return t;
}

Result<void, std::string> XdgAutostart::enable() {
    if (config_home_.empty()) return unexpected("Не удалось включить автозапуск: " + std::string(kNoConfigHome));
    std::string exe = exe_;
    if (exe.empty()) {
        auto self = running_executable();
        if (!self) return unexpected("Не удалось включить автозапуск: " + self.error());
        exe = *self;
    }
    auto text = entry_text(exe);
    if (!text) return unexpected("Не удалось включить автозапуск: " + text.error());
    std::string dir = config_home_ + "/autostart";
    // A missing configuration directory is created the way the XDG base directory rules ask;
    // inside the user's home it is the user's.
    if (auto d = files::make_dirs(dir, 0700); !d) {
        return unexpected("Не удалось включить автозапуск: " + dir + ": " + d.error());
    }
    std::string path = entry_path();
    // The session that reads the entry is the user's, whoever writes it: readable by all, like
    // every desktop entry (it holds no secret).
    if (auto w = files::write_atomic(path, *text, 0644); !w) {
        return unexpected("Не удалось включить автозапуск: " + path + ": " + w.error());
    }
    return {};
}

Result<void, std::string> XdgAutostart::disable() {
    if (config_home_.empty()) return unexpected("Не удалось выключить автозапуск: " + std::string(kNoConfigHome));
    std::string path = entry_path();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return unexpected("Не удалось выключить автозапуск: " + path + ": " + text::os_error_text(errno));
    }
    return {};
}

Result<bool, std::string> XdgAutostart::is_enabled() {
    if (config_home_.empty()) return unexpected("Не удалось проверить автозапуск: " + std::string(kNoConfigHome));
    std::string path = entry_path();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return unexpected("Не удалось проверить автозапуск: " + path + ": " + text::os_error_text(errno));
    }
    return S_ISREG(st.st_mode);
}

}  // namespace pelbux::shell::xdg
