// Test program over SingleInstance: claims the instance and reports its role on stdout. A
// primary runs the GTK main loop (with --gtk; else a plain GLib loop) and appends every
// forwarded command line to OUT as one JSON line; a forwarded "--quit" ends it.
// With --late-handler the handler is set only after the probe gets SIGUSR1, so that command
// lines arriving before it must wait for it however slowly they come: as the next command line
// reaches the bus connection, ahead of that command line's own dispatch, so that it comes in
// while the waiting ones are not yet delivered.
//   single_instance_probe APP_ID RUNTIME_DIR OUT [--gtk] [--late-handler] -- ARGS...
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/gtk/single_instance.hpp"

using pelbux::shell::gtk::SingleInstance;

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s APP_ID RUNTIME_DIR OUT [--gtk] -- ARGS...\n", argv[0]);
        return 2;
    }
    std::string app_id = argv[1], runtime_dir = argv[2], out = argv[3];
    bool use_gtk = false;
    bool late_handler = false;
    int i = 4;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--gtk") == 0) use_gtk = true;
        if (std::strcmp(argv[i], "--late-handler") == 0) late_handler = true;
    }
    // The command line handed over: our program name, then everything after "--".
    std::vector<std::string> forwarded = {argv[0]};
    for (++i; i < argc; ++i) forwarded.emplace_back(argv[i]);

    auto claim = SingleInstance::claim(app_id, forwarded, runtime_dir);
    switch (claim.role) {
        case SingleInstance::Role::HandedOver: std::printf("handed-over\n"); return 0;
        case SingleInstance::Role::Refused: std::printf("refused\n"); return 0;
        case SingleInstance::Role::Primary: break;
    }
    // GTK comes only now, as in the program: the other roles never reach it.
    if (use_gtk && !gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 3;
    }
    GMainLoop* loop = use_gtk ? nullptr : g_main_loop_new(nullptr, FALSE);
    SingleInstance::Handler handler = [&](std::vector<std::string> args, std::string cwd) {
        nlohmann::json line = {{"argv", args}, {"cwd", cwd}};
        std::ofstream(out, std::ios::app) << line.dump() << "\n";
        for (const auto& a : args) {
            if (a == "--quit") {
                if (loop) {
                    g_main_loop_quit(loop);
                } else {
                    gtk_main_quit();
                }
            }
        }
    };
    struct Late {
        SingleInstance* instance;
        SingleInstance::Handler* handler;
        std::atomic<bool> armed{false};
    } late{claim.instance.get(), &handler};
    if (late_handler && claim.instance->application()) {
        // The filter runs on the connection's own thread as each message comes in, before the
        // message is dispatched; the handler is set from a source of higher priority than that
        // dispatch.
        GDBusConnection* bus = g_application_get_dbus_connection(claim.instance->application());
        g_dbus_connection_add_filter(bus, [](GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                             gpointer p) -> GDBusMessage* {
            auto* l = static_cast<Late*>(p);
            if (incoming && g_strcmp0(g_dbus_message_get_member(message), "CommandLine") == 0 &&
                l->armed.exchange(false)) {
                g_main_context_invoke_full(nullptr, G_PRIORITY_HIGH, [](gpointer q) -> gboolean {
                    auto* late = static_cast<Late*>(q);
                    late->instance->set_handler(*late->handler);
                    return G_SOURCE_REMOVE;
                }, p, nullptr);
            }
            return message;
        }, &late, nullptr);
        g_unix_signal_add(SIGUSR1, [](gpointer p) -> gboolean {
            static_cast<Late*>(p)->armed = true;
            return G_SOURCE_REMOVE;
        }, &late);
    } else {
        claim.instance->set_handler(handler);
    }
    std::printf("primary%s\n", claim.instance->application() ? " bus" : " lock");
    std::fflush(stdout);
    if (loop) {
        g_main_loop_run(loop);
    } else {
        gtk_main();
    }
    return 0;
}
