// Test program over IndicatorTray, used the way start-up uses it: the icon is created from a
// worker thread, its tooltip changed, and menu choices reported. Writes one line per event to
// EVENTS: "created", "create-failed", "tooltip-set exists", "menu ID".
//   tray_probe EVENTS [--libs NAME,NAME...] [--icon-dir DIR]
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "glib_main_thread.hpp"
#include "shell/gtk/tray_indicator.hpp"

using namespace pelbux;

// The main thread keeps the GTK loop while a worker drives the tray, and both report through the
// events file. The exit code is 2 for bad usage or no display and 4 for a timeout; a failed create
// shows in the events file while the code stays 0.
int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv) || argc < 2) {
        std::fprintf(stderr, "usage: tray_probe EVENTS [--libs A,B] [--icon-dir DIR] (needs a display)\n");
        return 2;
    }
    std::string events = argv[1];
    shell::gtk::IndicatorTray::Options opts;
    // Options are read in pairs, so a last option without its value is ignored.
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--libs") == 0) {
            // Names given here replace the default list instead of extending it.
            opts.library_names.clear();
            std::stringstream ss(argv[i + 1]);
            for (std::string n; std::getline(ss, n, ',');) opts.library_names.push_back(n);
        } else if (std::strcmp(argv[i], "--icon-dir") == 0) {
            opts.icon_parent_dir = argv[i + 1];
        }
    }
    auto say = [&](const std::string& line) { std::ofstream(events, std::ios::app) << line << std::endl; };

    test::GlibMainThread main_thread;
    int rc = 0;
    {
        // The tray holds on to main_thread's scope: the inner block ends its life first.
        shell::gtk::IndicatorTray tray(main_thread, opts);
        shell::TrayIconSpec spec;
        spec.id = "pelbux-main";
        spec.tooltip = "PELBUX";
        spec.menu = {{"show", "Открыть", true}, {"quit", "Выйти", true}};
        shell::RgbaImage icon{32, 32, std::vector<uint8_t>(32 * 32 * 4)};
        // Red is constant and alpha climbs from 0 to 255 over 256 pixels, which is eight rows of
        // 32, so the ramp repeats four times down the icon.
        for (size_t p = 0; p < 32 * 32; ++p) {
            icon.rgba[p * 4] = 0xE6;
            icon.rgba[p * 4 + 3] = static_cast<uint8_t>(p % 256);
        }
        spec.icon = icon;
        spec.on_menu = [&](const std::string& id) {
            say("menu " + id);
            if (id == "quit") gtk_main_quit();
        };
        std::thread worker([&] {
            auto r = tray.create(spec);
            if (!r) {
                say("create-failed " + r.error());
                // Posting makes the quit run inside the loop on the main thread, even if the
                // worker fails before gtk_main has started.
                main_thread.post([] { gtk_main_quit(); });
                return;
            }
            say("created");
            auto t = tray.set_tooltip("pelbux-main", "Подключено: Амстердам");
            // "exists" needs three things: the tooltip call succeeded, the created id is known and
            // an unused id is not.
            say(std::string("tooltip-set ") + (t && tray.exists("pelbux-main") && !tray.exists("other") ? "exists" : "missing"));
        });
        guint timeout = g_timeout_add_seconds(
            30, [](gpointer p) -> gboolean {
                *static_cast<int*>(p) = 4;
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            &rc);
        gtk_main();
        // The worker uses tray and spec by reference, so it must finish before the block ends.
        worker.join();
        // A timeout that fired has already removed its own source, and removing it again would
        // draw a GLib warning.
        if (rc == 0) g_source_remove(timeout);
    }
    return rc;
}
