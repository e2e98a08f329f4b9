// A stand-in for the desktop's tray host: owns org.kde.StatusNotifierWatcher on the session
// bus, says a host is there, and records each item that registers ("item SERVICE PATH").
//   fake_sni_watcher LOG
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// on_call and on_get serve what is declared here, so a new method or property needs a matching
// branch there.
const char* kXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

std::string log_path;

void record(const std::string& line) {
    if (FILE* f = std::fopen(log_path.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

void on_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* inv, gpointer) {
    if (std::string(method) == "RegisterStatusNotifierItem") {
        const gchar* arg = nullptr;
        g_variant_get(params, "(&s)", &arg);
        // The argument may be an object path or a bus name, and the missing half comes from these
        // defaults. "/org/app/Item" sent by ":1.7" is logged as "item :1.7 /org/app/Item", while
        // "org.app.Tray" is logged as "item org.app.Tray /StatusNotifierItem".
        std::string service = sender, path = "/StatusNotifierItem";
        if (arg && arg[0] == '/') {
            path = arg;
        } else if (arg) {
            service = arg;
        }
        record("item " + service + " " + path);
        g_dbus_method_invocation_return_value(inv, nullptr);
        // A null destination broadcasts the signal. Its argument joins service and path with no
        // separator, as in ":1.7/org/app/Item".
        g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", (service + path).c_str()), nullptr);
        return;
    }
    // What remains is RegisterStatusNotifierHost, which is acknowledged with an empty reply and
    // not logged.
    g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**, gpointer) {
    std::string p = prop;
    // An item that checks for a host before showing itself has to see true here.
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    // The property left over is RegisteredStatusNotifierItems. It stays an empty list even after
    // registrations, so a test has to read those from the log or the signal.
    const gchar* none[] = {nullptr};
    return g_variant_new_strv(none, 0);
}

void on_bus(GDBusConnection* conn, const gchar*, gpointer) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {nullptr}};
    // The object is exported before the name is requested, so a client that waits for the "ready"
    // line finds it there.
    g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) { record("ready"); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    log_path = argv[1];
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus,
                   on_name, nullptr, nullptr, nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
