/*
 * Switches launch at login on and off by writing or removing one desktop entry, and judges the
 * state by that file's existence alone. No state is cached: each operation goes to the disk, at
 * the path entry_path() builds. Without a configuration directory enable() and disable() fail,
 * while is_enabled() answers false.
 */
#include "shell/headless/xdg_autostart_stub.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/files.hpp"

namespace pelbux::headless {

XdgAutostartStub::XdgAutostartStub(std::string config_home, std::string app_id,
                                   std::string exec_path)
    : config_home_(std::move(config_home)),
      app_id_(std::move(app_id)),
      exec_path_(std::move(exec_path)) {}

std::string XdgAutostartStub::entry_path() const {
    // With "/home/u/.config" and "a.b" this gives "/home/u/.config/autostart/a.b.desktop".
    return config_home_ + "/autostart/" + app_id_ + ".desktop";
}

Result<void, std::string> XdgAutostartStub::enable() {
    if (config_home_.empty()) return unexpected(std::string("no configuration directory is known"));
    auto dir = config_home_ + "/autostart";
    // The directory may not exist yet on a new account, and the entry cannot be written before it
    // does.
    if (auto made = files::make_dirs(dir, 0755); !made) return unexpected(std::move(made).error());
    std::string entry =
        "[Desktop Entry]\nType=Application\nVersion=1.0\nName=PELBUX\nComment=PELBUX startup "
        "script\n"
        "Exec=\"" +
        exec_path_ + "\"\nStartupNotify=false\nTerminal=false\n";
    auto written = files::write_atomic_owner_only(entry_path(), entry);
    if (!written) return unexpected(std::move(written).error());
    return {};
}

Result<void, std::string> XdgAutostartStub::disable() {
    if (config_home_.empty()) return unexpected(std::string("no configuration directory is known"));
    std::error_code ec;
    // Removing a file that is not there sets no error, so disabling twice succeeds.
    std::filesystem::remove(entry_path(), ec);
    if (ec) return unexpected(ec.message());
    return {};
}

Result<bool, std::string> XdgAutostartStub::is_enabled() {
    if (config_home_.empty()) return false;
    std::error_code ec;
    bool exists = std::filesystem::exists(entry_path(), ec);
    // A missing file is a plain false; ec is set only when the check itself failed, for example on
    // a directory that may not be searched.
    if (ec) return unexpected(ec.message());
    return exists;
}

}  // namespace pelbux::headless
