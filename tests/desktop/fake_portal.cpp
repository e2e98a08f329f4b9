// A stand-in for the desktop portal's file chooser on the session bus. Records each SaveFile
// call on one line of LOG and answers as MODE says. Before the real answer it sends a forged
// Response from a second connection straight to the caller, and it answers before it replies to
// the call, so a caller that subscribes late or believes any sender is caught out.
//   fake_portal LOG MODE
// MODE: choose:PATH | cancel | end (response 2) | uri:URI | error (SaveFile fails) | vanish
// (exits without answering).
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// The argument types here must agree with the format string on_call unpacks and the "(o)" it
// replies with, since GDBus checks messages against this description.
const char* kXml =
    "<node><interface name='org.freedesktop.portal.FileChooser'>"
    "<method name='SaveFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "</interface></node>";

// main fills these three before the loop starts, and the bus callbacks read them from there.
std::string log_path;
std::string mode;
GDBusConnection* forger = nullptr;

// Closing the file after the line flushes it, so the log is complete even when the process leaves
// through _exit, which skips stdio flushing.
void record(const std::string& line) {
    if (FILE* f = std::fopen(log_path.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// Builds the body of a Response signal. An empty uri leaves "uris" out of the results, as the
// cancel and end modes need. The returned variant is floating, and the emit call that receives it
// takes it over.
GVariant* response(guint32 code, const std::string& uri) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (!uri.empty()) {
        const gchar* uris[] = {uri.c_str(), nullptr};
        g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
    }
    return g_variant_new("(ua{sv})", code, &results);
}

void on_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar*,
             GVariant* params, GDBusMethodInvocation* inv, gpointer) {
    const gchar* parent = nullptr;
    const gchar* title = nullptr;
    GVariant* opts = nullptr;
    // The two strings are borrowed from params, but "@a{sv}" hands back a new reference, hence the
    // unref of opts below.
    g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &opts);
    // g_variant_lookup leaves its output alone when the key is missing or has another type, so
    // these defaults remain.
    const gchar* token = "";
    const gchar* name = "";
    g_variant_lookup(opts, "handle_token", "&s", &token);
    g_variant_lookup(opts, "current_name", "&s", &name);
    // A null expected type accepts whatever type the caller sent, so that the log shows the value
    // as it arrived.
    GVariant* filters = g_variant_lookup_value(opts, "filters", nullptr);
    GVariant* current = g_variant_lookup_value(opts, "current_filter", nullptr);
    gchar* ftext = filters ? g_variant_print(filters, FALSE) : g_strdup("none");
    gchar* ctext = current ? g_variant_print(current, FALSE) : g_strdup("none");
    const gchar* folder = nullptr;
    std::string folder_text;
    if (g_variant_lookup(opts, "current_folder", "^&ay", &folder)) folder_text = std::string(" current_folder=") + folder;
    record(std::string("call parent=") + parent + " title=" + title + " current_name=" + name +
           " filters=" + ftext + " current_filter=" + ctext + folder_text);
    g_free(ftext);
    g_free(ctext);
    if (filters) g_variant_unref(filters);
    if (current) g_variant_unref(current);
    g_variant_unref(opts);

    if (mode == "error") {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "no chooser here");
        return;
    }
    // The request path is derived from the caller's unique name and its token: ":1.42" with token
    // "t1" gives /org/freedesktop/portal/desktop/request/1_42/t1. A caller can work out the same
    // path beforehand and subscribe before it calls.
    std::string s = sender + 1;  // without ':'
    for (char& c : s) {
        if (c == '.') c = '_';
    }
    std::string handle = std::string("/org/freedesktop/portal/desktop/request/") + s + "/" + token;
    // The forgery: a different peer, addressed to the caller directly.
    g_dbus_connection_emit_signal(forger, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                  response(0, "file:///tmp/forged-by-another-peer.txt"), nullptr);
    // Messages on two connections have no common order, so the forgery is pushed out here, before
    // conn sends the real answer.
    g_dbus_connection_flush_sync(forger, nullptr, nullptr);
    if (mode.rfind("choose:", 0) == 0) {
        gchar* uri = g_filename_to_uri(mode.substr(7).c_str(), nullptr, nullptr);
        g_dbus_connection_emit_signal(conn, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                      response(0, uri), nullptr);
        g_free(uri);
    } else if (mode == "cancel") {
        g_dbus_connection_emit_signal(conn, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                      response(1, ""), nullptr);
    } else if (mode == "end") {
        g_dbus_connection_emit_signal(conn, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                      response(2, ""), nullptr);
    } else if (mode.rfind("uri:", 0) == 0) {
        // The text after "uri:" goes out unconverted, so a test can send a URI that choose would
        // not produce.
        g_dbus_connection_emit_signal(conn, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                      response(0, mode.substr(4)), nullptr);
    }
    // The reply follows the signals on the same connection, so the caller receives them in that
    // order. In vanish mode no genuine Response has been sent by this point.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", handle.c_str()));
    if (mode == "vanish") {
        // Without the flush, _exit could drop the reply still queued for sending.
        g_dbus_connection_flush_sync(conn, nullptr, nullptr);
        record("vanished");
        _exit(0);
    }
}

void on_bus(GDBusConnection* conn, const gchar*, gpointer) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {nullptr}};
    // GDBus calls on_bus before it requests the name, so the object is already exported when
    // on_name records "ready".
    g_dbus_connection_register_object(conn, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable,
                                      nullptr, nullptr, nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) { record("ready"); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    log_path = argv[1];
    mode = argv[2];
    gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A connection opened by address has its own unique bus name, whereas g_bus_get_sync would
    // return the shared one and the forged sender would match the real one.
    forger = g_dbus_connection_new_for_address_sync(
        addr, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(addr);
    if (!forger) return 3;
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus,
                   on_name, nullptr, nullptr, nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
