// The tray icon as a StatusNotifierItem through libayatana-appindicator3 (or the older
// libappindicator3), loaded at run time: a desktop without the library still runs the program,
// only without a tray. The library's few functions are declared here by their C signatures;
// no header of it is used.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/core/ports.hpp"

namespace pelbux::shell::gtk {

class IndicatorTray final : public TrayPort {
public:
    struct Options {
        // Tried in order; the first that loads with every needed symbol is used.
        std::vector<std::string> library_names = default_library_names();
        // Where the private icon directory is made; empty: $XDG_RUNTIME_DIR, else the
        // temporary directory.
        std::string icon_parent_dir;
    };

    // main_thread marshals every GTK and indicator call; it must outlive this object.
    explicit IndicatorTray(MainThread& main_thread);
    IndicatorTray(MainThread& main_thread, Options options);
    // Removes the icon files; the GTK objects stay until the process ends (they belong to the
    // main thread, and the tray lives as long as the program).
    ~IndicatorTray() override;

    // Builds the menu and the indicator on the main thread and waits for it. Fails (with a
    // text, logged by nobody) when the library or a symbol is missing or the id is taken.
    Result<void, std::string> create(TrayIconSpec spec) override;
    bool exists(const std::string& id) override;
    // The tooltip becomes the indicator's title, the one text the item protocol shows on hover.
    Result<void, std::string> set_tooltip(const std::string& id, const std::string& text) override;

    static std::vector<std::string> default_library_names();

    struct Api;
    struct Entry;

private:
    Result<std::string, std::string> write_icon(const std::string& id, const RgbaImage& image);

    MainThread& main_;
    Options options_;
    // Serialises create() and guards what only it touches (the library, the icon directory).
    // Never taken by exists() or set_tooltip(), so a create() waiting for the main thread
    // cannot block the main thread's own calls.
    std::mutex create_mu_;
    std::shared_ptr<Api> api_;
    std::string api_error_;
    bool api_tried_ = false;
    std::string icon_dir_;
    std::mutex mu_;  // guards the registry and the list of icon files, held only briefly
    std::map<std::string, std::unique_ptr<Entry>> entries_;
    std::vector<std::string> icon_files_;
};

}  // namespace pelbux::shell::gtk
